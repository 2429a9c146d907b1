/*
 * Keeps copies of one GOP's packets in the order they were fed, so that a software decoder can
 * start again at the key frame. beginGop has to run before the key packet goes to retain, because
 * it empties the list and decides from armed whether the GOP counts as kept from its key. Later
 * packets are appended until a limit or a failed copy ends keeping for that GOP.
 */
#include "core/threads/DecoderFallbackLane.hpp"

#include "io/DoviElAttachment.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <limits>
#include <new>

namespace qx {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping, so a huge sum still fails the limit check in retain.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kLargest - a ? kLargest : a + b; }
std::uint64_t sizeOf(std::int64_t size) { return size < 0 ? kLargest : static_cast<std::uint64_t>(size); }

std::uint64_t payloadAndSideData(const AVPacket& p) {
    std::uint64_t total = sizeOf(p.size);
    for (int i = 0; i < p.side_data_elems && p.side_data; ++i)
        total = add(total, static_cast<std::uint64_t>(p.side_data[i].size));
    return total;
}

}  // namespace

std::uint64_t DecoderFallbackLane::keptBytes(const AVPacket& packet) {
    std::uint64_t total = payloadAndSideData(packet);
    if (const DoviElAttachment* el = doviElAttachmentOf(packet.opaque_ref); el && el->enhancement)
        total = add(total, payloadAndSideData(*el->enhancement));
    return total;
}

void DecoderFallbackLane::resetForSession(bool dryRun) {
    releaseGop();
    gopFromKey_ = false;
    gopKeyPtsUs_ = -1;
    dryRun_ = dryRun;
    armed = false;
    onSoftware = false;
    softwareSawError = false;
    intactFailuresSinceKey = 0;
    keyDecodedOnHardware = false;
    returnPendingVerify = false;
    returnFailures = 0;
    replayFailures = 0;
    softwareCandidateRejected = false;
    gapPending = false;
    lastQueuedPtsUs = -1;
}

void DecoderFallbackLane::beginGop(std::int64_t keyPtsUs) {
    releaseGop();
    intactFailuresSinceKey = 0;
    keyDecodedOnHardware = false;
    gopKeyPtsUs_ = keyPtsUs;
    // When the lane is armed in mid-GOP, packets are kept but this stays false until the next key
    // frame, so a GOP without its start is not replayed.
    gopFromKey_ = armed && !dryRun_;
}

void DecoderFallbackLane::retain(const AVPacket& packet) {
    if (!armed || gopOverflow_ || dryRun_) return;
    const std::uint64_t size = keptBytes(packet);
    // The first test keeps the subtraction from wrapping. With 12,582,000 bytes kept, 912 remain,
    // so a 1,000-byte packet overflows the GOP.
    if (gopBytes_ > kMaxGopBytes || size > kMaxGopBytes - gopBytes_ || gop_.size() >= kMaxGopPackets) {
        overflow();
        return;
    }
    PacketPtr copy(av_packet_clone(&packet));
    if (!copy) {
        overflow();
        return;
    }
    try {
        gop_.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        overflow();
        return;
    }
    gopBytes_ += size;
}

void DecoderFallbackLane::overflow() {
    releaseGop();
    // Set after releaseGop, which clears it; retain then refuses packets until the next release.
    gopOverflow_ = true;
    gopFromKey_ = false;
}

void DecoderFallbackLane::releaseGop() {
    gop_.clear();
    gopBytes_ = 0;
    gopOverflow_ = false;
}

void DecoderFallbackLane::resetForFlush() {
    releaseGop();
    intactFailuresSinceKey = 0;
    keyDecodedOnHardware = false;
    gopFromKey_ = false;
    returnPendingVerify = false;
    gapPending = false;
    lastQueuedPtsUs = -1;
}

void DecoderFallbackLane::openGap(std::int64_t ptsUs, bool key) {
    gapPending = true;
    if (!key) return;
    beginGop(ptsUs);
    gopFromKey_ = false;
}

}  // namespace qx
