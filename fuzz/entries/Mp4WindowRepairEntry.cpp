// The sample-table window planner: the input is a file, the failing packet is
// placed at its middle. Only a planned result carries patches, each with a
// guard of the same bytes' length inside the file.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/Mp4WindowRepair.hpp"

namespace brimlo::fuzz {

void mp4WindowRepair(const std::uint8_t* data, std::size_t size) {
    if (size > kTablePlannerMaxInputBytes) return;
    const auto end = static_cast<std::int64_t>(size);
    qx::ReadSourceView view;
    view.read = bufferReader(data, size);
    view.alive = [] { return true; };
    view.size = view.logicalSize = end;
    qxresil::mp4window::WindowResult result;
    qxresil::mp4window::planWindow(result, view, end, 1, end / 2, nullptr, qxresil::mp4window::Limits{});
    BRIMLO_FUZZ_CHECK(result.state >= qxresil::mp4window::kWindowNothing &&
                      result.state <= qxresil::mp4window::kWindowGuardChanged);
    BRIMLO_FUZZ_CHECK(result.patches.empty() == (result.state != qxresil::mp4window::kWindowPlanned));
    BRIMLO_FUZZ_CHECK(result.guards.size() <= qxresil::mp4window::kWindowMaxPatches);
    for (const qxresil::Patch& patch : result.patches) BRIMLO_FUZZ_CHECK(patch.offset >= 0 && patch.end() <= end);
    for (const auto& guard : result.guards) BRIMLO_FUZZ_CHECK(guard.offset >= 0 && guard.offset + static_cast<std::int64_t>(guard.bytes.size()) <= end);
    BRIMLO_FUZZ_CHECK(result.metadataBytesRead >= 0 && result.mediaBytesRead <= end);
}

}  // namespace brimlo::fuzz
