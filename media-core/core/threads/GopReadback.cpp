/*
 * Re-reads one group of pictures from the file so that a replacement decoder can replay it, and
 * supplies the containers used while that hand-over waits. rereadGop opens a private demuxer,
 * seeks to the key packet and compares what it reads, by position, times, size and stream, with
 * the two packets the caller identified. Re-read packets pass a NAL type check and may lose a
 * broken end before they join the result, and the list survives solely if the trigger is reached
 * and still fits. StagedFrames holds pictures later than the frontier under frame and byte limits,
 * while GopUndoFifo keeps packets in arrival order so they can be given back.
 */
#include "core/threads/GopReadback.hpp"

#include "io/AccessUnitSyntax.hpp"
#include "io/SourceInput.hpp"
#include "platform/NalUnitHeader.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <new>

namespace qx {
namespace {

// Sets sawSlice and never clears it, so the caller can pass one flag through a whole packet. With
// keyRequired a type 1 slice falls through to the last test and is refused there.
bool h264UnitAllowed(int type, bool keyRequired, bool& sawSlice) {
    if (type == 5 || (type == 1 && !keyRequired)) {
        sawSlice = true;
        return true;
    }
    return type == 6 || (type >= 9 && type <= 12);
}

// Reads two header bytes, so the unit must hold at least two. The layer is split across them:
// bytes 0x40 0x09 give (0 << 5) | (9 >> 3) = 1, which is refused. The low three bits of the second
// byte are the temporal id plus one, where zero is illegal.
bool hevcUnitAllowed(const std::uint8_t* unit, bool keyRequired, bool& sawSlice) {
    const int type = platform::hevcNalType(unit[0]);
    const int layer = ((unit[0] & 1) << 5) | (unit[1] >> 3);
    if (layer != 0 || (unit[1] & 7) == 0) return false;
    if ((type <= 7 && !keyRequired) || type == 19 || type == 20) {
        sawSlice = true;
        return true;
    }
    return type >= 35 && type <= 40;
}

// Streams without extradata never count as equal, since nothing would then prove that the
// parameter sets agree.
bool sameParameters(const AVCodecParameters& a, const AVCodecParameters& b) {
    return a.codec_type == AVMEDIA_TYPE_VIDEO && b.codec_type == AVMEDIA_TYPE_VIDEO && a.codec_id == b.codec_id &&
           a.width == b.width && a.height == b.height && a.extradata_size > 0 &&
           a.extradata_size == b.extradata_size && a.extradata && b.extradata &&
           std::memcmp(a.extradata, b.extradata, static_cast<std::size_t>(a.extradata_size)) == 0;
}

// New extradata on a packet means the parameter sets change there, so the session's copy no longer
// describes what follows.
bool hasNewExtradata(const AVPacket& p) {
    std::size_t size = 0;
    return av_packet_get_side_data(&p, AV_PKT_DATA_NEW_EXTRADATA, &size) != nullptr;
}

// Frees what was read unless it matched.
GopReread noMatch(GopReread r) {
    r.packets.clear();
    r.packetBytes = 0;
    r.matched = false;
    return r;
}

}  // namespace

// Leaves ts as it was when it answers false. The sum is also refused when it equals
// AV_NOPTS_VALUE, because a real time would then read as no time.
bool addTimestampTicks(std::int64_t& ts, std::int64_t offset) {
    if (ts == AV_NOPTS_VALUE) return true;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(ts, offset, &sum) || sum == AV_NOPTS_VALUE) return false;
    ts = sum;
    return true;
}

// On false, out may already have its pts shifted but not its dts, so it must not be used.
bool identityOf(const AVPacket& p, std::int64_t originTicks, PacketIdentity& out) {
    out = PacketIdentity{p.pos, p.pts, p.dts, p.size, p.stream_index};
    if (originTicks == 0) return true;
    return addTimestampTicks(out.pts, originTicks) && addTimestampTicks(out.dts, originTicks);
}

// An empty layout, with length size 0, means no readback. The version test also turns away
// start-code extradata, which begins with a zero byte. The low two bits hold the prefix length
// minus one: 0xFF in x[4] gives 3 + 1 = 4 bytes.
ReadbackLayout readbackLayoutOf(const AVCodecParameters& par) {
    const std::uint8_t* x = par.extradata;
    const int n = par.extradata_size;
    if (!x || n < 1 || x[0] != 1) return {};
    if (par.codec_id == AV_CODEC_ID_H264) {
        if (n < 7) return {};
        const int profile = x[1];
        if (profile != 66 && profile != 77 && profile != 88 && profile != 100) return {};
        return {(x[4] & 3) + 1, false};
    }
    if (par.codec_id == AV_CODEC_ID_HEVC) {
        if (n < 23) return {};
        const int profile = x[1] & 0x1F;
        if (profile < 1 || profile > 3) return {};
        return {(x[21] & 3) + 1, true};
    }
    return {};
}

// Walks the packet prefix by prefix. With 4-byte prefixes, 00 00 01 2C announces 300 bytes; if
// just 200 remain, the chain is broken and tailAllowed decides. Units ahead of the break have been
// checked by then, so a forbidden type there still fails the packet. Without keyRequired a packet
// holding no slice passes.
bool passesReplaySyntax(const std::uint8_t* data, std::size_t size, ReadbackLayout layout, bool keyRequired,
                        bool tailAllowed) {
    if (!layout.usable() || !data || size == 0) return false;
    const std::size_t lengthSize = static_cast<std::size_t>(layout.lengthSize);
    const std::size_t minUnit = layout.hevc ? 2 : 1;
    bool sawSlice = false;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < lengthSize) return tailAllowed && !keyRequired;
        std::size_t length = 0;
        for (std::size_t i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + i];
        at += lengthSize;
        if (length < minUnit || length > size - at) return tailAllowed && !keyRequired;
        const std::uint8_t* unit = data + at;
        if (unit[0] & 0x80) return false;
        const bool allowed =
            layout.hevc ? hevcUnitAllowed(unit, keyRequired, sawSlice) : h264UnitAllowed(unit[0] & 0x1F, keyRequired, sawSlice);
        if (!allowed) return false;
        at += length;
    }
    return !keyRequired || sawSlice;
}

// For a packet of 1000 bytes whose first 700 are valid and hold a picture, the result is a
// 700-byte packet and the answer cut. The caller must drop the packet on undeliverable, and cannot
// use it after the two failure answers.
DeliverableCut cutToDeliverable(AVPacket& p, ReadbackLayout layout) {
    if (!p.data || p.size <= 0) return DeliverableCut::undeliverable;
    const AccessUnitVerdict v = checkAccessUnitSyntax(
        p.data, static_cast<std::size_t>(p.size),
        accessUnitKind(kAccessUnitLengthPrefixed, static_cast<std::uint64_t>(layout.lengthSize)),
        layout.hevc ? kAccessUnitHevc : 0, 0);
    if (v.verdict == AccessUnitVerdict::kValid) return DeliverableCut::intact;
    // A cut end: the leading units hold a picture; the rest is dropped.
    if (!v.broken || !v.sawPicture || v.validBytes <= 0 || v.validBytes >= p.size) return DeliverableCut::undeliverable;
    // The packet may be a clone sharing its bytes with another reference, and shrinking writes
    // zero padding behind the new end. It therefore needs its own buffer first.
    if (av_packet_make_writable(&p) < 0) return DeliverableCut::notWritable;
    av_shrink_packet(&p, static_cast<int>(v.validBytes));
    if (!passesReplaySyntax(p.data, static_cast<std::size_t>(p.size), layout, false, false))
        return DeliverableCut::derivedInvalid;
    return DeliverableCut::cut;
}

// An unmatched result with error 0 means the file was read but did not show the expected packets.
// Bad arguments, a failed open, lack of memory or an input error leave a code in error.
GopReread rereadGop(const GopRereadRequest& q) {
    GopReread r;
    const PacketIdentity& key = q.key;
    const PacketIdentity& trigger = q.trigger;
    if (!q.view.usable() || !q.format || !q.codecPar || !q.liveTrigger || !key.usable() || !trigger.usable() ||
        key.stream != trigger.stream || trigger.pos < key.pos || !q.layout.usable() ||
        readbackLayoutOf(*q.codecPar).lengthSize != q.layout.lengthSize) {
        r.error = AVERROR(EINVAL);
        return r;
    }
    auto input = std::make_unique<qxtrial::SourceInput>(q.view, q.interrupt, kReadbackByteBudget);
    const int opened = input->openFormat(q.format, qxtrial::kPrivateContextIoBuffer);
    if (opened < 0) {
        r.error = opened;
        r.bytesRead = input->bytesRead();
        return r;
    }
    AVFormatContext* ctx = input->formatContext;
    // Exits after a successful open go through here, so the byte count is filled in and packets
    // are freed unless matched. An error set earlier, such as ENOMEM, wins over the input's own.
    const auto done = [&](GopReread out) {
        out.bytesRead = input->bytesRead();
        if (out.error == 0) out.error = input->lastError();
        return out.matched ? std::move(out) : noMatch(std::move(out));
    };
    if (key.stream >= static_cast<int>(ctx->nb_streams)) return done(std::move(r));
    // Matroska streams are probed before their parameters are compared. The other streams are
    // discarded first, and the limits of 8 MiB and 500000 microseconds bound how much is read for
    // it.
    const bool matroska = std::strstr(q.format->name, "matroska") != nullptr;
    if (matroska) {
        ctx->probesize = 8 << 20;
        ctx->max_analyze_duration = 500000;
        for (unsigned i = 0; i < ctx->nb_streams; ++i)
            if (static_cast<int>(i) != key.stream) ctx->streams[i]->discard = AVDISCARD_ALL;
        if (avformat_find_stream_info(ctx, nullptr) < 0 || !input->checkAlive()) return done(std::move(r));
    }
    // Identities and the seek target are raw ticks, so they can be compared only if the time base
    // equals the session's.
    const AVStream* st = ctx->streams[key.stream];
    if (av_cmp_q(st->time_base, q.timeBase) != 0 || !sameParameters(*st->codecpar, *q.codecPar))
        return done(std::move(r));
    // usable() ensured that one of the two times is known. Passing the target as the upper bound
    // too keeps the seek from landing beyond the key.
    const std::int64_t target = key.dts != PacketIdentity::kUnknown ? key.dts : key.pts;
    if (avformat_seek_file(ctx, key.stream, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD) < 0)
        return done(std::move(r));

    PacketPtr pkt(av_packet_alloc());
    if (!pkt) {
        r.error = AVERROR(ENOMEM);
        return done(std::move(r));
    }
    std::int64_t previousPos = -1;
    std::size_t streamPackets = 0;
    // Reads count packets of all streams, streamPackets those of the key's stream. Running into
    // either limit leaves the result unmatched.
    for (int reads = 0; reads < kReadbackMaxReads && streamPackets < kReadbackMaxGopPackets; ++reads) {
        if (!input->checkAlive()) break;
        av_packet_unref(pkt.get());
        if (av_read_frame(ctx, pkt.get()) < 0) break;
        if (pkt->stream_index != key.stream) continue;
        const PacketIdentity id{pkt->pos, pkt->pts, pkt->dts, pkt->size, pkt->stream_index};
        // A seek to the key's decode time may land on an earlier key frame
        // (an MP4 edit list shifts the index's times): read on up to the key.
        if (r.packets.empty() && id.pos >= 0 && id.pos < key.pos) continue;
        ++streamPackets;
        const bool isKey = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        const auto bytesOf = [&](const AVPacket& p) { return static_cast<std::int64_t>(p.size); };
        if (r.packets.empty()) {
            if (!(id == key) || !isKey || hasNewExtradata(*pkt) ||
                !passesReplaySyntax(pkt->data, static_cast<std::size_t>(pkt->size), q.layout, true, false))
                return done(std::move(r));
        } else {
            // A further key frame before the trigger means the trigger belongs to a later group,
            // so replaying from this key would be wrong.
            if (isKey) return done(std::move(r));
            if (id.pos < 0 || id.pos <= previousPos || id.pos > trigger.pos || hasNewExtradata(*pkt) ||
                !passesReplaySyntax(pkt->data, static_cast<std::size_t>(pkt->size), q.layout, false, true))
                return done(std::move(r));
        }
        previousPos = id.pos;
        // The replay ends with the caller's own copy of the trigger, whose times get no offset
        // here. If the trigger is the key itself, the list is still empty and a key slice is
        // required.
        if (id == trigger) {
            PacketPtr live(av_packet_clone(q.liveTrigger));
            if (!live) {
                r.error = AVERROR(ENOMEM);
                return done(std::move(r));
            }
            if (!passesReplaySyntax(live->data, static_cast<std::size_t>(std::max(live->size, 0)), q.layout,
                                    r.packets.empty(), false) ||
                r.packetBytes + bytesOf(*live) > kReadbackMaxGopBytes)
                return done(std::move(r));
            r.packetBytes += bytesOf(*live);
            r.packets.push_back(std::move(live));
            r.matched = input->checkAlive() && sameParameters(*st->codecpar, *q.codecPar);
            return done(std::move(r));
        }
        // Same position but different times or size: the file no longer holds the packet that was
        // decoded, and reading on cannot find it.
        if (id.pos == trigger.pos) return done(std::move(r));
        PacketPtr copy(av_packet_clone(pkt.get()));
        if (!copy) {
            r.error = AVERROR(ENOMEM);
            return done(std::move(r));
        }
        // The key packet already passed the check with no broken tail allowed, so it is taken
        // whole. A later undeliverable packet is left out without ending the re-read.
        const DeliverableCut cut = r.packets.empty() ? DeliverableCut::intact : cutToDeliverable(*copy, q.layout);
        if (cut == DeliverableCut::undeliverable) continue;
        if (cut != DeliverableCut::intact && cut != DeliverableCut::cut) return done(std::move(r));
        if (!addTimestampTicks(copy->pts, q.offsetTicks) || !addTimestampTicks(copy->dts, q.offsetTicks))
            return done(std::move(r));
        if (r.packetBytes + bytesOf(*copy) > kReadbackMaxGopBytes) return done(std::move(r));
        r.packetBytes += bytesOf(*copy);
        r.packets.push_back(std::move(copy));
    }
    return done(std::move(r));
}

// Makes room before it tests the limits. The size is compared with the space left instead of being
// added to bytes_, so a huge size cannot wrap around.
bool StagedFrames::stage(DecodedVideoOutput frame, std::int64_t frontierUs) {
    releaseAtOrBelow(frontierUs);
    if (!frame.buffer || frame.ptsUs <= frontierUs) return true;
    const std::uint64_t size = frame.buffer->dataSize();
    if (size == 0 || count_ >= kMaxFrames || size > kMaxBytes - bytes_) return false;
    frames_[count_] = std::move(frame);
    sizes_[count_] = size;
    ++count_;
    bytes_ += size;
    return true;
}

// Compacts in place and keeps the order. With times 100, 200, 300 and frontier 200, the last frame
// moves to slot 0 and the count becomes 1. Vacated slots are reset so that they hold no picture.
void StagedFrames::releaseAtOrBelow(std::int64_t frontierUs) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (frames_[i].ptsUs <= frontierUs) {
            bytes_ -= sizes_[i];
            frames_[i] = DecodedVideoOutput{};
            continue;
        }
        if (kept != i) {
            frames_[kept] = std::move(frames_[i]);
            sizes_[kept] = sizes_[i];
            frames_[i] = DecodedVideoOutput{};
        }
        ++kept;
    }
    count_ = kept;
}

std::vector<DecodedVideoOutput> StagedFrames::take() {
    std::vector<DecodedVideoOutput> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(std::move(frames_[i]));
    frames_ = {};
    count_ = 0;
    bytes_ = 0;
    return out;
}

// The vector returned by take() is discarded at once, which lets the staged pictures go before the
// candidate shuts down.
GopPendingReadback::~GopPendingReadback() {
    staged.take();
    if (candidate) candidate->shutdown();
}

// The write slot wraps: with head 30 and 5 records held, the next goes to (30 + 5) % 32 = 3. A
// full ring refuses the record and overwrites nothing.
bool GopUndoFifo::push(TaggedPacket record) {
    if (count_ >= kCapacity) return false;
    ring_[(head_ + count_) % kCapacity] = std::move(record);
    ++count_;
    return true;
}

bool GopUndoFifo::pop(TaggedPacket& out) {
    if (count_ == 0) return false;
    out = std::move(ring_[head_]);
    // Resets the slot so the ring keeps no hold on a packet already given back.
    ring_[head_] = TaggedPacket{};
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return true;
}

void GopUndoFifo::clear() {
    for (TaggedPacket& slot : ring_) slot = TaggedPacket{};
    head_ = 0;
    count_ = 0;
}

}  // namespace qx
