/*
 * Takes the samples out of a real MP4 and writes them into a new one whose tables a test can then
 * damage at known places. samplesOf yields the sample bytes and the stsd box; writeMp4 groups them
 * into the chunks of a layout and returns an Mp4File, which holds the written bytes as segments
 * together with the positions of its table entries. put32 changes those segments in place, while
 * flat and reader present them as one file. Damage has to be done before flat is called, since
 * that returns a copy.
 */
#include "Mp4TableWriter.hpp"

#include "io/Mp4BoxParser.hpp"
#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qxtest {

namespace {

void be16(Bytes& b, std::uint16_t v) { platform::appendBe16(b, v); }

void fourcc(Bytes& b, const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}

// The size field counts its own 8 header bytes: a 4-byte payload makes a box of 12.
Bytes box(const char* type, const Bytes& payload) {
    Bytes b;
    qxresil::appendBe32(b, static_cast<std::uint32_t>(payload.size() + 8));
    fourcc(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// The identity transform as movie and track headers store it: 1.0 is 0x10000 in 16.16 form, but
// 0x40000000 in the last place, which is 2.30.
Bytes matrix() {
    Bytes b;
    for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) qxresil::appendBe32(b, v);
    return b;
}

std::uint32_t be32At(const Bytes& b, std::size_t at) { return qxresil::readBe32(b.data() + at); }

}  // namespace

// Reads the first trak only and follows its tables as they stand, so it expects an intact file
// whose stsz lists a size for each sample. A missing moov or trak, a trak that does not parse and
// 64-bit chunk offsets all throw.
Mp4Samples samplesOf(const Bytes& file) {
    const std::function<std::int64_t(std::int64_t, std::uint8_t*, std::uint64_t)> reader =
        [&file](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= file.size()) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(length, file.size() - static_cast<std::uint64_t>(offset));
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<std::int64_t>(n);
    };
    std::vector<qxresil::Mp4Box> top, children;
    qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(file.size()), nullptr, &top, nullptr);
    const auto moov = std::find_if(top.begin(), top.end(), [](const auto& b) { return b.is("moov"); });
    if (moov == top.end()) throw std::runtime_error("no moov");
    qxresil::listChildBoxes(reader, moov->payloadOffset(), moov->end(), nullptr, &children, nullptr);
    const auto trak = std::find_if(children.begin(), children.end(), [](const auto& b) { return b.is("trak"); });
    qxresil::Mp4TrackBoxes t;
    // The end check comes first because the parse dereferences trak. 64-bit offsets are refused
    // because the loop below steps through 4-byte entries.
    if (trak == children.end() || !qxresil::parseMp4Track(reader, *trak, t, nullptr) || t.chunkOffsets64)
        throw std::runtime_error("no stco track");
    Mp4Samples out;
    // Kept as a whole box, header included: writeMp4 copies it unchanged and finds the picture
    // size by its distance from the box start.
    out.stsd.assign(file.begin() + t.stsd.offset, file.begin() + t.stsd.end());
    const auto stsz = static_cast<std::size_t>(t.stsz.payloadOffset());
    const std::uint32_t count = be32At(file, stsz + 8);
    const auto stco = static_cast<std::size_t>(t.chunkOffsets.payloadOffset());
    const std::uint32_t chunks = be32At(file, stco + 4);
    const auto stsc = static_cast<std::size_t>(t.stsc.payloadOffset());
    const std::uint32_t entries = be32At(file, stsc + 4);
    std::uint32_t sample = 0;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        std::uint32_t perChunk = 0;
        // An entry names the first chunk it applies to, counted from 1, and holds until the next
        // entry. The last one not beyond c + 1 wins, which relies on ascending order: with (1, 12)
        // and (3, 8), c = 1 gives 12 and c = 2 gives 8.
        for (std::uint32_t e = 0; e < entries; ++e)
            if (be32At(file, stsc + 8 + 12 * e) <= c + 1) perChunk = be32At(file, stsc + 12 + 12 * e);
        std::size_t at = be32At(file, stco + 8 + 4 * c);
        for (std::uint32_t i = 0; i < perChunk && sample < count; ++i, ++sample) {
            const std::uint32_t size = be32At(file, stsz + 12 + 4 * sample);
            out.samples.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                     file.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
        }
    }
    return out;
}

Mp4File writeMp4(const Mp4Samples& s, const Mp4Layout& layout) {
    std::uint32_t n = 0;
    for (std::uint32_t c : layout.chunks) n += c;
    if (n > s.samples.size()) throw std::runtime_error("too few samples");
    std::vector<std::array<std::uint32_t, 3>> stscEntries = layout.stsc;
    if (stscEntries.empty()) {
        // A new entry starts only where the count changes: chunks of 12, 12 and 8 give (1, 12, 1)
        // and (3, 8, 1). A table given in the layout is written as it is, even when it contradicts
        // the chunks.
        for (std::size_t c = 0; c < layout.chunks.size(); ++c)
            if (stscEntries.empty() || stscEntries.back()[1] != layout.chunks[c])
                stscEntries.push_back({static_cast<std::uint32_t>(c + 1), layout.chunks[c], 1});
    }
    // Entries beyond the declared ones are written as zeros and left out of the count, so a longer
    // table can later be put in the same box without moving what follows.
    const std::uint32_t room = std::max<std::uint32_t>(layout.stscRoom, static_cast<std::uint32_t>(stscEntries.size()));

    const Bytes ftyp = box("ftyp", concat({Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0}, Bytes{'i', 's', 'o', 'm', 'a', 'v', 'c', '1'}}));
    // Before the width come the box header (8), version, flags and entry count (8), the sample
    // entry's header (8), the fields shared by all sample entries (8) and 16 bytes of video
    // fields: 48 in all.
    const std::uint16_t width = static_cast<std::uint16_t>((s.stsd[48] << 8) | s.stsd[49]);
    const std::uint16_t height = static_cast<std::uint16_t>((s.stsd[50] << 8) | s.stsd[51]);

    // The movie box has the same size whatever its offsets: build it once to
    // place the media, then again with them.
    auto moovWith = [&](const std::vector<std::int64_t>& offsets, std::int64_t& stszAt, std::int64_t& offsetsAt,
                        std::int64_t& stscAt) {
        Bytes mvhd = zeros(12);
        qxresil::appendBe32(mvhd, 1000);
        // Movie time is in milliseconds and media time in 25ths of a second with one tick per
        // sample, so 32 samples last 1280 here and 32 in mdhd.
        qxresil::appendBe32(mvhd, n * 40);
        qxresil::appendBe32(mvhd, 0x10000);
        be16(mvhd, 0x100);
        mvhd.resize(mvhd.size() + 10, 0);
        const Bytes m = matrix();
        mvhd.insert(mvhd.end(), m.begin(), m.end());
        mvhd.resize(mvhd.size() + 24, 0);
        qxresil::appendBe32(mvhd, 2);
        Bytes tkhd{0, 0, 0, 3};
        tkhd.resize(12, 0);
        qxresil::appendBe32(tkhd, 1);  // track_ID
        qxresil::appendBe32(tkhd, 0);
        qxresil::appendBe32(tkhd, n * 40);
        tkhd.resize(tkhd.size() + 16, 0);  // reserved, layer, alternate group, volume, reserved
        tkhd.insert(tkhd.end(), m.begin(), m.end());
        qxresil::appendBe32(tkhd, std::uint32_t{width} << 16);
        qxresil::appendBe32(tkhd, std::uint32_t{height} << 16);
        Bytes mdhd = zeros(12);
        qxresil::appendBe32(mdhd, 25);
        qxresil::appendBe32(mdhd, n);
        be16(mdhd, 0x55C4);
        be16(mdhd, 0);
        Bytes hdlr = zeros(8);
        fourcc(hdlr, "vide");
        hdlr.resize(hdlr.size() + 13, 0);
        const Bytes vmhd{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
        Bytes dref{0, 0, 0, 0, 0, 0, 0, 1};
        const Bytes url = box("url ", Bytes{0, 0, 0, 1});
        dref.insert(dref.end(), url.begin(), url.end());
        Bytes stts = zeros(4);
        qxresil::appendBe32(stts, 1);
        qxresil::appendBe32(stts, n);
        qxresil::appendBe32(stts, 1);
        Bytes stsc = zeros(4);
        qxresil::appendBe32(stsc, static_cast<std::uint32_t>(stscEntries.size()));
        for (std::uint32_t i = 0; i < room; ++i)
            for (std::uint32_t v : i < stscEntries.size() ? stscEntries[i] : std::array<std::uint32_t, 3>{0, 0, 0})
                qxresil::appendBe32(stsc, v);
        // The second of these words is the common sample size; zero says that each sample has its
        // own entry.
        Bytes stsz = zeros(8);
        qxresil::appendBe32(stsz, n);
        for (std::uint32_t i = 0; i < n; ++i) qxresil::appendBe32(stsz, static_cast<std::uint32_t>(s.samples[i].size()));
        Bytes co = zeros(4);
        qxresil::appendBe32(co, static_cast<std::uint32_t>(layout.chunks.size()));
        for (std::int64_t o : offsets) {
            // A 32-bit entry keeps only the low half of the offset: 4 GiB + 2 is stored as 2.
            if (layout.co64)
                qxresil::appendBe64(co, static_cast<std::uint64_t>(o));
            else
                qxresil::appendBe32(co, static_cast<std::uint32_t>(o));
        }
        const Bytes stblHead = concat({s.stsd, box("stts", stts)});
        // The position sums below depend on this order of stsc, stsz and chunk offsets.
        const Bytes stbl = box("stbl", concat({stblHead, box("stsc", stsc), box("stsz", stsz),
                                               box(layout.co64 ? "co64" : "stco", co)}));
        const Bytes minfHead = concat({box("vmhd", vmhd), box("dinf", box("dref", dref))});
        const Bytes mdiaHead = concat({box("mdhd", mdhd), box("hdlr", hdlr)});
        const Bytes trakHead = box("tkhd", tkhd);
        const Bytes moovHead = box("mvhd", mvhd);
        // Offsets of the tables: moov, trak, mdia, minf and stbl headers are 8 bytes each.
        const std::int64_t stblAt = static_cast<std::int64_t>(ftyp.size() + 8 + moovHead.size() + 8 + trakHead.size() +
                                                             8 + mdiaHead.size() + 8 + minfHead.size());
        stscAt = stblAt + 8 + static_cast<std::int64_t>(stblHead.size()) + 8;
        // Passes the stsc payload, the stsz header (8) and its version, flags, common size and
        // count (12) to reach the first size entry.
        stszAt = stscAt + static_cast<std::int64_t>(stsc.size()) + 8 + 12;
        // Steps back to the start of the stsz payload and over it, then past the next box's header
        // (8) and its version, flags and count (8).
        offsetsAt = stszAt - 12 + static_cast<std::int64_t>(stsz.size()) + 8 + 8;
        return box("moov", concat({moovHead, box("trak", concat({trakHead, box("mdia", concat({mdiaHead,
                                                                   box("minf", concat({minfHead, stbl}))}))}))}));
    };

    Mp4File f;
    std::vector<std::int64_t> offsets(layout.chunks.size(), 0);
    const Bytes draft = moovWith(offsets, f.stszEntries, f.offsetEntries, f.stscPayload);
    const auto head = static_cast<std::int64_t>(ftyp.size() + draft.size());
    const bool far = layout.mediaAt >= 0;
    // A negative mediaAt in the layout puts the media right behind the movie box, after an 8-byte
    // mdat header.
    const std::int64_t mediaAt = far ? layout.mediaAt : head + 8;
    std::int64_t at = mediaAt;
    std::size_t sample = 0;
    Bytes media;
    for (std::size_t c = 0; c < layout.chunks.size(); ++c) {
        // An empty chunk gets the same offset as the chunk after it, since at does not move.
        offsets[c] = at;
        for (std::uint32_t i = 0; i < layout.chunks[c]; ++i, ++sample) {
            media.insert(media.end(), s.samples[sample].begin(), s.samples[sample].end());
            at += static_cast<std::int64_t>(s.samples[sample].size());
        }
    }
    f.chunkOffsets = offsets;
    const Bytes moov = moovWith(offsets, f.stszEntries, f.offsetEntries, f.stscPayload);
    f.size = at;
    if (!far) {
        Bytes mdatHead;
        qxresil::appendBe32(mdatHead, static_cast<std::uint32_t>(media.size() + 8));
        fourcc(mdatHead, "mdat");
        f.segments.push_back({0, concat({ftyp, moov, mdatHead, media})});
        return f;
    }
    // free (64-bit size) up to a 64-bit mdat header just before the media.
    const std::int64_t mdatAt = mediaAt - 16;
    // A size word of 1 says that the real size follows the type in 64 bits, which makes each
    // header 16 bytes. Only the header of the free box is stored; its body is the gap between the
    // two segments. mediaAt must lie at least 32 bytes past head to fit both headers.
    Bytes freeHead{0, 0, 0, 1};
    fourcc(freeHead, "free");
    qxresil::appendBe64(freeHead, static_cast<std::uint64_t>(mdatAt - head));
    Bytes mdatHead{0, 0, 0, 1};
    fourcc(mdatHead, "mdat");
    qxresil::appendBe64(mdatHead, static_cast<std::uint64_t>(media.size() + 16));
    f.segments.push_back({0, concat({ftyp, moov, freeHead})});
    f.segments.push_back({mdatAt, concat({mdatHead, media})});
    return f;
}

// Allocates the full size and leaves gaps as zeros, so media placed past 4 GiB costs that much
// memory; reader() does not.
Bytes Mp4File::flat() const {
    Bytes b(static_cast<std::size_t>(size), 0);
    for (const Segment& s : segments) std::copy(s.bytes.begin(), s.bytes.end(), b.begin() + s.offset);
    return b;
}

// The returned function keeps a pointer to this object, which must stay alive and in place while
// it is used. A later put32 therefore shows in its reads.
qx::PositionalReader Mp4File::reader() const {
    return [this](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (offset < 0) return -22;
        if (offset >= size) return 0;
        const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(length, static_cast<std::uint64_t>(size - offset)));
        // Zeros go in first and the overlapping part of each segment over them, so bytes in a gap
        // read as 0.
        std::memset(buffer, 0, static_cast<std::size_t>(n));
        for (const Segment& s : segments) {
            const std::int64_t from = std::max(offset, s.offset);
            const std::int64_t to = std::min(offset + n, s.offset + static_cast<std::int64_t>(s.bytes.size()));
            if (from < to)
                std::memcpy(buffer + (from - offset), s.bytes.data() + (from - s.offset), static_cast<std::size_t>(to - from));
        }
        return n;
    };
}

// Writes into the first segment that holds all four bytes. An edit in a gap, past the end or
// across a segment's edge throws, so a test cannot go on without its damage.
void Mp4File::put32(std::int64_t offset, std::uint32_t value) {
    for (Segment& s : segments) {
        if (offset < s.offset || offset + 4 > s.offset + static_cast<std::int64_t>(s.bytes.size())) continue;
        Bytes be;
        qxresil::appendBe32(be, value);
        std::copy(be.begin(), be.end(), s.bytes.begin() + (offset - s.offset));
        return;
    }
    throw std::runtime_error("edit outside the written bytes");
}

}  // namespace qxtest
