// Readable failure messages for the presentation values.
#pragma once

#include "player/ChromePresentation.hpp"

#include <ostream>

// Turns presentation values into one line of text. The lifecycle's numeric value indexes the
// names, so their order must match the enum's, and a new enumerator needs a name here or the read
// runs past the array.
inline const char* lifecycleName(PlayerPresentationLifecycle l) {
    constexpr const char* names[] = {"empty", "idle", "opening", "playing", "paused", "ended", "failed"};
    return names[static_cast<int>(l)];
}

// The quotes tell an empty text, printed as "", from a missing one.
inline void PrintTo(const std::optional<std::string>& text, std::ostream* os) {
    if (text) *os << '"' << *text << '"';
    else *os << "absent";
}

inline void PrintTo(const ChromePresentation& p, std::ostream* os) {
    *os << "{" << lifecycleName(p.lifecycle) << " pos=" << p.position << " dur=" << p.duration
        << " rate=" << p.playbackRate << " vol=" << p.volumePercent << " muted=" << p.isMuted
        << " boost=" << static_cast<int>(p.volumeBoost) << " hdr=";
    // PrintTo returns nothing, so the stream chain has to break around each optional text.
    PrintTo(p.hdrDescription, os);
    *os << "/";
    PrintTo(p.hdrDetail, os);
    *os << " motion.hasMedia=" << p.motion.hasMedia << " motion.status=\"" << p.motion.status
        << "\" motion.fps=" << p.motion.outputFPS << " xdr.hasMedia=" << p.xdr.hasMedia
        << " xdr.headroom=" << p.xdr.headroom << "}";
}
