/*
 * Plans repairs for damaged FLV files; no function here writes to the file. Three planners walk
 * the tags through a positional reader and return either an empty plan or one with byte patches or
 * a reopen option, a readable reason and the affected byte range. planFlvDataSize goes backwards
 * along PreviousTagSize, planFlvPrevTag goes forwards along DataSize, and planFlvAvcSubtype
 * compares each AVC tag's packet type with its payload. The last one carries FlvAvcState from call
 * to call, so windows must be walked in file order; flvAvcTagPasses judges single tags against the
 * same state.
 */
#include "repair/FlvRepairs.hpp"

#include "io/ReadUpTo.hpp"
#include "repair/MkvHeaderCrc.hpp"

#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qxresil {

namespace {

// PreviousTagSize0 sits right after the 9-byte file header.
constexpr std::int64_t kFlvPrevTagSize0 = 9;
constexpr std::int64_t kFlvTagHeaderBytes = 11;
// The AVCPacketType byte: tag header, then the frame type and codec byte.
constexpr std::int64_t kFlvAvcPacketTypeAt = kFlvTagHeaderBytes + 1;
// Five body bytes come before the payload: frame type and codec, packet type, and a three-byte
// composition time.
constexpr std::int64_t kFlvAvcPayloadAt = kFlvTagHeaderBytes + 5;
constexpr int kFlvVideoTag = 9;
constexpr int kFlvAvcCodec = 7;
constexpr int kFlvCommandFrame = 5;

// A short read counts as failure, and so does a negative position, which lets callers step back
// from a tag without checking first.
bool readExact(const qx::PositionalReader& reader, std::int64_t pos, std::uint8_t* out, std::size_t n) {
    return pos >= 0 && readUpTo(reader, pos, out, n) == n;
}

// The value counts the 11-byte tag header and the body, so 12 means a body of one byte. The tag it
// points back to may not start before the first tag's place.
bool plausiblePrevTagSize(std::int64_t pos, std::uint32_t value) {
    return value >= 12 && value <= kFlvMaxPrevTagSize && pos - static_cast<std::int64_t>(value) >= kFlvFirstTag;
}

// The bytes of a stretch of the file held in memory: reads inside it are
// served from it; others refill it (ending at the read's end, for a walk
// backwards) or, when it is pinned, go to the file directly.
class FileWindow {
public:
    // The reader is held by reference and must outlive the window.
    FileWindow(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t bytes, bool pinned)
        : reader_(reader), fileSize_(fileSize), bytes_(bytes), pinned_(pinned) {}

    // Clamps the range to the file. After a short read the buffer is emptied, so at() returns null
    // instead of exposing partly filled bytes.
    bool load(std::int64_t from, std::int64_t to) {
        from = std::max<std::int64_t>(from, 0);
        to = std::min(to, fileSize_);
        buffer_.assign(static_cast<std::size_t>(std::max<std::int64_t>(to - from, 0)), 0);
        start_ = from;
        if (readUpTo(reader_, from, buffer_.data(), buffer_.size()) == buffer_.size()) return true;
        buffer_.clear();
        return false;
    }

    // Null unless the whole range is in memory. The pointer holds only until the next load.
    const std::uint8_t* at(std::int64_t pos, std::int64_t n) const {
        if (pos < start_ || pos + n > start_ + static_cast<std::int64_t>(buffer_.size())) return nullptr;
        return buffer_.data() + (pos - start_);
    }

    // The returned function captures this window, so it must not be used after the window is gone.
    qx::PositionalReader reader() {
        return [this](std::int64_t offset, std::uint8_t* out, std::uint64_t length) -> std::int64_t {
            // A request larger than the window could never be held in it and goes straight to the
            // file.
            if (offset < 0 || length > static_cast<std::uint64_t>(bytes_)) return reader_(offset, out, length);
            const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(length), fileSize_ - offset);
            if (n <= 0) return 0;
            if (!at(offset, n)) {
                if (pinned_) return reader_(offset, out, length);
                // The refill ends where this read ends, so the next reads further back hit memory.
                // With a 100-byte window, 4 bytes at 500 load 404 to 504, and a read at 480 is
                // then served without I/O.
                if (!load(offset + n - bytes_, offset + n)) return -1;
            }
            std::memcpy(out, at(offset, n), static_cast<std::size_t>(n));
            return n;
        };
    }

private:
    const qx::PositionalReader& reader_;
    std::int64_t fileSize_;
    std::int64_t bytes_;
    bool pinned_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t start_ = 0;
};

// A chain of NAL units behind k-byte lengths filling the payload exactly,
// every header with the forbidden bit clear and a type of 1 to 23; slice
// tells whether a coded slice (types 1 to 5) was among them.
bool nalUnitChain(const std::vector<std::uint8_t>& payload, int k, bool* slice) {
    // A k of 0 stands for a length size not yet known, so no payload passes as a chain until a
    // configuration record has been seen.
    if (k < 1 || k > 4 || payload.empty()) return false;
    const std::size_t n = payload.size(), width = static_cast<std::size_t>(k);
    bool sawSlice = false;
    for (std::size_t at = 0; at < n;) {
        if (n - at < width + 1) return false;
        std::size_t length = 0;
        for (std::size_t i = 0; i < width; ++i) length = (length << 8) | payload[at + i];
        const std::uint8_t header = payload[at + width];
        const int type = header & 0x1F;
        // The length is compared with what is left after the length field, so the position cannot
        // run past the end. With k = 4, the bytes 00 00 00 02 65 88 give length 2 and type 5: the
        // position moves from 0 to 6, the payload is filled exactly, and slice is true.
        if (length == 0 || length > n - at - width || (header & 0x80) || type < 1 || type > 23) return false;
        sawSlice |= type <= 5;
        at += width + length;
    }
    if (slice) *slice = sawSlice;
    return true;
}

// An empty result means the read failed, so callers ask only for lengths above zero.
std::vector<std::uint8_t> readPayload(const qx::PositionalReader& reader, std::int64_t pos, std::int64_t n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    if (!readExact(reader, pos, out.data(), out.size())) out.clear();
    return out;
}

bool avcConfigRecord(const std::vector<std::uint8_t>& payload) { return avcPrivateValid(payload.data(), payload.size()); }

// Reads byte 4 unchecked: call it only on a record avcConfigRecord has accepted. A byte of 0xFF
// gives 3 + 1 = 4.
int configNalLengthSize(const std::vector<std::uint8_t>& record) { return (record[4] & 3) + 1; }

}  // namespace

// Fills out only when the header is believable: top two bits clear, an audio, video or script
// type, and a stream ID of zero.
bool readFlvTagHeader(const qx::PositionalReader& reader, std::int64_t pos, FlvTagHeader& out) {
    std::uint8_t b[kFlvTagHeaderBytes];
    if (!readExact(reader, pos, b, sizeof b)) return false;
    const int type = b[0] & 0x1F;
    if (b[0] >= 0x40 || (type != 8 && type != 9 && type != 18) || platform::readBe24(b + 8) != 0) return false;
    // The whole byte is kept, including the filter bit 0x20, so comparisons with a tag type must
    // mask it with 0x1F first.
    out.type = b[0];
    out.dataSize = platform::readBe24(b + 1);
    // The fourth timestamp byte is the most significant one: 00 00 10 followed by 01 gives
    // 0x01000010.
    out.timestampMs = static_cast<std::int64_t>(platform::readBe24(b + 4) | (std::uint32_t{b[7]} << 24));
    return true;
}

// Follows one backward link: a size of 111 at position 1000 must lead to a tag header at 889. The
// header's own DataSize is not compared, since planFlvDataSize uses this on files where that field
// is wrong.
bool checkFlvPrevTagSize(const qx::PositionalReader& reader, std::int64_t pos, std::int64_t* tagStart) {
    std::uint8_t b[4];
    if (pos < kFlvFirstTag + 4 || !readExact(reader, pos, b, sizeof b)) return false;
    const std::uint32_t value = platform::readBe32(b);
    if (!plausiblePrevTagSize(pos, value)) return false;
    FlvTagHeader header;
    if (!readFlvTagHeader(reader, pos - value, header)) return false;
    if (tagStart) *tagStart = pos - value;
    return true;
}

// Treats the backward chain as the truth about tag lengths and patches each DataSize that
// disagrees. The chain must close at the file header; a break anywhere gives an empty plan, not a
// partial one.
RecoveryPlan planFlvDataSize(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    std::uint8_t head[kFlvFirstTag];
    if (fileSize < kFlvFirstTag + 4 || !readExact(reader, 0, head, sizeof head) || std::memcmp(head, "FLV", 3) != 0 ||
        platform::readBe32(head + 5) != kFlvPrevTagSize0 || platform::readBe32(head + kFlvPrevTagSize0) != 0)
        return {};

    // The anchor: the last PreviousTagSize that, with the one before its
    // tag, checks out. A file cut inside its last tag has one further back.
    std::int64_t anchor = -1, tag = -1;
    // Two links in a row are required, because four arbitrary bytes can look like one valid link.
    if (checkFlvPrevTagSize(reader, fileSize - 4, &tag) && checkFlvPrevTagSize(reader, tag - 4)) {
        anchor = fileSize - 4;
    } else {
        const std::int64_t from = std::max(kFlvFirstTag, fileSize - kFlvAnchorSearchBytes);
        // Pinned, so that a check which jumps to a tag outside the tail reads the file directly
        // and does not evict the bytes being searched.
        FileWindow tail(reader, fileSize, kFlvAnchorSearchBytes, true);
        if (!tail.load(from, fileSize)) return {};
        const qx::PositionalReader fromTail = tail.reader();
        // Goes byte by byte, as a cut leaves no alignment to rely on. The cheap range test comes
        // first and spares most positions the header reads.
        for (std::int64_t p = fileSize - 4; p >= from + 16; --p) {
            if (aborting(&abort)) return {};
            const std::uint8_t* b = tail.at(p, 4);
            if (!b || !plausiblePrevTagSize(p, platform::readBe32(b))) continue;
            if (checkFlvPrevTagSize(fromTail, p, &tag) && checkFlvPrevTagSize(fromTail, tag - 4)) {
                anchor = p;
                break;
            }
        }
        if (anchor < 0) return {};
    }

    // Backwards from the anchor to PreviousTagSize0.
    FileWindow window(reader, fileSize, kFlvWalkWindowBytes, false);
    const qx::PositionalReader walk = window.reader();
    PatchList patches;
    std::int64_t p = anchor, laterTimestamp = -1, firstTag = -1, lastEnd = -1;
    int tags = 0;
    // Each step moves at least 16 bytes back, and plausiblePrevTagSize refuses a tag before the
    // first one's place, so the walk either lands exactly on PreviousTagSize0 or returns.
    while (p != kFlvPrevTagSize0) {
        if (aborting(&abort) || tags >= kFlvMaxBackwardTags) return {};
        std::uint8_t b[4];
        if (!readExact(walk, p, b, sizeof b)) return {};
        const std::uint32_t value = platform::readBe32(b);
        if (!plausiblePrevTagSize(p, value)) return {};
        const std::int64_t start = p - value;
        FlvTagHeader header;
        if (!readFlvTagHeader(walk, start, header)) return {};
        // The walk goes back in time, so timestamps should fall. An earlier tag may lie ahead of
        // the later one only by the allowed drop; more suggests a false chain.
        if (laterTimestamp >= 0 && header.timestampMs - laterTimestamp > kFlvMaxTimestampDropMs) return {};
        laterTimestamp = header.timestampMs;
        // A PreviousTagSize of 1011 means a body of 1000 bytes. If DataSize says 5000, the bytes
        // 00 03 E8 are laid over the three after the type byte.
        if (header.dataSize + kFlvTagHeaderBytes != value) {
            const std::uint32_t size = value - kFlvTagHeaderBytes;
            patches.push_back(Patch{start + 1, {static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
                                                static_cast<std::uint8_t>(size)}});
            // Going backwards, the first mismatch met is the last in the file, so lastEnd is set
            // once while firstTag is overwritten until the earliest remains.
            if (lastEnd < 0) lastEnd = p;
            firstTag = start;
        }
        ++tags;
        p = start - 4;
    }
    std::uint8_t zero[4];
    if (patches.empty() || !readExact(walk, kFlvPrevTagSize0, zero, sizeof zero) || platform::readBe32(zero) != 0)
        return {};

    RecoveryPlan plan;
    // Collected from the end of the file, then reversed into ascending offsets.
    plan.patches.assign(patches.rbegin(), patches.rend());
    plan.kind = "flv-datasize";
    plan.evidence = "PreviousTagSize 反向链闭合到文件头（" + std::to_string(tags + 1) + " 个标签）、DataSize 失配 " +
                    std::to_string(patches.size()) + " 处：按 PreviousTagSize−11 覆盖";
    if (anchor != fileSize - 4) plan.evidence += "（尾部截断，锚点取最后自洽标签）";
    plan.firstOffset = firstTag;
    plan.lastOffset = lastEnd;
    return plan;
}

// The counterpart of planFlvDataSize: here DataSize links the tags and the PreviousTagSize fields
// are doubted. start must be the position of a PreviousTagSize field, not of a tag, because each
// step reads those 4 bytes together with the 11-byte header after them.
RecoveryPlan planFlvPrevTag(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                            const AbortTest& abort) {
    if (start <= 8 || start > fileSize - 15) return {};
    std::int64_t pos = start;
    int tags = 0, mismatches = 0;
    std::uint32_t previousSize = 0;
    while (tags < kFlvPrevTagMaxTags) {
        if (aborting(&abort)) return {};
        std::uint8_t b[15];
        if (!readExact(reader, pos, b, sizeof b)) break;
        const int type = b[4] & 0x1F;
        const std::uint32_t dataSize = platform::readBe24(b + 5);
        // The first tag that fails ends the chain without voiding it; the count reached decides
        // below. An empty body or one reaching past the file also ends it.
        if ((type != 8 && type != 9 && type != 18) || dataSize == 0 || platform::readBe24(b + 12) != 0 ||
            dataSize > fileSize - pos - 15)
            break;
        // The first field describes a tag before start that was not read, so it is not judged.
        // After a body of 100 bytes the next field should hold 111.
        if (tags > 0 && platform::readBe32(b) != previousSize + kFlvTagHeaderBytes) ++mismatches;
        previousSize = dataSize;
        ++tags;
        pos += dataSize + 15;
    }
    if (tags < kFlvPrevTagMinTags || mismatches == 0) return {};
    RecoveryPlan plan;
    // This plan has no patches; the flag alone carries the repair.
    plan.stop = true;
    plan.ignoreFlvPrevTag = true;
    plan.kind = "flv-prevtag";
    plan.evidence = "标签链闭合 " + std::to_string(tags) + " 个、PreviousTagSize 失配 " + std::to_string(mismatches) +
                    " 处：以 flv_ignore_prevtag 重开";
    plan.firstOffset = start;
    plan.lastOffset = pos;
    return plan;
}

// How many bytes flvAvcTagPasses needs: the tag header and at most 10 body bytes, which cover the
// five before the payload, a length of up to 4 bytes and the NAL header. A body of 3 bytes gives
// 14.
std::int64_t flvAvcTagHeadLength(const std::uint8_t* header) {
    return kFlvTagHeaderBytes + std::min<std::int64_t>(platform::readBe24(header + 1), 10);
}

// False means the tag cannot be cleared from these few bytes, either because more are needed or
// because the full walk must read the payload; it does not mean damage. The state is const here,
// so learning a new length size is left to the walk.
bool flvAvcTagPasses(const std::uint8_t* b, std::int64_t n, const FlvAvcState& state, std::int64_t* tagLength) {
    // The same judgements as the walk below, on the bytes it reads of a tag.
    if (n < kFlvTagHeaderBytes) return false;
    const int type = b[0] & 0x1F;
    if (b[0] >= 0x40 || (type != 8 && type != 9 && type != 18) || platform::readBe24(b + 8) != 0) return false;
    const std::int64_t dataSize = platform::readBe24(b + 1);
    if (n < flvAvcTagHeadLength(b)) return false;
    *tagLength = kFlvTagHeaderBytes + dataSize + 4;
    if (type != kFlvVideoTag || dataSize <= 4) return true;
    const std::uint8_t* body = b + kFlvTagHeaderBytes;
    if ((body[0] & 0x0F) != kFlvAvcCodec || (body[0] >> 4) == kFlvCommandFrame) return true;
    const std::int64_t payload = dataSize - 5;
    const int k = state.nalLengthKnown ? state.nalLengthSize : 0;
    // A tag of this size may hold a configuration record, which has to be read whole to learn its
    // NAL length size.
    if (body[1] == 0 && dataSize >= 12 && dataSize <= kFlvAvcMaxConfigDataSize) return false;
    if (body[1] == 1 && payload <= kFlvAvcMaxPayload && payload >= k + 1) {
        bool looksNal = false;
        if (k > 0) {
            const std::uint8_t* first = b + kFlvAvcPayloadAt;
            std::int64_t length = 0;
            for (int i = 0; i < k; ++i) length = (length << 8) | first[i];
            const int nal = first[k] & 0x1F;
            looksNal = length != 0 && length <= payload - k && !(first[k] & 0x80) && nal >= 1 && nal <= 23;
        }
        // Below 7 bytes the payload is too short to be a configuration record, so there is nothing
        // to correct. While k is unknown, longer payloads always go to the walk.
        if (!looksNal && payload >= 7) return false;
    }
    return true;
}

// Finds AVC tags whose packet type contradicts their payload: a NAL chain marked as configuration,
// or a configuration marked as NAL units. Tags that are neither, or could be both, stay untouched.
RecoveryPlan planFlvAvcSubtype(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t start,
                               std::int64_t span, FlvAvcState& state, const AbortTest& abort) {
    if (start <= 12 || start >= fileSize || span <= 0) return {};
    // Compared by subtraction, so a huge span cannot overflow the sum.
    const std::int64_t end = span > fileSize - start ? fileSize : start + span;
    RecoveryPlan plan;
    int configs = 0;
    std::int64_t pos = start;
    const auto patch = [&](std::int64_t tag, std::int64_t tagEnd, std::uint8_t value) {
        plan.patches.push_back(Patch{tag + kFlvAvcPacketTypeAt, {value}});
        if (plan.firstOffset < 0) plan.firstOffset = tag;
        plan.lastOffset = tagEnd;
    };
    for (int n = 0; n < kFlvAvcMaxTags && pos <= fileSize - kFlvTagHeaderBytes; ++n) {
        if (aborting(&abort)) break;
        FlvTagHeader header;
        if (!readFlvTagHeader(reader, pos, header)) break;
        const std::int64_t tagEnd = pos + kFlvTagHeaderBytes + header.dataSize + 4;
        // A tag that begins before the end of the span is walked whole even if it reaches past it;
        // one cut off by the end of the file stops the walk.
        if (tagEnd > fileSize || pos >= end) break;
        ++state.tagsWalked;
        std::uint8_t body[5];
        if ((header.type & 0x1F) == kFlvVideoTag && header.dataSize > 4) {
            if (!readExact(reader, pos + kFlvTagHeaderBytes, body, sizeof body)) break;
            const std::int64_t n = header.dataSize - 5;  // the payload
            const std::int64_t payloadAt = pos + kFlvAvcPayloadAt;
            // Taken anew for each tag, since a configuration earlier in this walk may have changed
            // it.
            const int k = state.nalLengthKnown ? state.nalLengthSize : 0;
            if ((body[0] & 0x0F) != kFlvAvcCodec || (body[0] >> 4) == kFlvCommandFrame) {
                // not an AVC media tag
            } else if (body[1] == 0 && header.dataSize >= 12 && header.dataSize <= kFlvAvcMaxConfigDataSize) {
                const std::vector<std::uint8_t> payload = readPayload(reader, payloadAt, n);
                if (payload.empty()) break;
                bool slice = false;
                // A valid record is asked for first, so a correct configuration is never patched,
                // and its length size applies to the tags that follow.
                if (avcConfigRecord(payload)) {
                    state.nalLengthSize = configNalLengthSize(payload);
                    state.nalLengthKnown = true;
                    ++configs;
                } else if (nalUnitChain(payload, k, &slice) && slice) {
                    // Reached only with a known length size and a coded slice in the chain;
                    // parameter sets alone are not enough to relabel the tag.
                    patch(pos, tagEnd, 1);
                }
            } else if (body[1] == 1 && n <= kFlvAvcMaxPayload && n >= k + 1) {
                bool looksNal = false;
                if (k > 0) {
                    std::uint8_t first[5];
                    if (!readExact(reader, payloadAt, first, static_cast<std::size_t>(k) + 1)) break;
                    std::int64_t length = 0;
                    for (int i = 0; i < k; ++i) length = (length << 8) | first[i];
                    const int type = first[k] & 0x1F;
                    // Checking just the first unit spares reading most payloads. A record starting
                    // 01 64 00 1F, read with k = 4, gives a length of 23330847, far more than a
                    // 40-byte payload holds, so it falls through to the full test.
                    looksNal = length != 0 && length <= n - k && !(first[k] & 0x80) && type >= 1 && type <= 23;
                }
                if (!looksNal && n >= 7) {
                    const std::vector<std::uint8_t> payload = readPayload(reader, payloadAt, n);
                    if (payload.empty()) break;
                    if (!nalUnitChain(payload, k, nullptr) && avcConfigRecord(payload)) {
                        patch(pos, tagEnd, 0);
                        // The relabelled record counts as the current configuration, so later tags
                        // in this walk are judged by its length size.
                        state.nalLengthSize = configNalLengthSize(payload);
                        state.nalLengthKnown = true;
                    }
                }
            }
        }
        pos = tagEnd;
    }
    // A break leaves pos at the tag not finished, so the next call can resume there; max keeps a
    // walk over earlier bytes from moving the mark back. It advances even when no patch was found.
    state.scannedTo = std::max(state.scannedTo, pos);
    if (plan.patches.empty()) return {};
    plan.kind = "flv-avc-subtype";
    plan.evidence = "AVC 标签的 AVCPacketType 与体语法矛盾（配置记录 ↔ NAL 链互斥）：" +
                    std::to_string(plan.patches.size()) + " 处改回（合法配置 " + std::to_string(configs) + " 个不动）";
    return plan;
}

}  // namespace qxresil
