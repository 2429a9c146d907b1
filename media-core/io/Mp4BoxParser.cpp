/*
 * Reads MP4 boxes through a positional reader and checks H.264 and H.265 decoder configuration
 * records. readBoxHeader decodes one header and walkChildren repeats it over a parent's payload;
 * readChildBox and parseMp4Track find a track's boxes that way, and mp4VideoTrackHoldsSamples
 * applies them to a whole file. readBoxHeader lets a box that runs past end through, so its
 * callers must compare the size with their range. No state is kept between calls.
 */
#include "io/Mp4BoxParser.hpp"

#include "io/AvcConfigRecord.hpp"
#include "io/HevcConfigRecord.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

namespace qxresil {

namespace {
// The fragment probe looks at no more top-level boxes than this.
constexpr int kFragmentProbeBoxes = 8;
}  // namespace

bool boxTypeByteOk(std::uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == ' ' || b == '-' ||
           b == '_' || b == 0xA9;
}

bool readBoxHeader(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t end, Mp4Box& header) {
    if (offset < 0 || offset > end - 8) return false;
    std::uint8_t b[16] = {};
    const std::int64_t got = reader(offset, b, sizeof b);
    if (got < 8) return false;
    header = Mp4Box{};
    header.offset = offset;
    for (int i = 0; i < 4; ++i) header.type[i] = b[4 + i];
    std::int64_t size = readBe32(b);
    // A size of 1 means that the real size is the 64-bit number after the type, which makes the
    // header 16 bytes long.
    if (size == 1) {
        if (got < 16) return false;
        header.headerSize = 16;
        const std::uint64_t large = readBe64(b + 8);
        if (large == 0) {
            header.largeSizeRunsToEnd = true;
            size = end - offset;
        } else if (large > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        } else {
            size = static_cast<std::int64_t>(large);
        }
    } else if (size == 0) {
        header.sizeRunsToEnd = true;
        size = end - offset;
    }
    for (std::uint8_t t : header.type)
        if (!boxTypeByteOk(t)) return false;
    // A size below the header length could keep a walk from moving forward, and the second test
    // keeps offset + size within int64.
    if (size < header.headerSize || size > std::numeric_limits<std::int64_t>::max() - offset) return false;
    header.size = size;
    return true;
}

bool probeFragmentedMp4(const qx::PositionalReader& reader, std::int64_t size) {
    if (size < 8) return false;
    std::int64_t pos = 0;
    for (int i = 0; i < kFragmentProbeBoxes; ++i) {
        Mp4Box h;
        if (!readBoxHeader(reader, pos, size, h)) return false;
        if (h.is("moof")) return true;
        // Media data before any moof gives false, and a box that runs to the end has nothing after
        // it to look at.
        if (h.is("mdat") || h.sizeRunsToEnd || h.largeSizeRunsToEnd) return false;
        // After an ftyp of 32 bytes and a moov of 1200 the third header is read at 1232; a moof
        // there gives true.
        pos = h.offset + h.size;
        if (pos > size) return false;
    }
    return false;
}

Patch be32Patch(std::int64_t offset, std::uint32_t value) {
    Patch p{offset, {}};
    appendBe32(p.bytes, value);
    return p;
}

std::vector<std::uint8_t> readBytes(const qx::PositionalReader& reader, std::int64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out;
    if (offset < 0 || length == 0) return out;
    // The full length is allocated before the read, so callers must pass a bounded one.
    out.resize(length);
    const std::int64_t got = reader(offset, out.data(), length);
    if (got <= 0) {
        out.clear();
        return out;
    }
    // A short read gives a shorter vector and no error, so callers compare its size with what they
    // asked for.
    out.resize(std::min<std::size_t>(length, static_cast<std::size_t>(got)));
    return out;
}

namespace {

// The one walk behind listChildBoxes, readChildBox and the stbl walk: true
// when the children of [begin, end) fill it exactly; keeps the first 64.
bool walkChildren(const qx::PositionalReader& reader, std::int64_t begin, std::int64_t end,
                  std::vector<std::string>* typeNames, std::vector<Mp4Box>* boxes, const AbortTest* abort) {
    // An empty range is a valid list of no children; a begin past end is not.
    if (begin >= end) return begin == end;
    std::int64_t pos = begin;
    for (int read = 0;; ++read) {
        if (aborting(abort) || read >= kMp4MaxChildBoxes) return false;
        Mp4Box box;
        if (!readBoxHeader(reader, pos, end, box)) return false;
        // A child that claims to run to the end is refused, as is one larger than the space left,
        // so pos cannot pass end.
        if (box.sizeRunsToEnd || box.largeSizeRunsToEnd || box.size > end - pos) return false;
        // Children beyond the kept ones are still walked, so the result speaks for the whole
        // range.
        if (typeNames && typeNames->size() < static_cast<std::size_t>(kMp4KeptChildBoxes))
            typeNames->push_back(box.typeName());
        if (boxes && boxes->size() < static_cast<std::size_t>(kMp4KeptChildBoxes)) boxes->push_back(box);
        pos = box.end();
        if (pos >= end) return pos == end;
    }
}

}  // namespace

bool listChildBoxes(const qx::PositionalReader& reader, std::int64_t begin, std::int64_t end,
                    std::vector<std::string>* typeNames, std::vector<Mp4Box>* boxes, const AbortTest* abort) {
    // The lists are appended to, not cleared, and after false they may hold the children read
    // before the walk stopped.
    return walkChildren(reader, begin, end, typeNames, boxes, abort);
}

bool readChildBox(const qx::PositionalReader& reader, const Mp4Box& parent, const char (&wanted)[5], Mp4Box& out,
                  const AbortTest* abort) {
    if (parent.size <= parent.headerSize) return false;
    std::vector<Mp4Box> kept;
    // The parent must parse to its end first, so one damaged sibling makes the lookup fail even
    // when the wanted box is intact.
    if (!walkChildren(reader, parent.payloadOffset(), parent.end(), nullptr, &kept, abort) || kept.empty())
        return false;
    // The first match among the kept children wins; out is untouched when there is none.
    for (const Mp4Box& child : kept) {
        if (!child.is(wanted)) continue;
        out = child;
        return true;
    }
    return false;
}

bool parseMp4Track(const qx::PositionalReader& reader, const Mp4Box& trak, Mp4TrackBoxes& out,
                   const AbortTest* abort) {
    // out is filled step by step and keeps what was found when the result is false. tkhd, edts,
    // mdhd and hdlr may be missing; mdia, minf and stbl are required.
    out.trak = trak;
    out.hasTkhd = readChildBox(reader, trak, "tkhd", out.tkhd, abort);
    Mp4Box edts;
    if (readChildBox(reader, trak, "edts", edts, abort)) out.hasElst = readChildBox(reader, edts, "elst", out.elst, abort);
    if (!readChildBox(reader, trak, "mdia", out.mdia, abort)) return false;
    out.hasMdhd = readChildBox(reader, out.mdia, "mdhd", out.mdhd, abort);
    if (readChildBox(reader, out.mdia, "hdlr", out.hdlr, abort)) {
        // handler_type follows version, flags and pre_defined.
        const std::vector<std::uint8_t> handler = readBytes(reader, out.hdlr.payloadOffset() + 8, 4);
        // The payload must have 12 bytes, 8 skipped and 4 of type; in a shorter box the bytes read
        // would lie partly or wholly outside it.
        if (handler.size() == 4 && out.hdlr.payloadSize() >= 12)
            for (int i = 0; i < 4; ++i) out.handlerType[i] = handler[i];
    }
    if (!readChildBox(reader, out.mdia, "minf", out.minf, abort)) return false;
    if (!readChildBox(reader, out.minf, "stbl", out.stbl, abort)) return false;
    std::vector<Mp4Box> children;
    if (!walkChildren(reader, out.stbl.payloadOffset(), out.stbl.end(), nullptr, &children, abort)) return false;
    // One walk serves the five tables. Of two boxes for the same table the last is kept, unlike in
    // readChildBox.
    for (const Mp4Box& child : children) {
        if (child.is("stsd")) {
            out.stsd = child;
            out.hasStsd = true;
        } else if (child.is("stts")) {
            out.stts = child;
            out.hasStts = true;
        } else if (child.is("stsc")) {
            out.stsc = child;
            out.hasStsc = true;
        } else if (child.is("stsz")) {
            out.stsz = child;
            out.hasStsz = true;
        } else if (child.is("stco") || child.is("co64")) {
            // Both box types share this field; chunkOffsets64 tells whether the entries are 32 or
            // 64 bits wide.
            out.chunkOffsets = child;
            out.hasChunkOffsets = true;
            out.chunkOffsets64 = child.is("co64");
        }
    }
    return out.hasStsd && out.hasStts && out.hasStsc && out.hasStsz && out.hasChunkOffsets;
}

bool mp4VideoTrackHoldsSamples(const qx::PositionalReader& reader, std::int64_t size, const AbortTest* abort) {
    std::int64_t pos = 0;
    Mp4Box moov;
    bool found = false;
    for (int read = 0; read < kMp4KeptChildBoxes && !found && size - pos >= 8; ++read) {
        if (aborting(abort)) return false;
        Mp4Box box;
        if (!readBoxHeader(reader, pos, size, box)) return false;
        // A box that runs to the end gets the rest of the file as its length, so a last moov
        // written that way can still be walked.
        const std::int64_t length = box.runsToEnd() ? size - pos : box.size;
        if (length > size - pos) return false;
        if (box.is("moov")) {
            moov = box;
            moov.size = length;
            found = true;
        }
        pos += length;
    }
    std::vector<Mp4Box> children;
    if (!found || !walkChildren(reader, moov.payloadOffset(), moov.end(), nullptr, &children, abort)) return false;
    // The entry count after version and flags, and the first entry's sample count.
    const auto counts = [&](const Mp4Box& table, std::size_t length) {
        // Version and flags are skipped, so length 12 returns 8 bytes and length 8 returns 4. A
        // table too short for that gives an empty vector, which fails the size tests below.
        return table.payloadSize() >= static_cast<std::int64_t>(length)
                   ? readBytes(reader, table.payloadOffset() + 4, length - 4)
                   : std::vector<std::uint8_t>{};
    };
    for (const Mp4Box& trak : children) {
        if (!trak.is("trak")) continue;
        Mp4TrackBoxes track;
        // A track that does not parse is passed over, so another video track can still give true.
        if (!parseMp4Track(reader, trak, track, abort)) continue;
        if (std::memcmp(track.handlerType.data(), "vide", 4) != 0) continue;
        const std::vector<std::uint8_t> stts = counts(track.stts, 12);
        const std::vector<std::uint8_t> offsets = counts(track.chunkOffsets, 8);
        // The moov of a fragmented file normally has tables with zero entries, which fail here;
        // its samples are described in moof boxes.
        if (stts.size() == 8 && readBe32(stts.data()) > 0 && readBe32(stts.data() + 4) > 0 && offsets.size() == 4 &&
            readBe32(offsets.data()) > 0)
            return true;
    }
    return false;
}

}  // namespace qxresil

namespace qx {

bool avcConfigRecordValid(const std::uint8_t* data, std::size_t length) {
    if (!data || length < 7 || data[0] != 1) return false;
    int sps = 0, pps = 0;
    const bool whole = walkAvcConfigSets({data, length}, [&](int list, std::span<const std::uint8_t> unit) {
        // The list value doubles as the NAL type expected in it, so a PPS stored in the SPS list
        // is refused.
        if (platform::h264NalType(unit[0]) != list) return false;
        ++(list == kAvcRecordSpsList ? sps : pps);
        return true;
    });
    return whole && sps > 0 && pps > 0;
}

bool hevcConfigRecordValid(const std::uint8_t* data, std::size_t length) {
    if (!data || length < kHevcRecordHeaderBytes || data[0] != 1) return false;
    // No arrays: the parameter sets travel in band. Every reader of a record
    // (sample entries, codec private data) takes that as valid.
    if (data[22] == 0) return true;
    // NAL types 33 and 34 are the H.265 SPS and PPS. A record with arrays must have both, while a
    // missing VPS (32) is accepted.
    bool sawSps = false, sawPps = false;
    const bool whole = walkHevcConfigArrays({data, length}, [&](int type, std::span<const std::uint8_t> unit) {
        if (hevcNalType(unit[0]) != type) return false;
        sawSps |= type == 33;
        sawPps |= type == 34;
        return true;
    });
    return whole && sawSps && sawPps;
}

}  // namespace qx
