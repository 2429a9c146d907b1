// qx::ReadSourceView: how components other than libavformat read the open
// source: a positional reader showing the file with a snapshot of the repair
// patches, a liveness test, the physical size and the readable size.
// A value type; copies share the callables' captured state.
#pragma once

#include "io/PositionalReader.hpp"

#include <cstdint>
#include <functional>

namespace qx {

struct ReadSourceView {
    PositionalReader read;
    // True while reads through the view remain valid: false after abort,
    // detach, new patches or a change of the file.
    std::function<bool()> alive;
    std::int64_t size = 0;         // physical size at capture
    std::int64_t logicalSize = 0;  // readable end: size or the end of the furthest patch

    bool usable() const { return read && alive && logicalSize > 0; }
};

}  // namespace qx
