// The NAL length chain watch of the MP4 family's recovery state, the
// hold-back of the composition-offset trial's window, and the top-level box
// walk of a growing file; the open's checks and the one-shot fragment check.
#include "demux/Mp4Recovery.hpp"

#include "demux/ContainerFormat.hpp"
#include "demux/ContainerStepHost.hpp"
#include "demux/RepairCalls.hpp"
#include "io/IoSwitches.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/NalChainChecks.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace qx {

namespace {

// How often a held packet's wait looks at stop() between the trial's wake-ups.
constexpr std::int64_t kHoldSliceUs = 5000;

// A copy in every key frame of a long recording: one patch each, bounded so
// that the overlay stays small.
constexpr int kMaxPpsEntropyReapplies = 4096;
// A walk of a growing file's top-level boxes reads at most this many box headers.
constexpr int kMaxTopLevelBoxesPerWalk = 4096;

}  // namespace

bool Mp4Recovery::awaitCttsVerdict(std::int32_t stream, std::int64_t pos, const std::function<bool()>& stop) const {
    const std::shared_ptr<const qxresil::Mp4CttsTrial> trial = repairs.cttsTrial.current();
    if (!trial || trial->done.load(std::memory_order_acquire) || !trial->inWindow(stream, pos)) return false;
    const std::int64_t began = platform::clock::uptimeMicros();
    // Past its hold time the window is delivered as it is, without a word per packet.
    if (began >= trial->holdUntilUs) return false;
    std::int64_t now = began;
    while (!trial->done.load(std::memory_order_acquire) && now < trial->holdUntilUs && !stop()) {
        trial->waitFinished(std::min(kHoldSliceUs, trial->holdUntilUs - now));
        now = platform::clock::uptimeMicros();
    }
    if (qxDebugEnabled())
        platform::log::printf("[Demux] ctts 试解窗口的包 @%lld 等裁决 %.1fms：%s\n", static_cast<long long>(pos),
                              static_cast<double>(now - began) / 1000.0,
                              trial->done.load(std::memory_order_acquire) ? "已裁决" : "未裁决，原样交付");
    return true;
}

bool Mp4Recovery::askSampleTable(const RepairCalls& calls, std::int64_t pos) {
    if (!calls.active()) return false;
    ++tableAttempts;
    const bool repaired = calls.ask(&RecoveryRegistry::attemptMp4SampleTableRecovery, pos);
    if (repaired) ++tableRepairs;
    return repaired;
}

bool Mp4Recovery::askRealign(const RepairCalls& calls, std::int64_t pos) {
    if (!calls.active()) return false;
    ++realignAttempts;
    return calls.ask(&RecoveryRegistry::attemptFmp4RealignRecovery, pos);
}

bool Mp4Recovery::watchNalChain(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    const ContainerFormat& format = host.containerFormat();
    if (!format.mp4) return false;
    const AVFormatContext* const ctx = host.formatContext();
    const int videoIndex = host.videoIndex();
    if (!host.resilient() || host.aborted() || !ctx || pkt.stream_index != videoIndex || videoIndex < 0 ||
        static_cast<unsigned>(videoIndex) >= ctx->nb_streams || pkt.size < 1 || !pkt.data)
        return false;
    if (!withinBudget(format.fragmentedMp4)) return false;
    if (!framingKnown()) {
        const AVCodecParameters* par = ctx->streams[videoIndex]->codecpar;
        const NalFraming f = nalFramingForCodec(
            par->codec_id == AV_CODEC_ID_H264, par->codec_id == AV_CODEC_ID_HEVC, par->codec_id == AV_CODEC_ID_AV1,
            par->extradata, par->extradata_size > 0 ? static_cast<std::size_t>(par->extradata_size) : 0);
        setFraming(f.kind, f.lengthSize, f.isHevc);
    }
    switch (judge(pkt.data, static_cast<std::size_t>(pkt.size), format.fragmentedMp4)) {
    case Ask::SampleTable: return askSampleTable(calls, pkt.pos);
    case Ask::Realign: return askRealign(calls, pkt.pos);
    case Ask::Nothing: break;
    }
    return false;
}

void Mp4Recovery::checkPpsEntropy(ContainerStepHost& host, const RepairCalls& calls, AVPacket& pkt) {
    if (!host.containerFormat().mp4 || !host.resilient() || pkt.stream_index != host.videoIndex() ||
        !(pkt.flags & AV_PKT_FLAG_KEY) || pkt.size < 1 || !pkt.data || host.aborted())
        return;
    if (!ppsFixTried) {
        ppsFixTried = true;
        ppsFixAccepted = calls.ask(&RecoveryRegistry::attemptH264PpsEntropyFix, pkt);
    } else if (ppsFixAccepted && ppsFixReapplies < kMaxPpsEntropyReapplies &&
               calls.ask(&RecoveryRegistry::reapplyH264PpsEntropyFix, pkt)) {
        ++ppsFixReapplies;
    }
}

Mp4Recovery::Ask Mp4Recovery::judge(const std::uint8_t* data, std::size_t size, bool fragmented) {
    // Only length-prefixed H.264 and HEVC carry a chain to walk.
    if (!framingKnown_ || nalKind_ != 1 || !data || size < 1) return Ask::Nothing;
    const NalChainCheck c = checkNalLengthChain(data, size, nalLengthSize_, nalHevc_);
    if (c.verdict == kNalChainClean) {
        badRun_ = 0;
        return Ask::Nothing;
    }
    if (c.verdict != kNalChainDamaged) return Ask::Nothing;
    ++badRun_;
    if (!fragmented) {
        badRun_ = 0;
        return Ask::SampleTable;
    }
    if (badRun_ < kDamagedRun) return Ask::Nothing;
    badRun_ = 0;
    return Ask::Realign;
}

bool Mp4Recovery::topLevelBoxesWhole(const PositionalReader& reader, std::int64_t size, std::int64_t& wholeTo) {
    // Boxes wholly written stay as they are (the file is appended to): each
    // walk goes on from the first box the last one found unfinished.
    std::int64_t& at = wholeTo;
    for (int n = 0; n < kMaxTopLevelBoxesPerWalk && at < size; ++n) {
        if (size - at < 8) return false;  // a box header cut off
        qxresil::Mp4Box box;
        if (!qxresil::readBoxHeader(reader, at, size, box)) {
            // A 64-bit size not all there yet; anything else malformed is
            // libavformat's to judge.
            return size - at >= 16;
        }
        if (box.runsToEnd() || box.end() > size) return box.is("mdat");
        at = box.end();
    }
    return true;
}

void Mp4Recovery::runOpenChecks(ContainerStepHost& host, const RepairCalls& calls, bool analyze) {
    // A check may reopen the file: each condition is read again at its check.
    const ContainerFormat& format = host.containerFormat();
    if (format.mp4 && host.resilient()) {
        host.runOpenCheck("mp4-moof", [&] {
            host.withStoredFileReader([&](const PositionalReader& reader, std::int64_t size) {
                if (qxresil::probeFragmentedMp4(reader, size)) host.noteFragmentedMp4();
            });
        });
    }
    if (format.mp4 && !format.fragmentedMp4 && host.recoveryActive())
        host.runOpenCheck("mp4-meta", [&] { calls.ask(&RecoveryRegistry::tryMp4MetadataReopen); });
    if (format.mp4 && !format.fragmentedMp4 && host.recoveryActive())
        host.runOpenCheck("mp4-ctts", [&] { calls.ask(&RecoveryRegistry::tryMp4CttsRecovery); });
    // The check itself tells a file without a playable track: none selected,
    // or a selected video track left without samples.
    if (host.recoveryActive() && !format.fragmentedMp4 && format.mp4)
        host.runOpenCheck("mp4-noplay", [&] { host.tryNoPlayableTrackReopen(analyze); });
}

bool Mp4Recovery::oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt) {
    const ContainerFormat& format = host.containerFormat();
    return format.mp4 && format.fragmentedMp4 && calls.ask(&RecoveryRegistry::attemptFmp4FragmentCheck, pkt.pos);
}

}  // namespace qx
