// A positional reader with a small read cache, shared by the planners of one
// open: they read box headers and index entries in small clustered reads.
#pragma once

#include "io/PositionalReader.hpp"

namespace qx {

// Same results as `reader`; reads of up to 32 KiB are served from two 64 KiB
// blocks. The returned reader is used by one thread at a time.
PositionalReader qxOpenPlanCachedReader(PositionalReader reader);

}  // namespace qx
