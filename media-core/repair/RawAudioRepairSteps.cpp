// The raw audio frame repairs as the demuxer runs them: the open-time check
// of the first MiB of a raw ADTS, AC-3 or E-AC-3 file, whose plan reopens the
// source in place, and the read-time check of the stretch delivery has just
// passed, whose plan is installed as patches before delivery is replayed.
// Runs on the demux owner's thread; the state they keep is the demuxer's
// (qx::RecoveryHost::rawAudioRepairState).
#include "repair/RawAudioFrames.hpp"

#include "io/IoSwitches.hpp"
#include "io/RawAudioRepairState.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <string>

namespace qxresil {

namespace {

// The open-time check and each further read-time round cover this much.
constexpr std::int64_t kRoundWindow = 1LL << 20;
constexpr int kFurtherRounds = 8;
// Read time: a stretch longer than this is not walked (delivery jumped); the
// chain is taken up again at a resumption point near the packet.
constexpr std::int64_t kMaxSpan = 16LL << 20;
constexpr std::int64_t kMaxSpanRemote = 4LL << 20;
constexpr std::size_t kResumptionReadBytes = 73728;
// A stretch at least this long that walks nothing gives the read-time checks up.
constexpr std::int64_t kGiveUpSpan = 65536;
// The open-time check is logged when it repairs or takes this long.
constexpr std::int64_t kSlowCheckUs = 2001;

std::string recoveredText(const RecoveryPlan& plan) {
    return "裸音频帧头与后继矛盾，候选恢复 " + plan.kind + "：" + plan.evidence;
}

}  // namespace

bool tryRawAudioFramesReopen(qx::RecoveryHost& host) {
    const std::string& format = host.formatName();
    if (!host.formatContext() || !isRawAudioFormat(format) || host.aborted()) return false;
    RawAudioRepairState& state = host.rawAudioRepairState();
    const bool isAdts = isRawAdtsFormat(format);
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t startUs = platform::clock::uptimeMicros();
    RecoveryPlan plan;
    std::int64_t walked = 0;
    bool read = false;
    // The open file's own descriptor serves the read: no path, so a source
    // without local I/O is not read at all.
    host.withFileReader(
        std::string(),
        [&](const qx::PositionalReader& reader, std::int64_t size) {
            read = true;
            plan = planRawAudioFrames(reader, size, 0, kRoundWindow, isAdts, &abort, &walked);
        },
        false);
    if (!read) return false;
    state.checkedTo = std::max<std::int64_t>(walked, 0);
    if (walked == 0) state.off = true;
    const std::int64_t elapsedUs = platform::clock::uptimeMicros() - startUs;
    if (qx::qxDebugEnabled() && (!plan.empty() || elapsedUs >= kSlowCheckUs))
        platform::log::printf("[Demux] 裸音频帧链核对（前 1 MiB，续点 %lld）%.1fms: %s %s\n",
                              static_cast<long long>(walked), static_cast<double>(elapsedUs) / 1000.0,
                              plan.empty() ? "无矛盾" : plan.kind.c_str(), plan.evidence.c_str());
    if (plan.empty() || host.aborted()) return false;
    ++state.repairCount;
    // A corrected fscod changes the sample rate and with it the time base.
    if (!host.reopenInPlace(plan.patches, false, plan.kind, false, true, -1)) return false;
    host.noteOpenRecovery(plan.kind, recoveredText(plan));
    return true;
}

bool attemptRawAudioFrameRecovery(qx::RecoveryHost& host, std::int64_t pos) {
    const std::string& format = host.formatName();
    if (!host.formatContext() || !isRawAudioFormat(format) || host.aborted()) return false;
    RawAudioRepairState& state = host.rawAudioRepairState();
    if (state.settledAt(pos)) return false;
    // Delivery is replayed by time: packets without times (a raw ADTS stream
    // read without stream analysis) leave nothing to restart from, and a
    // patch the demultiplexer is not brought back to would only be skipped.
    if (host.recoverySeekTargetUs() < 0) return false;
    const bool isAdts = isRawAdtsFormat(format);
    const AbortTest abort = [&host] { return host.aborted(); };
    const std::int64_t from = state.checkedTo;
    // A walk ends where the next frame begins, so the next packet often
    // starts exactly at the checked-to offset: its own frame is judged then,
    // before the packet is delivered (the frame starting at the offset is the
    // one-byte window's), rather than with the packet after it, when the
    // replay could only give the player what follows the damaged frame.
    const std::int64_t span = std::max<std::int64_t>(pos - from, 1);
    const bool jumped = span > (host.remoteVolume() ? kMaxSpanRemote : kMaxSpan);

    RecoveryPlan plan;
    std::int64_t walked = from;
    const bool ran = host.withPatchedFileReader([&](const qx::PositionalReader& reader, std::int64_t size) {
        if (jumped) {
            const std::size_t length =
                pos < size ? static_cast<std::size_t>(std::min<std::int64_t>(size - pos, kResumptionReadBytes)) : 0;
            const std::vector<std::uint8_t> bytes = length ? readBytes(reader, pos, length) : std::vector<std::uint8_t>{};
            state.checkedTo = pos + std::max<std::int64_t>(findRawAudioResumption(bytes.data(), bytes.size(), isAdts), 0);
            return;
        }
        plan = planRawAudioFrames(reader, size, from, span, isAdts, &abort, &walked);
        // Damage rarely comes alone: while rounds find more, the chain is
        // followed ahead of delivery so that one replay covers them.
        for (int round = 0; round < kFurtherRounds && !plan.empty() && walked < size && !host.aborted(); ++round) {
            const std::int64_t start = walked;
            std::int64_t reached = start;
            RecoveryPlan more = planRawAudioFrames(reader, size, start, kRoundWindow, isAdts, &abort, &reached);
            walked = std::max(walked, reached);
            if (reached <= start || more.empty()) break;
            plan.patches.insert(plan.patches.end(), more.patches.begin(), more.patches.end());
            plan.lastOffset = std::max(plan.lastOffset, more.lastOffset);
        }
    });
    if (!ran || jumped) return false;
    if (walked <= from && span >= kGiveUpSpan && plan.empty()) {
        state.off = true;
        return false;
    }
    state.checkedTo = std::max(state.checkedTo, walked);
    if (plan.empty() || host.aborted()) return false;

    ++state.repairCount;
    if (!host.installPatches(plan.patches, true)) return false;
    const std::string count = std::to_string(plan.patches.size());
    const std::string note = "裸音频补丁 " + count + " 字节已装入（" + std::to_string(from) + "–" +
                             std::to_string(walked) + "）：" + plan.evidence;
    if (host.replayFromRecoveryTarget(host.recoverySeekTargetUs(), note) != 2) return false;
    host.pushRecoveryEvent(recoveredText(plan) + "（累计 " + count + " 帧）", host.byteToUsGuess(plan.firstOffset),
                           host.byteToUsGuess(plan.lastOffset), -1);
    return true;
}

}  // namespace qxresil
