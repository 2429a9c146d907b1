// Frame carving without a movie box: the input is a file whose movie box is
// lost. The chain step and each carver over the whole input must stay inside
// their bounds: every carved frame lies inside the carved range, in file
// order, and a plan's movie box parses as a complete one where it is laid.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/FrameCarving.hpp"
#include "repair/MovieBoxCheck.hpp"

#include <algorithm>
#include <vector>

namespace brimlo::fuzz {

namespace {

void checkFrames(const qxresil::CarvedVideoTrack& track, std::int64_t start, std::int64_t end) {
    BRIMLO_FUZZ_CHECK(track.frames.size() >= 2 && track.frames.size() <= qxresil::kCarveMaxFrames);
    std::int64_t previousEnd = start;
    for (const qxresil::CarvedFrame& f : track.frames) {
        BRIMLO_FUZZ_CHECK(f.offset >= previousEnd && f.size > 0 && f.offset + f.size <= end);
        previousEnd = f.offset + f.size;
    }
    for (std::uint32_t sync : track.syncFrames) BRIMLO_FUZZ_CHECK(sync < track.frames.size());
}

}  // namespace

void frameCarving(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::AbortTest never;

    const qxresil::RecoveryPlan plan = qxresil::planMoovLostCarve(reader, end, never);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    if (!plan.patches.empty()) {
        std::vector<std::uint8_t> patched(data, data + size);
        for (const qxresil::Patch& p : plan.patches) {
            BRIMLO_FUZZ_CHECK(p.offset >= 0 && p.offset <= end && !p.bytes.empty());
            if (p.end() > static_cast<std::int64_t>(patched.size())) patched.resize(static_cast<std::size_t>(p.end()));
            std::copy(p.bytes.begin(), p.bytes.end(), patched.begin() + p.offset);
        }
        const qxresil::Patch& moov = plan.patches.back();
        BRIMLO_FUZZ_CHECK(qxresil::moovIsComplete(bufferReader(patched.data(), patched.size()), moov.offset,
                                                  static_cast<std::int64_t>(patched.size()), nullptr));
    }

    // Each carver alone over the whole input.
    qxresil::CarvedVideoTrack track;
    if (qxresil::carveProResFrames(reader, 0, end, track, never)) checkFrames(track, 0, end);
    track.clear();
    if (qxresil::carveMotionJpegFrames(reader, 0, end, track, never)) checkFrames(track, 0, end);
    track.clear();
    bool limit = false;
    std::vector<qxresil::NalChainHypothesis> found;
    if (qxresil::findNalChainHypotheses(reader, 0, end, never, 64, found, &limit, size % 2 == 1)) {
        BRIMLO_FUZZ_CHECK(found.size() <= 2);
        for (const auto& h : found) {
            BRIMLO_FUZZ_CHECK(h.frames.size() >= 2 && h.frames.size() <= 64 && h.firstSps.size() <= 4096);
            BRIMLO_FUZZ_CHECK(!h.syncFrames.empty() && h.syncFrames.front() == 0);
        }
    }
    if (qxresil::carveNalVideoFrames(reader, 0, end, track, never, true, 64)) checkFrames(track, 0, end);
}

}  // namespace brimlo::fuzz
