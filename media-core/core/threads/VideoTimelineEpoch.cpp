// The decode thread's side of the timeline epoch mapping: the examination
// of each packet (the decisions are VideoTimeline's) against the last decode
// time and byte position of the timeline (a stray timestamp, or a jump still
// pending, does not become the last; a pending one is placed one interval
// after it), the look-ahead over the video packet queue, the publication
// shared with the audio thread, and the offset added to every packet's times.
#include "core/clock/VideoTimeline.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "platform/Log.hpp"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace qx {
namespace {

namespace vt = videotimeline;

// A decode time in µs (DTS, else PTS); false without one, or with one beyond
// the mapping's range (epoch::usableTimeUs).
bool decodeTimeUs(std::int64_t dts, std::int64_t pts, AVRational tb, std::int64_t& us) {
    const std::int64_t ts = dts != AV_NOPTS_VALUE ? dts : pts;
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return false;
    us = av_rescale_q(ts, tb, AVRational{1, 1000000});
    return epoch::usableTimeUs(us);
}

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

const char* jumpName(vt::Jump jump) {
    switch (jump) {
    case vt::Jump::reset: return "reset";
    case vt::Jump::returned: return "return";
    case vt::Jump::tsForward: return "forward";
    case vt::Jump::none: break;
    }
    return "none";
}

}  // namespace

std::vector<std::int64_t> VideoPipeline::queuedDecodeTimes(std::int64_t generation, AVRational timeBase) const {
    struct Raw {
        bool media = false;
        std::int64_t gen = 0, dts = AV_NOPTS_VALUE, pts = AV_NOPTS_VALUE;
    };
    const auto raw = packets_.peekFirst<Raw>(vt::kLookaheadRecords, [](const TaggedPacket& r) {
        Raw out;
        out.media = r.pkt && !r.control;
        out.gen = r.gen;
        if (r.pkt) out.dts = r.pkt->dts, out.pts = r.pkt->pts;
        return out;
    });
    std::vector<std::int64_t> times;
    times.reserve(raw.size());
    for (const Raw& r : raw) {
        if (!r.media || r.gen != generation) continue;
        std::int64_t us = 0;
        if (decodeTimeUs(r.dts, r.pts, timeBase, us)) times.push_back(us);
    }
    return times;
}

void VideoPipeline::mapTimelineEpoch(DecodeRun& s, AVPacket& pkt, std::int64_t gen, bool decodeOnly,
                                     bool behindMark) {
    std::int64_t ts = 0;
    vt::Gate gate;
    gate.hasTime = decodeTimeUs(pkt.dts, pkt.pts, s.timeBase, ts);
    gate.hasLast = s.epochHasLast;
    gate.decodeOnly = decodeOnly;
    gate.behindMark = behindMark;
    gate.currentGeneration = gen == signals_.seekGeneration.load();
    gate.catchUpTargetUs = signals_.decode.catchUpTargetUs.load();
    gate.seekPending = signals_.decode.seekPending.load();
    bool stray = false;
    // A pending jump's packet alone is placed by its provisional offset.
    std::int64_t appliedOffsetUs = s.epochOffsetUs;
    if (vt::examined(gate)) {
        vt::Inputs in;
        in.tsUs = ts;
        in.lastUs = s.epochLastUs;
        in.offsetUs = s.epochOffsetUs;
        in.intervalUs = epochSource_.frameIntervalUs;
        in.generation = gen;
        in.published = signals_.timelineEpoch.read();
        in.mpegTs = epochSource_.mpegTs;
        in.pos = pkt.pos;
        in.lastPos = s.epochLastPos;
        in.lastDemuxedPos = epochSource_.lastDemuxedPos ? epochSource_.lastDemuxedPos() : -1;
        const AVRational tb = s.timeBase;
        in.lookahead = [this, gen, tb] { return queuedDecodeTimes(gen, tb); };
        const vt::Decision d = vt::decide(in, epochSource_.ts);
        if (d.jump != vt::Jump::none) {
            platform::log::debugCore(logId_,
                                     "[Epoch] video %s: last=%.3f s ts=%.3f s cand=%+.3f s offset=%+.3f s agrees=%d "
                                     "run=%d returned=%d queued=%d pending=%d dPCR=%.3f s",
                                     jumpName(d.jump), seconds(s.epochLastUs), seconds(ts),
                                     seconds(d.candidateUs), seconds(s.epochOffsetUs), d.agrees ? 1 : 0, d.run,
                                     d.returnedAhead ? 1 : 0, d.queued, d.pending ? 1 : 0, seconds(d.pcrDeltaUs));
        }
        if (d.established) {
            s.epochOffsetUs = d.offsetUs;
            noteVideoEpochOffset(d.offsetUs);
            signals_.timelineEpoch.publish(d.offsetUs, gen);
            if (epochSource_.established) epochSource_.established(d.offsetUs);
            if (platform::log::debugEnabled() && reports_) {
                const std::string why = d.agrees ? std::string("agrees with the audio side")
                                        : d.jump == vt::Jump::tsForward
                                            ? platform::log::format("programme clock advanced only %.3f s",
                                                                    seconds(d.pcrDeltaUs))
                                            : platform::log::format("%d queued packets follow", d.run);
                reports_->resilienceLog(
                    platform::log::format("video timeline %s (%+.3f s, %s): epoch offset now %+.3f s", jumpName(d.jump),
                                          seconds(ts - s.epochLastUs), why.c_str(), seconds(d.offsetUs)));
            }
        }
        // A stray timestamp, or a jump the queue could not judge yet: the
        // next packet is compared with the old timeline (a pending packet was
        // placed one interval after its last time, which moves on with it).
        stray = d.outlier || d.pending;
        if (d.pending) {
            appliedOffsetUs = d.provisionalOffsetUs;
            s.epochLastUs = epoch::addSat(s.epochLastUs, std::max<std::int64_t>(0, epochSource_.frameIntervalUs));
        } else {
            appliedOffsetUs = s.epochOffsetUs;
        }
    }
    // What the next packet is compared with: the timeline's own packets.
    if (!decodeOnly && !behindMark && !stray) {
        if (gate.hasTime) {
            s.epochHasLast = true;
            s.epochLastUs = ts;
        }
        if (pkt.pos >= 0) s.epochLastPos = pkt.pos;
    }
    if (appliedOffsetUs != 0) {
        const std::int64_t step = av_rescale_q(appliedOffsetUs, AVRational{1, 1000000}, s.timeBase);
        if (pkt.pts != AV_NOPTS_VALUE) pkt.pts = epoch::addSat(pkt.pts, step);
        if (pkt.dts != AV_NOPTS_VALUE) pkt.dts = epoch::addSat(pkt.dts, step);
    }
}

}  // namespace qx
