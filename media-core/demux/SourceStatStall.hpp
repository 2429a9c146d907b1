// Rehearsal of a network volume whose server stops answering status queries:
// the growth watch's query of the source's size and time then hangs on its
// own thread, which a stop must not wait for.
#pragma once

#include <cstdint>

namespace qx {

// Every status query of a source read through its reader thread sleeps this
// many milliseconds before it asks the file system; 0 ends the rehearsal.
void setSourceStatStallForTesting(std::int64_t ms);

}  // namespace qx
