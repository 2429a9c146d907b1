/*
 * Plans byte patches for AVI files whose chunk headers and indexes contradict each other; the file
 * itself is only read. Each planner starts from the layout that walkAviRiff finds, gathers
 * evidence from the file, and returns an empty plan once that evidence falls short. Two planners
 * compare idx1 entries with the chunk headers in movi and copy the index's length or id over a
 * damaged header. The other two sample the indexes and hide a failing kind by renaming its chunks
 * to JUNK. A plan with patches gets its kind, evidence text and byte range from finish.
 */
#include "repair/AviRepairs.hpp"

#include "io/ReadUpTo.hpp"
#include "repair/AsfRepairs.hpp"
#include "repair/AviRiff.hpp"
#include "repair/JpegFrame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace qxresil {

namespace {

bool same(const std::uint8_t* p, const char* text) { return std::memcmp(p, text, 4) == 0; }

// Chunk headers of the physical chain, read through one window that is
// refilled only when a header lies outside it.
class ChainWindow {
public:
    ChainWindow(const qx::PositionalReader& reader, std::int64_t end) : reader_(reader), end_(end) {}

    // The 8 header bytes at pos, or null when they cannot be read before end.
    const std::uint8_t* header(std::int64_t pos) {
        if (pos < 0 || pos > end_ - 8) return nullptr;
        // The window starts out empty, so the first call reads. A refill begins at pos and keeps
        // nothing before it, which suits a chain that only moves forward.
        if (pos < at_ || pos + 8 > at_ + held_) {
            bytes_.resize(static_cast<std::size_t>(std::min(kAviChainWindowBytes, end_ - pos)));
            at_ = pos;
            held_ = static_cast<std::int64_t>(readUpTo(reader_, pos, bytes_.data(), bytes_.size()));
            if (held_ < 8) return nullptr;
        }
        // The pointer holds only until the next call, which may refill or resize the buffer.
        return bytes_.data() + (pos - at_);
    }

private:
    const qx::PositionalReader& reader_;
    std::int64_t end_;
    std::vector<std::uint8_t> bytes_;
    std::int64_t at_ = 0;
    std::int64_t held_ = 0;
};

// Undecided covers an abort and a chain longer than the chunk limit, so that neither is taken for
// damage; only Broken lets the size planner go on.
enum class Chain { Closes, Broken, Undecided };

// Follows the chunks of "movi" from its first chunk: whether they close
// exactly at idx1 (an odd last chunk may lack its pad byte there).
Chain followChain(const qx::PositionalReader& reader, const AviLayout& layout, const AbortTest& abort) {
    ChainWindow window(reader, layout.idx1Pos);
    // Skips the LIST tag, its size and the movi tag, 12 bytes in all.
    std::int64_t pos = layout.moviPos + 12;
    for (std::int64_t chunks = 0; chunks < kAviMaxChainChunks; ++chunks) {
        if (abort && abort()) return Chain::Undecided;
        if (pos == layout.idx1Pos) return Chain::Closes;
        const std::uint8_t* h = window.header(pos);
        if (!h || !(isAviMediaChunkId(h) || isAviFillerChunk(h))) return Chain::Broken;
        const std::uint32_t length = readLe32(h + 4);
        const std::int64_t end = pos + 8 + std::int64_t{length};
        // Chunks are padded to even length: a chunk at 100 with length 5 ends at 113 and the next
        // one starts at 114. If idx1 itself starts at 113, the chain still closes.
        const std::int64_t next = end + (length & 1);
        if (next > layout.idx1Pos) return end == layout.idx1Pos ? Chain::Closes : Chain::Broken;
        pos = next;
    }
    return Chain::Undecided;
}

// The whole idx1 body, or empty when it is not 16 bytes to 16 MiB or cannot be read in full.
std::vector<std::uint8_t> readWholeIdx1(const qx::PositionalReader& reader, const AviLayout& layout) {
    std::vector<std::uint8_t> body;
    if (layout.idx1Pos < 0 || layout.idx1Length < 16 || layout.idx1Length > kAviMaxIdx1Bytes) return body;
    body.resize(layout.idx1Length);
    // A partial index is dropped whole, since the planners take a non-empty result for the
    // complete body.
    if (readUpTo(reader, layout.idx1Pos + 8, body.data(), body.size()) != body.size()) body.clear();
    return body;
}

bool readHeader(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t pos, std::uint8_t (&h)[8]) {
    return pos >= 0 && pos <= fileSize - 8 && readUpTo(reader, pos, h, sizeof h) == sizeof h;
}

// Steps from `from` over filler chunks only; whether that lands on `to`.
bool fillersBridge(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to) {
    std::int64_t pos = from;
    for (int steps = 0; steps < kAviMaxFillerSteps && pos < to; ++steps) {
        std::uint8_t h[8];
        if (!readHeader(reader, fileSize, pos, h) || !isAviFillerChunk(h)) return false;
        const std::uint32_t length = readLe32(h + 4);
        pos += 8 + std::int64_t{length} + (length & 1);
    }
    // Overshooting `to` or running out of steps both fail here. Equal positions succeed without a
    // read.
    return pos == to;
}

// Copies the four id bytes, so the patch does not depend on the index buffer it was taken from.
Patch idPatch(std::int64_t offset, const std::uint8_t* id) { return {offset, {id, id + 4}}; }

// The repaired range spans every patch: the patches follow idx1, whose
// entries need not be in file order.
void finish(RecoveryPlan& plan, const char* kind, std::string evidence) {
    plan.kind = kind;
    plan.evidence = std::move(evidence);
    // Needs at least one patch, because front() is read; the planners make sure of that before
    // calling.
    plan.firstOffset = plan.patches.front().offset;
    plan.lastOffset = plan.patches.front().end();
    for (const Patch& p : plan.patches) {
        plan.firstOffset = std::min(plan.firstOffset, p.offset);
        plan.lastOffset = std::max(plan.lastOffset, p.end());
    }
}

// Two decimal digits naming one of `streams` declared streams, or -1.
int declaredStream(const std::uint8_t* id, int streams) {
    if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') return -1;
    // With two declared streams "01" gives 1, while "02" gives -1.
    const int n = (id[0] - '0') * 10 + (id[1] - '0');
    return n < streams ? n : -1;
}

// The defaults remain when strh or strf is absent, too short or unreadable. An all-zero type or
// compression matches none of the known codes, so such a stream never has a chunk patched.
struct StreamInfo {
    std::array<std::uint8_t, 4> type{};
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::array<std::uint8_t, 4> compression{};
};

// The comparison is case-sensitive, which is why the lists below spell out several forms of one
// code.
bool anyOf(const std::array<std::uint8_t, 4>& code, std::initializer_list<const char*> codes) {
    return std::any_of(codes.begin(), codes.end(), [&](const char* c) { return same(code.data(), c); });
}

bool jpegFamily(const std::array<std::uint8_t, 4>& c) {
    return anyOf(c, {"MJPG", "mjpg", "JPEG", "jpeg", "dmb1", "MJPA", "mjpa"});
}

bool startCodeFamily(const std::array<std::uint8_t, 4>& c) {
    return anyOf(c, {"H264", "h264", "avc1", "AVC1", "x264", "X264", "XVID", "xvid", "DIVX", "divx", "DX50", "FMP4",
                     "MP4V", "mp4v", "MPG1", "mpg1", "MPG2", "mpg2", "MPEG", "mpeg", "HEVC", "hevc", "H265", "h265"});
}

// The stream descriptions of hdrl: the type from strh, the picture size and
// compression from the strf of a video stream.
bool readStreams(const qx::PositionalReader& reader, std::int64_t fileSize, const AviLayout& layout,
                 const AbortTest& abort, std::vector<StreamInfo>& streams) {
    return walkAviStreamLists(reader, fileSize, layout, abort,
                              [&](int stream, const std::uint8_t* id, std::int64_t pos, std::uint32_t length) {
        // Grows to the highest stream number seen, and the final size later serves as the number
        // of declared streams.
        if (static_cast<std::size_t>(stream) >= streams.size()) streams.resize(static_cast<std::size_t>(stream) + 1);
        StreamInfo& info = streams[static_cast<std::size_t>(stream)];
        std::uint8_t b[20];
        if (same(id, "strh") && length >= 8 && readUpTo(reader, pos + 8, b, 4) == 4) {
            std::copy(b, b + 4, info.type.begin());
        } else if (same(id, "strf") && length >= 20 && same(info.type.data(), "vids") &&
                   readUpTo(reader, pos + 8, b, sizeof b) == sizeof b) {
            info.width = static_cast<std::int32_t>(readLe32(b + 4));
            const auto height = static_cast<std::int32_t>(readLe32(b + 8));
            // A negative height marks a top-down picture, so its magnitude is used. INT32_MIN has
            // no positive counterpart and becomes 0.
            info.height = height == INT32_MIN ? 0 : (height < 0 ? -height : height);
            std::copy(b + 16, b + 20, info.compression.begin());
        }
    });
}

// Whether a chunk body is a whole frame of the stream's codec.
bool bodyIsFrame(const std::vector<std::uint8_t>& body, const StreamInfo& info) {
    if (jpegFamily(info.compression))
        return jpegFrameComplete(body.data(), static_cast<std::int64_t>(body.size()),
                                 static_cast<std::uint32_t>(std::max(0, info.width)),
                                 static_cast<std::uint32_t>(std::max(0, info.height)));
    // For these codecs only the leading start code is tested, not the rest of the body. Up to four
    // bytes are compared, so the body must be at least that long.
    if (startCodeFamily(info.compression)) {
        static constexpr std::uint8_t kShort[3] = {0, 0, 1};
        static constexpr std::uint8_t kLong[4] = {0, 0, 0, 1};
        return std::memcmp(body.data(), kShort, 3) == 0 || std::memcmp(body.data(), kLong, 4) == 0;
    }
    return false;
}

}  // namespace

// Repairs length fields when the chunk chain in movi is broken but idx1 describes it without a
// gap. Every entry has to be a media chunk, lie inside movi, carry the id found in the file and
// follow the previous one with at most filler between them. One entry that fails any of this ends
// the plan, because a wrong index would otherwise overwrite good lengths.
RecoveryPlan planAviChunkSize(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    AviLayout layout;
    if (!walkAviRiff(reader, fileSize, layout, abort)) return {};
    if (layout.idx1Pos < 0 || layout.idx1Length < 16 || layout.idx1Length > kAviMaxIdx1Bytes) return {};
    std::uint8_t movi[12];
    if (readUpTo(reader, layout.moviPos, movi, sizeof movi) != sizeof movi) return {};
    const std::int64_t firstChunk = layout.moviPos + 12;
    if (firstChunk >= layout.idx1Pos) return {};
    // A chain that closes needs no repair, and an undecided one gives no proof of damage.
    if (followChain(reader, layout, abort) != Chain::Broken) return {};

    const std::vector<std::uint8_t> idx1 = readWholeIdx1(reader, layout);
    if (idx1.empty()) return {};
    std::uint8_t h[8];
    const std::int64_t firstOffset = readLe32(idx1.data() + 8);
    // idx1 offsets count either from the movi tag or from the start of the file. With the movi
    // list at 4096, its first chunk lies at 4108: a stored offset of 4 fits the first reading
    // (4104 + 4), a stored 4108 the second. Only ids are compared, since the length may be the
    // damaged field.
    std::int64_t base = -1;
    if (readHeader(reader, fileSize, layout.moviPos + 8 + firstOffset, h) && std::memcmp(h, idx1.data(), 4) == 0)
        base = layout.moviPos + 8;
    else if (readHeader(reader, fileSize, firstOffset, h) && std::memcmp(h, idx1.data(), 4) == 0)
        base = 0;
    if (base < 0) return {};

    RecoveryPlan plan;
    const std::size_t entries = idx1.size() / 16;
    // Where the next chunk should start; -1 until the first entry has been accepted, so a gap
    // before that entry is not checked.
    std::int64_t expected = -1;
    for (std::size_t i = 0; i < entries; ++i) {
        if (abort && abort()) return {};
        const std::uint8_t* e = idx1.data() + i * 16;
        // The low flag bit marks a list rather than a chunk.
        if ((readLe32(e + 4) & 1) || !isAviMediaChunkId(e)) return {};
        const std::uint32_t length = readLe32(e + 12);
        const std::int64_t pos = base + std::int64_t{readLe32(e + 8)};
        const std::int64_t end = pos + 8 + std::int64_t{length};
        if (pos < firstChunk || end > layout.idx1Pos) return {};
        // A position before the expected one means overlapping, repeated or unordered entries; one
        // after it is accepted only if filler chunks fill the gap exactly.
        if (expected >= 0 && pos != expected && (pos < expected || !fillersBridge(reader, fileSize, expected, pos)))
            return {};
        // The id must already agree, which confirms that the entry points at this chunk and leaves
        // the length as the only field to correct.
        if (!readHeader(reader, fileSize, pos, h) || std::memcmp(h, e, 4) != 0) return {};
        // If the header says 5000 and idx1 says 500, the four bytes at pos + 4 become F4 01 00 00.
        if (readLe32(h + 4) != length) {
            Patch patch{pos + 4, {}};
            appendLe32(patch.bytes, length);
            plan.patches.push_back(std::move(patch));
        }
        expected = end + (length & 1);
    }
    // The entries must end exactly at idx1. One byte past it is allowed for an odd last chunk
    // without its pad byte: ending at 1000 with idx1 at 1000, it leaves 1001 expected. Without
    // patches the break lies somewhere the index cannot mend.
    if ((expected != layout.idx1Pos && expected != layout.idx1Pos + 1) || plan.patches.empty()) return {};
    finish(plan, "avi-chunk-size",
           "movi 物理 chunk 链不闭合而 idx1 " + std::to_string(entries) + " 条逐条闭合到 movi 末：以索引长度覆盖 " +
               std::to_string(plan.patches.size()) + " 个 chunk 的长度字段");
    return plan;
}

// Repairs chunk ids that name an undeclared stream. A chunk is patched only if its length matches
// the idx1 entry, its id is one bit away from the entry's id, the entry names a declared video
// stream, and the body passes the check for that stream's codec. Most misfits are skipped one by
// one, but an id that differs and still names a declared stream ends the whole plan.
RecoveryPlan planAviChunkStream(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    AviLayout layout;
    if (!walkAviRiff(reader, fileSize, layout, abort)) return {};
    if (layout.idx1Pos < 0 || layout.idx1Length < 16 || layout.idx1Length > kAviMaxIdx1Bytes) return {};
    if (layout.hdrlPos < 0 || layout.hdrlLength < 4 || layout.hdrlLength > kAviMaxHdrlBytes ||
        layout.hdrlPos + 8 + std::int64_t{layout.hdrlLength} > fileSize)
        return {};
    std::vector<StreamInfo> streams;
    if (!readStreams(reader, fileSize, layout, abort, streams)) return {};
    const int declared = static_cast<int>(streams.size());

    const std::vector<std::uint8_t> idx1 = readWholeIdx1(reader, layout);
    if (idx1.empty()) return {};
    const std::size_t entries = idx1.size() / 16;
    // Unlike in the size planner, an unusable entry is passed over and does not end the plan.
    const auto usable = [](const std::uint8_t* e) { return !(readLe32(e + 4) & 1) && isAviMediaChunkId(e); };
    std::uint8_t h[8];
    std::int64_t base = -1;
    // The base is found by matching lengths, not ids, because ids are what is in doubt here. The
    // first usable entry whose length agrees under either reading settles it for all entries.
    for (std::size_t i = 0; i < entries && base < 0; ++i) {
        if (abort && abort()) return {};
        const std::uint8_t* e = idx1.data() + i * 16;
        if (!usable(e)) continue;
        const std::int64_t offset = readLe32(e + 8);
        const std::uint32_t length = readLe32(e + 12);
        if (readHeader(reader, fileSize, layout.moviPos + 8 + offset, h) && readLe32(h + 4) == length)
            base = layout.moviPos + 8;
        else if (readHeader(reader, fileSize, offset, h) && readLe32(h + 4) == length)
            base = 0;
    }
    if (base < 0) return {};

    RecoveryPlan plan;
    int mismatches = 0;
    // Each chunk of a sane index is read once at most: bodies read beyond the
    // file's size mean entries pointing at one chunk again and again.
    std::int64_t bodyBudget = fileSize;
    std::vector<std::uint8_t> body;
    // Once the patch limit is reached, the remaining entries are not examined.
    for (std::size_t i = 0; i < entries && plan.patches.size() < static_cast<std::size_t>(kAviMaxStreamPatches); ++i) {
        if (abort && abort()) return {};
        const std::uint8_t* e = idx1.data() + i * 16;
        if (!usable(e)) continue;
        const std::int64_t pos = base + std::int64_t{readLe32(e + 8)};
        const std::uint32_t length = readLe32(e + 12);
        if (!readHeader(reader, fileSize, pos, h)) continue;
        // An equal length suggests that the entry points at the right chunk; only a differing id
        // then makes it a candidate.
        if (readLe32(h + 4) != length || std::memcmp(h, e, 4) == 0) continue;
        // A chunk of a declared stream under another id is no stray bit: the
        // index and the chunks disagree in a way this repair cannot judge.
        if (declaredStream(h, declared) >= 0) return {};
        // Counted before the stricter tests, so the evidence text can report more mismatches than
        // patches.
        ++mismatches;
        const int stream = declaredStream(e, declared);
        // The suffix must agree between index and file, which confines the difference to the two
        // stream digits.
        if (stream < 0 || e[2] != 'd' || h[2] != 'd' || e[3] != h[3] || (e[3] != 'b' && e[3] != 'c')) continue;
        // With two declared streams, "05dc" in the file against "01dc" in the index differs by one
        // bit (0x35 and 0x31) and qualifies. "04dc" against "01dc" differs by two bits and is
        // skipped.
        if (std::popcount(readLe32(e) ^ readLe32(h)) != 1) continue;
        const StreamInfo& info = streams[static_cast<std::size_t>(stream)];
        if (!same(info.type.data(), "vids") || length < kAviMinFrameBody || length > kAviMaxFrameBody) continue;
        if (!jpegFamily(info.compression) && !startCodeFamily(info.compression)) continue;
        bodyBudget -= length;
        if (bodyBudget < 0) return {};
        body.resize(length);
        if (readUpTo(reader, pos + 8, body.data(), body.size()) != body.size() || !bodyIsFrame(body, info)) continue;
        // Only the four id bytes are replaced; length and body stay as they are.
        plan.patches.push_back(idPatch(pos, e));
    }
    if (plan.patches.empty()) return {};
    finish(plan, "avi-chunk-stream",
           "movi 里 " + std::to_string(plan.patches.size()) +
               " 个媒体 chunk 的流号未声明（idx1 同位置条目指向已声明视频轨、id 只差一位、长度相符、媒体体自描述完整）→ "
               "改回索引里的 id（核对 " +
               std::to_string(mismatches) + " 处 id 不符）");
    return plan;
}

// Hides an idx1 that does not fit the file, so that a demuxer skips it as filler and reads movi in
// order. It judges by a sample of entries and needs no intact chunk chain.
RecoveryPlan planAviIdx1Mask(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    AviLayout layout;
    if (!walkAviRiff(reader, fileSize, layout, abort)) return {};
    if (layout.idx1Pos < 0 || layout.idx1Length < 16) return {};
    int relative = 0, absolute = 0;
    const int n = sampleAviIdx1(reader, fileSize, layout, relative, absolute, nullptr, nullptr, kAviIdx1MaskSamples,
                                false);
    // Either reading of the offsets saves the index once half the samples agree: of 10 samples, 4
    // relative and 3 absolute hits mask it, while 5 hits of one kind keep it.
    if (n <= 0 || relative * 2 >= n || absolute * 2 >= n) return {};
    RecoveryPlan plan;
    // Only the tag changes; the size field stays, so the chunk can still be stepped over.
    plan.patches.push_back(idPatch(layout.idx1Pos, reinterpret_cast<const std::uint8_t*>("JUNK")));
    finish(plan, "avi-idx1",
           "idx1 抽样 " + std::to_string(n) + " 条与 movi chunk 不符（相对 " + std::to_string(relative) + " / 绝对 " +
               std::to_string(absolute) + " 命中）：屏蔽为 JUNK，顺序读 movi");
    // finish ends the range behind the four patched bytes; this extends it over the whole idx1
    // chunk, its 8 header bytes included.
    plan.lastOffset = layout.idx1Pos + std::int64_t{layout.idx1Length} + 8;
    return plan;
}

// Hides the OpenDML indexes when a sampled one is wrong and idx1 is good enough to take over. It
// first collects the indx chunks of the stream lists, then tests each against the chunks it points
// at, and samples idx1 only if at least one failed.
RecoveryPlan planAviOpenDml(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    AviLayout layout;
    if (!walkAviRiff(reader, fileSize, layout, abort)) return {};
    if (layout.hdrlPos < 0 || layout.hdrlLength < 12 || layout.hdrlLength > kAviMaxOpenDmlHdrlBytes) return {};
    if (layout.idx1Pos < 0 || layout.idx1Length < 16) return {};
    struct Indx {
        std::int64_t pos;
        std::uint32_t length;
    };
    std::vector<Indx> indexes;
    if (!walkAviStreamLists(reader, fileSize, layout, abort,
                            [&](int, const std::uint8_t* id, std::int64_t pos, std::uint32_t length) {
                                // Shorter chunks cannot hold the 24 fixed bytes that are read
                                // below.
                                if (same(id, "indx") && length > 23) indexes.push_back({pos, length});
                            }))
        return {};
    if (indexes.empty()) return {};

    int examined = 0, bad = 0;
    for (const Indx& indx : indexes) {
        if (abort && abort()) return {};
        std::uint8_t h[24];
        // An index that cannot be read is not counted as examined, but is still masked if the plan
        // goes through.
        if (readUpTo(reader, indx.pos + 8, h, sizeof h) != sizeof h) continue;
        int hits = 0;
        if (h[3] == 0) {
            // An index of indexes: each entry names a standard index chunk.
            const std::int64_t count = std::min<std::int64_t>(
                {std::int64_t{readLe32(h + 4)}, (indx.length - 24) / 16, kAviSuperIndexEntries});
            std::vector<std::uint8_t> entries(static_cast<std::size_t>(count * 16));
            const std::size_t got = readUpTo(reader, indx.pos + 32, entries.data(), entries.size());
            int counted = 0, badEntries = 0;
            // After a short read only complete entries are judged.
            for (std::size_t k = 0; k + 16 <= got; k += 16) {
                const std::uint64_t offset = readLe64(entries.data() + k);
                std::uint8_t c[8];
                // The size test comes first so that the subtraction cannot go negative. Comparing
                // unsigned rejects huge offsets before they are cast to a signed position.
                const bool inFile = fileSize >= 32 && offset <= static_cast<std::uint64_t>(fileSize - 32);
                // The order matters: c is looked at only after the offset has passed and all 8
                // bytes were read.
                bool entryBad = !inFile || readUpTo(reader, static_cast<std::int64_t>(offset), c, 8) != 8 ||
                                c[0] != 'i' || c[1] != 'x' || readLe32(c + 4) <= 23;
                if (!entryBad) {
                    const int samples = sampleAviStandardIndex(reader, fileSize, static_cast<std::int64_t>(offset),
                                                               readLe32(c + 4), hits);
                    // An index without usable samples says nothing either way, so it counts
                    // neither as good nor as bad.
                    if (samples == 0) continue;
                    entryBad = hits * 2 < samples;
                }
                ++counted;
                if (entryBad) ++badEntries;
            }
            if (counted > 0) {
                ++examined;
                // One bad entry is enough to condemn the whole index of indexes.
                if (badEntries > 0) ++bad;
            }
        } else if (h[3] == 1) {
            const int samples = sampleAviStandardIndex(reader, fileSize, indx.pos, indx.length, hits);
            if (samples > 0) {
                ++examined;
                if (hits * 2 < samples) ++bad;
            }
        }
    }
    if (examined == 0 || bad == 0) return {};
    int relative = 0, absolute = 0;
    const int n = sampleAviIdx1(reader, fileSize, layout, relative, absolute, nullptr, nullptr, kAviIdx1MaskSamples,
                                false);
    const int agreeing = std::max(relative, absolute);
    // Playback will depend on idx1 from here on, so at least half of its samples must agree under
    // one reading, say 5 of 10. The mask planner leaves idx1 alone from that same share upward.
    if (n <= 0 || agreeing * 2 < n) return {};
    RecoveryPlan plan;
    // All indx chunks are masked, not only the failing ones, so that no stream keeps its OpenDML
    // index while others fall back to idx1.
    for (const Indx& indx : indexes)
        plan.patches.push_back(idPatch(indx.pos, reinterpret_cast<const std::uint8_t*>("JUNK")));
    finish(plan, "avi-odml",
           "OpenDML 索引 " + std::to_string(bad) + "/" + std::to_string(examined) + " 个抽样与 chunk 不符、idx1 抽样相符（" +
               std::to_string(agreeing) + "/" + std::to_string(n) + "）：屏蔽 " + std::to_string(indexes.size()) +
               " 个 indx 回落 idx1");
    plan.lastOffset = indexes.front().pos + std::int64_t{indexes.front().length} + 8;
    return plan;
}

}  // namespace qxresil
