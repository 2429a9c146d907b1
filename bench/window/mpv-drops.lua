-- Prints mpv's dropped-frame counts when it shuts down, for window_vs_mpv.sh,
-- and how far playback got in frames (the estimated number of the frame at
-- the playback position): with the drops taken off, the pictures mpv showed.
-- A run where mpv is still opening or cannot keep up shows few, and its CPU
-- seconds then stand for less work than the player's.
-- The counts are followed while playing: at shutdown the player is gone.
local vo, decoder, frames = 0, 0, 0
mp.observe_property("frame-drop-count", "number", function(_, v) if v then vo = v end end)
mp.observe_property("decoder-frame-drop-count", "number", function(_, v) if v then decoder = v end end)
-- The frame number is not announced as it changes: read it four times a second.
mp.add_periodic_timer(0.25, function()
    local v = mp.get_property_number("estimated-frame-number")
    if v and v > frames then frames = v end
end)
mp.register_event("shutdown", function()
    io.stderr:write(string.format("MPVDROPS vo=%d decoder=%d frames=%d\n", vo, decoder, frames))
end)
