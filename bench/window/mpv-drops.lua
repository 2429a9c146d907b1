-- Prints mpv's dropped-frame counts when it shuts down, for window_vs_mpv.sh.
-- The counts are followed while playing: at shutdown the player is gone.
local vo, decoder = 0, 0
mp.observe_property("frame-drop-count", "number", function(_, v) if v then vo = v end end)
mp.observe_property("decoder-frame-drop-count", "number", function(_, v) if v then decoder = v end end)
mp.register_event("shutdown", function()
    io.stderr:write(string.format("MPVDROPS vo=%d decoder=%d\n", vo, decoder))
end)
