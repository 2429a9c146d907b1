// What the XDR chip (the SDR boost on extended-dynamic-range displays) shows.
// Immutable value; built on the main thread.
#pragma once

struct XDRPresentation {
    bool hasMedia = false;        // a session with video is open
    bool contentSDR = false;      // the content is standard dynamic range
    bool displayCapable = false;  // the window's display can show extended dynamic range
    bool requested = false;       // the user turned XDR on
    double headroom = 1.0;        // the display's headroom, never below 1.0

    // No media: every flag false, headroom 1.0.
    static constexpr XDRPresentation none() { return {}; }

    bool operator==(const XDRPresentation&) const = default;
};
