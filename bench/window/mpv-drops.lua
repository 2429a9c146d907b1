-- Prints mpv's dropped-frame counts when it shuts down, for window_vs_mpv.sh.
mp.register_event("shutdown", function()
    io.stderr:write(string.format("MPVDROPS vo=%s decoder=%s\n",
        tostring(mp.get_property_number("frame-drop-count", -1)),
        tostring(mp.get_property_number("decoder-frame-drop-count", -1))))
end)
