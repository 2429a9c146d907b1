// A positional reader that shows a source with repair patches laid over it.
#pragma once

#include "io/Patch.hpp"
#include "io/PatchOverlay.hpp"
#include "io/PositionalReader.hpp"

namespace qxresil {

// The reader itself when there is no patch; otherwise a reader that reads
// through it and lays the patches over what it returns. A patch never adds
// bytes where the inner reader returned none (0 or an error pass unchanged),
// so bytes a patch would append past the physical end do not show here.
qx::PositionalReader patchedReader(qx::PositionalReader reader, SharedPatchOverlay overlay);
qx::PositionalReader patchedReader(qx::PositionalReader reader, SharedPatchList patches);
// Keeps its own copy of the list.
qx::PositionalReader patchedReader(qx::PositionalReader reader, const PatchList& patches);

}  // namespace qxresil
