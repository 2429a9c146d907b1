// The timeline epoch mapping of both sides over any 64-bit times: the input
// gives the packet's, the last and expected times, the offset in force, the
// frame interval, the other side's published offset and up to 64 queued
// times, each a big-endian 64-bit value. Whatever the values, a decision
// never changes the offset without a jump examined, an audio decision's
// frame counts are never negative, and (under UndefinedBehaviorSanitizer)
// no arithmetic overflows.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "core/clock/AudioTimeline.hpp"
#include "core/clock/VideoTimeline.hpp"

#include <vector>

namespace brimlo::fuzz {

namespace {

std::int64_t time64(InputCursor& in) {
    const std::uint64_t high = in.be32();
    return static_cast<std::int64_t>((high << 32) | in.be32());
}

}  // namespace

void timelineMapping(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor in(data, size);
    const std::uint8_t flags = in.byte();
    const std::int64_t tsUs = time64(in), lastUs = time64(in), offsetUs = time64(in);
    const std::int64_t intervalUs = time64(in), publishedUs = time64(in);
    std::vector<std::int64_t> queued;
    while (in.restSize() >= 8 && queued.size() < 2 * qx::videotimeline::kLookaheadRecords) queued.push_back(time64(in));

    namespace vt = qx::videotimeline;
    vt::Inputs v;
    v.tsUs = tsUs;
    v.lastUs = lastUs;
    v.offsetUs = offsetUs;
    v.intervalUs = intervalUs;
    v.generation = 1;
    v.published = {publishedUs, (flags & 1) ? 1 : -1};
    v.mpegTs = (flags & 2) != 0;
    v.pos = 2000;
    v.lastPos = 1000;
    v.lastDemuxedPos = 3000;
    v.lookahead = [&queued] { return queued; };
    qx::epoch::TsEvidence ts;
    ts.rangeHasZeroFill = [flags](std::int64_t, std::int64_t) { return (flags & 4) != 0; };
    ts.pcrDeltaUs = [publishedUs](std::int64_t, std::int64_t) { return publishedUs; };
    const vt::Decision d = vt::decide(v, ts);
    BRIMLO_FUZZ_CHECK(d.established ? d.jump != vt::Jump::none : d.offsetUs == offsetUs);
    BRIMLO_FUZZ_CHECK(d.queued <= vt::kLookaheadRecords && d.run <= d.queued);

    namespace at = qx::audiotimeline;
    at::ContinuityInputs a;
    a.ptsUs = tsUs;
    a.nextUs = lastUs;
    a.offsetUs = offsetUs;
    for (const std::int64_t t : queued) a.ahead.push_back({t, 2000});
    a.videoOffsetKnown = (flags & 1) != 0;
    a.videoOffsetUs = publishedUs;
    a.mpegTs = v.mpegTs;
    a.packetPos = 1000;
    a.lastDemuxedPos = 3000;
    const at::ContinuityDecision c = at::decideContinuity(a, ts);
    BRIMLO_FUZZ_CHECK(c.dropFrames >= 0 && c.countdown >= 0);
    at::preciseTrim(lastUs, tsUs, intervalUs & 0xFFFFF);
    at::landingTrim(lastUs, tsUs, intervalUs & 0xFFFFF);
    at::silenceFrames(tsUs, lastUs);
    at::silenceStart(lastUs, tsUs, offsetUs);
}

}  // namespace brimlo::fuzz
