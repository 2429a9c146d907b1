// A positional reader that shows a source with repair patches laid over it.
#pragma once

#include "io/Patch.hpp"
#include "io/PositionalReader.hpp"

namespace qxresil {

// The reader itself when the list is absent or empty; otherwise a reader that
// reads through it and lays the patches over what it returns.
qx::PositionalReader patchedReader(qx::PositionalReader reader, SharedPatchList patches);

}  // namespace qxresil
