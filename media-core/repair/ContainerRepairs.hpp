// qxresil::installContainerRepairs: hands the container repairs to the
// demuxer by filling the recovery registry (io/RecoveryRegistry.hpp) with the
// repairs' planners, checks, read-time repairs and evidence scans. The player
// core calls it once at start-up, before it makes its first demuxer; later
// calls change nothing.
#pragma once

namespace qxresil {

void installContainerRepairs();

}  // namespace qxresil
