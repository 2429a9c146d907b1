/*
 * Builds a movie box for one video track as nested byte vectors. writeSyntheticMoov turns the
 * frame list into sample tables, then wraps them outward through stbl, minf, mdia and trak to
 * moov, since a box starts with its own length and so needs its finished payload first. The
 * helpers in the unnamed namespace return bare payloads, except dataInformation, which returns a
 * whole dref box; makeBox adds length and type. No state is kept between calls.
 */
#include "repair/SyntheticMoov.hpp"

#include "io/Mp4BoxParser.hpp"

#include <algorithm>

namespace qxresil {

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendZeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Version and flags of a full box.
void appendFullBoxHeader(Bytes& out, std::uint8_t version, std::uint32_t flags) {
    // The flags take 24 bits, so higher bits are dropped: version 0 with flags 0x00000F gives 00
    // 00 00 0F.
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(flags >> 16));
    out.push_back(static_cast<std::uint8_t>(flags >> 8));
    out.push_back(static_cast<std::uint8_t>(flags));
}

void appendUnityMatrix(Bytes& out) {
    // The last column of the matrix is 2.30 fixed point and the others 16.16, hence two different
    // encodings of 1.0.
    static constexpr std::uint32_t unity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (std::uint32_t v : unity) appendBe32(out, v);
}

Bytes movieHeader(std::uint32_t timescale, std::uint32_t duration) {
    Bytes p;
    appendFullBoxHeader(p, 0, 0);
    appendBe32(p, 0);  // creation_time
    appendBe32(p, 0);  // modification_time
    appendBe32(p, timescale);
    appendBe32(p, duration);
    appendBe32(p, 0x00010000);  // rate 1.0
    appendBe16(p, 0x0100);      // volume 1.0
    appendZeros(p, 2 + 8);      // reserved
    appendUnityMatrix(p);
    appendZeros(p, 6 * 4);  // pre_defined
    appendBe32(p, 2);       // next_track_ID
    return p;
}

Bytes trackHeader(std::uint32_t duration, std::int32_t width, std::int32_t height) {
    Bytes p;
    appendFullBoxHeader(p, 0, 0x00000F);
    appendBe32(p, 0);  // creation_time
    appendBe32(p, 0);  // modification_time
    appendBe32(p, 1);  // track_ID
    appendBe32(p, 0);  // reserved
    appendBe32(p, duration);
    appendZeros(p, 8);      // reserved
    appendBe16(p, 0);       // layer
    appendBe16(p, 0);       // alternate_group
    appendBe16(p, 0);       // volume
    appendBe16(p, 0);       // reserved
    appendUnityMatrix(p);
    // 16.16 fixed point: the low 16 bits of the integer part.
    appendBe16(p, static_cast<std::uint32_t>(width) & 0xFFFF);
    // The fraction half stays zero: a width of 1920 becomes 07 80 00 00.
    appendBe16(p, 0);
    appendBe16(p, static_cast<std::uint32_t>(height) & 0xFFFF);
    appendBe16(p, 0);
    return p;
}

Bytes mediaHeader(std::uint32_t timescale, std::uint32_t duration) {
    Bytes p;
    appendFullBoxHeader(p, 0, 0);
    appendBe32(p, 0);
    appendBe32(p, 0);
    appendBe32(p, timescale);
    appendBe32(p, duration);
    // Three 5-bit letters, each less 0x60: u = 21, n = 14, d = 4, so 21 * 1024 + 14 * 32 + 4 =
    // 0x55C4.
    appendBe16(p, 0x55C4);  // language "und"
    appendBe16(p, 0);
    return p;
}

Bytes handler() {
    Bytes p;
    appendFullBoxHeader(p, 0, 0);
    appendBe32(p, 0);  // pre_defined
    p.insert(p.end(), {'v', 'i', 'd', 'e'});
    appendZeros(p, 12);  // reserved
    p.push_back(0);      // empty name
    return p;
}

Bytes videoMediaHeader() {
    Bytes p;
    appendFullBoxHeader(p, 0, 1);
    appendBe16(p, 0);    // graphicsmode
    appendZeros(p, 6);   // opcolor
    return p;
}

Bytes dataInformation() {
    Bytes url;
    appendFullBoxHeader(url, 0, 1);  // the media is in this file
    Bytes dref;
    appendFullBoxHeader(dref, 0, 0);
    appendBe32(dref, 1);
    append(dref, makeBox("url ", url));
    return makeBox("dref", dref);
}

Bytes sampleDescription(const CarvedVideoTrack& track) {
    Bytes entry;
    appendZeros(entry, 6);  // reserved
    // Counted from 1, so this names the single url entry that dataInformation writes.
    appendBe16(entry, 1);   // data_reference_index
    appendZeros(entry, 16);  // pre_defined, reserved, pre_defined
    appendBe16(entry, static_cast<std::uint32_t>(track.width) & 0xFFFF);
    appendBe16(entry, static_cast<std::uint32_t>(track.height) & 0xFFFF);
    appendBe32(entry, 0x00480000);  // 72 dpi
    appendBe32(entry, 0x00480000);
    appendBe32(entry, 0);       // reserved
    appendBe16(entry, 1);       // frame_count
    appendZeros(entry, 32);     // compressorname
    appendBe16(entry, 0x0018);  // depth
    appendBe16(entry, 0xFFFF);  // pre_defined -1
    append(entry, track.configBox);

    Bytes entryBox;
    // The fixed fields take 78 bytes, so an entry without a configuration box is 86 bytes long
    // with its header.
    appendBe32(entryBox, static_cast<std::uint32_t>(entry.size() + 8));
    entryBox.insert(entryBox.end(), track.sampleEntryType, track.sampleEntryType + 4);
    append(entryBox, entry);

    Bytes stsd;
    appendFullBoxHeader(stsd, 0, 0);
    appendBe32(stsd, 1);
    append(stsd, entryBox);
    return stsd;
}

}  // namespace

// The array reference admits a four-letter literal with its terminator, which is not copied. A
// 16-byte stts payload gives a box of length 24.
std::vector<std::uint8_t> makeBox(const char (&type)[5], const std::vector<std::uint8_t>& payload) {
    Bytes box;
    box.reserve(payload.size() + 8);
    appendBe32(box, static_cast<std::uint32_t>(payload.size() + 8));
    box.insert(box.end(), type, type + 4);
    append(box, payload);
    return box;
}

void writeSyntheticMoov(std::vector<std::uint8_t>& out, const CarvedVideoTrack& track) {
    out.clear();
    const auto count = static_cast<std::uint32_t>(track.frames.size());
    if (!track.compositionOffsets.empty() && track.compositionOffsets.size() != track.frames.size()) return;
    const std::uint32_t timescale = track.frameRateNum;
    const std::uint32_t delta = track.frameRateDen;
    // Multiplied in 64 bits because long tracks overflow 32: 4,300,000 frames of 1001 ticks make
    // 4,304,300,000. The version 0 headers hold 32 bits, so the duration is clamped there, while
    // stts keeps the exact frame duration.
    const std::uint64_t wholeDuration = std::uint64_t{count} * delta;
    const auto duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(wholeDuration, 0xFFFFFFFFu));

    Bytes stts;
    appendFullBoxHeader(stts, 0, 0);
    appendBe32(stts, 1);
    // One run covers the whole track: at 30000/1001, 300 frames of 1001 ticks last 300300 ticks,
    // or 10.01 seconds.
    appendBe32(stts, count);
    appendBe32(stts, delta);

    Bytes stsc;
    appendFullBoxHeader(stsc, 0, 0);
    appendBe32(stsc, 1);
    // A single entry applies from chunk 1 to the last chunk. With one sample per chunk, each co64
    // offset locates its frame directly, so other bytes may lie between frames.
    appendBe32(stsc, 1);  // first_chunk
    appendBe32(stsc, 1);  // samples_per_chunk
    appendBe32(stsc, 1);  // sample_description_index

    Bytes stsz, co64;
    stsz.reserve(12 + std::size_t{count} * 4);
    co64.reserve(8 + std::size_t{count} * 8);
    appendFullBoxHeader(stsz, 0, 0);
    appendBe32(stsz, 0);  // sizes follow
    appendBe32(stsz, count);
    appendFullBoxHeader(co64, 0, 0);
    appendBe32(co64, count);
    // Both tables are filled in one pass, because a reader pairs size n with chunk offset n.
    for (const CarvedFrame& f : track.frames) {
        appendBe32(stsz, f.size);
        appendBe64(co64, static_cast<std::uint64_t>(f.offset));
    }

    Bytes stbl = makeBox("stsd", sampleDescription(track));
    append(stbl, makeBox("stts", stts));
    if (!track.compositionOffsets.empty()) {
        // Runs of equal offsets, in frame order; version 1: signed offsets.
        std::vector<std::pair<std::uint32_t, std::int32_t>> runs;
        // Offsets 2002, 2002, 0 become the runs (2, 2002) and (1, 0). In the worst case no
        // neighbours match and there is a run per frame.
        for (std::int32_t offset : track.compositionOffsets) {
            if (!runs.empty() && runs.back().second == offset) ++runs.back().first;
            else runs.emplace_back(1, offset);
        }
        Bytes ctts;
        appendFullBoxHeader(ctts, 1, 0);
        appendBe32(ctts, static_cast<std::uint32_t>(runs.size()));
        for (const auto& [n, offset] : runs) {
            appendBe32(ctts, n);
            // A negative offset is stored in two's complement: -1001 becomes 0xFFFFFC17.
            appendBe32(ctts, static_cast<std::uint32_t>(offset));
        }
        append(stbl, makeBox("ctts", ctts));
    }
    // Without an stss box a reader takes every sample as a sync sample, so the box is left out
    // when no list is given or when it already names as many frames as there are.
    if (!track.syncFrames.empty() && track.syncFrames.size() < count) {
        Bytes stss;
        appendFullBoxHeader(stss, 0, 0);
        appendBe32(stss, static_cast<std::uint32_t>(track.syncFrames.size()));
        // stss counts samples from 1, while syncFrames holds indices from 0.
        for (std::uint32_t index : track.syncFrames) appendBe32(stss, index + 1);
        append(stbl, makeBox("stss", stss));
    }
    append(stbl, makeBox("stsc", stsc));
    append(stbl, makeBox("stsz", stsz));
    append(stbl, makeBox("co64", co64));

    Bytes minf = makeBox("vmhd", videoMediaHeader());
    append(minf, makeBox("dinf", dataInformation()));
    append(minf, makeBox("stbl", stbl));

    Bytes mdia = makeBox("mdhd", mediaHeader(timescale, duration));
    append(mdia, makeBox("hdlr", handler()));
    append(mdia, makeBox("minf", minf));

    // A track header's duration is in movie ticks and a media header's in media ticks. The same
    // value fits both only because mvhd and mdhd are given the same timescale.
    Bytes trak = makeBox("tkhd", trackHeader(duration, track.width, track.height));
    append(trak, makeBox("mdia", mdia));

    Bytes moov = makeBox("mvhd", movieHeader(timescale, duration));
    append(moov, makeBox("trak", trak));
    out = makeBox("moov", moov);
}

}  // namespace qxresil
