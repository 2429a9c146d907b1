/*
 * Writes Matroska bytes in memory and supplies the FLAC frames that go into them. Small helpers
 * nest elements from the inside out, since each size field needs its finished payload;
 * writeMkvFlac joins their results into header, track and clusters, and notes where each block's
 * payload, flags and first frame land, so that a test can damage an exact byte. The frames come
 * either from syntheticFlacFrame, which computes real checksums, or from fixtureFlacFrames, which
 * cuts a FLAC file at its frame borders. Nothing is shared between calls: everything is returned
 * by value.
 */
#include "MkvFlacFile.hpp"

#include "repair/Crc16.hpp"
#include "repair/FlacFrameHeader.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <cstring>
#include <string>

namespace qxtest {

namespace {

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

// A size as the shortest EBML vint.
Bytes vint(std::uint64_t value) {
    // A vint of n bytes carries 7 * n value bits, but all ones means an unknown size, so that
    // value moves up to the next length: 126 is 0xFE, while 127 becomes 0x40 0x7F.
    int n = 1;
    while (n < 8 && value >= (1ULL << (7 * n)) - 1) ++n;
    Bytes out(static_cast<std::size_t>(n));
    for (int i = n - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    out[0] |= static_cast<std::uint8_t>(0x80 >> (n - 1));
    return out;
}

Bytes element(std::initializer_list<std::uint8_t> id, const Bytes& payload) {
    Bytes out(id);
    const Bytes size = vint(payload.size());
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Big-endian without leading zero bytes: 1000000 is stored as 0x0F 0x42 0x40. The last byte is
// written even when it is zero, so the value 0 still has a one-byte payload.
Bytes uintElement(std::initializer_list<std::uint8_t> id, std::uint64_t value) {
    Bytes payload;
    for (int shift = 56; shift >= 0; shift -= 8)
        if (!payload.empty() || (value >> shift) & 0xFF || shift == 0)
            payload.push_back(static_cast<std::uint8_t>(value >> shift));
    return element(id, payload);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The lacing table of a block: the count byte and the sizes of all frames but the last.
Bytes lacingTable(const FlacBlock& block) {
    // A laced block needs at least one frame, because the count is stored minus one. The last
    // frame's size is left out, as a reader takes what remains of the payload. Fixed-size lacing
    // gets the count byte alone, so its frames must be equally long; that is not checked here.
    Bytes out;
    if (block.lacing == Lacing::None) return out;
    out.push_back(static_cast<std::uint8_t>(block.frames.size() - 1));
    const std::size_t laced = block.frames.size() - 1;
    if (block.lacing == Lacing::Xiph) {
        for (std::size_t i = 0; i < laced; ++i) {
            std::size_t s = block.frames[i].size();
            // A size is a run of 255s closed by a byte below 255: 600 gives 0xFF 0xFF 0x5A. An
            // exact multiple still needs its closing byte, so 255 gives 0xFF 0x00.
            for (; s >= 255; s -= 255) out.push_back(0xFF);
            out.push_back(static_cast<std::uint8_t>(s));
        }
    } else if (block.lacing == Lacing::Ebml && laced > 0) {
        const Bytes first = vint(block.frames[0].size());
        out.insert(out.end(), first.begin(), first.end());
        for (std::size_t i = 1; i < laced; ++i) {
            // Signed differences as 2-byte vints (bias 8191).
            const auto diff = static_cast<std::int64_t>(block.frames[i].size()) -
                              static_cast<std::int64_t>(block.frames[i - 1].size());
            // The bias makes the difference non-negative: -2 becomes 8189 (0x1FFD), written 0x5F
            // 0xFD. Neighbouring sizes may differ by at most 8191, or the value no longer fits the
            // 14 bits beside the marker.
            const auto raw = static_cast<std::uint64_t>(diff + 8191);
            put(out, {static_cast<std::uint8_t>(0x40 | (raw >> 8)), static_cast<std::uint8_t>(raw)});
        }
    }
    return out;
}

}  // namespace

// blocksPerCluster must be positive, as the cluster loop advances by it, and sampleRate must not
// be zero. Without blocks no cluster is written and firstCluster stays -1.
MkvFlacFile writeMkvFlac(const Bytes& streamInfo, const std::vector<FlacBlock>& blocks, int blocksPerCluster,
                         int samplesPerFrame, int sampleRate, const std::string& codecId) {
    MkvFlacFile file;
    const Bytes ebml = element({0x1A, 0x45, 0xDF, 0xA3},
                               concat({uintElement({0x42, 0x86}, 1), uintElement({0x42, 0xF7}, 1),
                                       uintElement({0x42, 0xF2}, 4), uintElement({0x42, 0xF3}, 8),
                                       element({0x42, 0x82}, Bytes{'m', 'a', 't', 'r', 'o', 's', 'k', 'a'}),
                                       uintElement({0x42, 0x87}, 4), uintElement({0x42, 0x85}, 2)}));
    // This scale of 1,000,000 nanoseconds makes one timestamp unit a millisecond, the unit of
    // clusterMs and relative below.
    const Bytes info = element({0x15, 0x49, 0xA9, 0x66}, concat({uintElement({0x2A, 0xD7, 0xB1}, 1000000)}));
    // The native FLAC marker and a metadata block header (last block, type 0, 34 bytes), so
    // streamInfo has to be exactly 34 bytes long.
    Bytes privateData = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    privateData.insert(privateData.end(), streamInfo.begin(), streamInfo.end());
    double rate = sampleRate;
    std::uint64_t rateBits = 0;
    std::memcpy(&rateBits, &rate, sizeof rate);
    Bytes rateBytes(8);
    for (int i = 0; i < 8; ++i) rateBytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rateBits >> (56 - 8 * i));
    const bool flac = codecId == "A_FLAC";
    // Bits 3 to 1 of STREAMINFO byte 12 hold the channel count minus one. A streamInfo too short
    // to have that byte counts as mono.
    const int channels = !flac ? 2 : streamInfo.size() >= 13 ? ((streamInfo[12] >> 1) & 7) + 1 : 1;
    const Bytes audio = element({0xE1}, concat({element({0xB5}, rateBytes), uintElement({0x9F}, channels)}));
    const Bytes entry = element({0xAE}, concat({uintElement({0xD7}, 1), uintElement({0x73, 0xC5}, 1),
                                                uintElement({0x83}, 2), element({0x86}, Bytes(codecId.begin(), codecId.end())),
                                                flac ? element({0x63, 0xA2}, privateData) : Bytes{}, audio}));
    const Bytes tracks = element({0x16, 0x54, 0xAE, 0x6B}, entry);

    file.bytes = ebml;
    put(file.bytes, {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // Segment, size unknown
    file.bytes.insert(file.bytes.end(), info.begin(), info.end());
    file.bytes.insert(file.bytes.end(), tracks.begin(), tracks.end());

    // Counts frames, not blocks, across all clusters, so a block's time is that of its first frame
    // whatever its lacing.
    std::int64_t frameIndex = 0;
    for (std::size_t b = 0; b < blocks.size(); b += static_cast<std::size_t>(blocksPerCluster)) {
        const std::int64_t clusterMs = frameIndex * samplesPerFrame * 1000 / sampleRate;
        Bytes body = uintElement({0xE7}, static_cast<std::uint64_t>(clusterMs));
        std::vector<std::size_t> payloadAt, flagsAt, framesAt;  // within body
        for (std::size_t i = b; i < blocks.size() && i < b + static_cast<std::size_t>(blocksPerCluster); ++i) {
            const FlacBlock& block = blocks[i];
            // Relative to the cluster and stored in 16 signed bits, so a cluster must not reach
            // past 32767 ms. With four frames of 4608 samples per block at 48 kHz, the second
            // block of a cluster starting at 0 gets 384.
            const auto relative = static_cast<std::int16_t>(frameIndex * samplesPerFrame * 1000 / sampleRate - clusterMs);
            Bytes payload = {0x81, static_cast<std::uint8_t>(relative >> 8), static_cast<std::uint8_t>(relative),
                             static_cast<std::uint8_t>(0x80 | (static_cast<unsigned>(block.lacing) << 1))};
            const Bytes table = lacingTable(block);
            payload.insert(payload.end(), table.begin(), table.end());
            const std::size_t framesStart = payload.size();
            for (const Bytes& frame : block.frames) payload.insert(payload.end(), frame.begin(), frame.end());
            const Bytes size = vint(payload.size());
            // Taken before the block is appended: the payload follows the one-byte ID and the size
            // field. The flags lie 3 bytes further on, after the track number and the two
            // timestamp bytes.
            const std::size_t at = body.size() + 1 + size.size();
            payloadAt.push_back(at);
            flagsAt.push_back(at + 3);
            framesAt.push_back(at + framesStart);
            body.push_back(0xA3);
            body.insert(body.end(), size.begin(), size.end());
            body.insert(body.end(), payload.begin(), payload.end());
            frameIndex += static_cast<std::int64_t>(block.frames.size());
        }
        const auto clusterAt = static_cast<std::int64_t>(file.bytes.size());
        if (file.firstCluster < 0) file.firstCluster = clusterAt;
        file.clusters.push_back(clusterAt);
        const Bytes cluster = element({0x1F, 0x43, 0xB6, 0x75}, body);
        // The length of the cluster's own size field is known only once the body is complete, so
        // the offsets are kept relative to the body and moved to file positions here.
        const auto bodyAt = clusterAt + static_cast<std::int64_t>(cluster.size() - body.size());
        for (std::size_t k = 0; k < payloadAt.size(); ++k) {
            file.payloads.push_back(bodyAt + static_cast<std::int64_t>(payloadAt[k]));
            file.flags.push_back(bodyAt + static_cast<std::int64_t>(flagsAt[k]));
            file.frames.push_back(bodyAt + static_cast<std::int64_t>(framesAt[k]));
        }
        file.bytes.insert(file.bytes.end(), cluster.begin(), cluster.end());
    }
    return file;
}

// With a number below 128 and 16 samples the frame is 26 bytes: 4 fixed, 1 number, 1 block size, 1
// CRC-8, 1 subframe header, 16 samples and 2 CRC-16.
Bytes syntheticFlacFrame(std::uint64_t number, bool variable, int blockSize, std::uint8_t seed) {
    // Block size from an 8-bit field (code 6) or a 16-bit one (code 7), 48 kHz
    // (code 10), mono, 8-bit samples.
    const bool wide = blockSize > 256;
    Bytes f = {0xFF, static_cast<std::uint8_t>(variable ? 0xF9 : 0xF8), static_cast<std::uint8_t>(wide ? 0x7A : 0x6A),
               0x02};
    if (number < 0x80) {
        f.push_back(static_cast<std::uint8_t>(number));
    } else {
        // The number is coded like UTF-8, extended to 7 bytes: n bytes hold 5 * n + 1 bits, so it
        // must stay below 2^36. 200 needs two bytes, 0xC3 0x88.
        int n = 2;
        while (n < 7 && number >= (1ULL << (5 * n + 1))) ++n;
        f.push_back(static_cast<std::uint8_t>((0xFF00 >> n) | (number >> (6 * (n - 1)))));
        for (int i = n - 2; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(0x80 | ((number >> (6 * i)) & 0x3F)));
    }
    if (wide) f.push_back(static_cast<std::uint8_t>((blockSize - 1) >> 8));
    f.push_back(static_cast<std::uint8_t>(blockSize - 1));
    // Covers every header byte before it, so it has to follow the number and the block size.
    f.push_back(qx::flacCrc8(f.data(), f.size()));
    f.push_back(0x02);  // a verbatim subframe
    for (int i = 0; i < blockSize; ++i) f.push_back(static_cast<std::uint8_t>(seed + 7 * i));
    // Taken over the whole frame, CRC-8 included, and stored high byte first, which makes the CRC
    // of the complete frame zero.
    const std::uint16_t crc = qx::crc16Msb8005(f.data(), f.size());
    put(f, {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    return f;
}

Bytes syntheticStreamInfo(int blockSize) {
    Bytes s(34, 0);
    s[0] = static_cast<std::uint8_t>(blockSize >> 8);
    s[1] = static_cast<std::uint8_t>(blockSize);
    s[2] = s[0];
    s[3] = s[1];
    // 48000 Hz (20 bits), 1 channel (0), 8 bits (7): 0x0BB80 | 0 | 00111
    s[10] = 0x0B;
    s[11] = 0xB8;
    s[12] = 0x00;
    s[13] = 0x70;
    return s;
}

// Returns empty results when the file is too short or lacks the FLAC marker, so callers should
// check the frame count.
FlacFrames fixtureFlacFrames() {
    FlacFrames out;
    const Bytes d = brimlo::testing::readFile(brimlo::testing::fixturePath("flac.flac"));
    if (d.size() < 8 || std::memcmp(d.data(), "fLaC", 4) != 0) return out;
    std::size_t p = 4;
    // Walks the metadata blocks, each a flag and type byte plus a 24-bit length, until the one
    // flagged last; p then stands at the first audio frame.
    for (bool last = false; !last && p + 4 <= d.size();) {
        last = d[p] & 0x80;
        const std::size_t length = (d[p + 1] << 16) | (d[p + 2] << 8) | d[p + 3];
        if ((d[p] & 0x7F) == 0 && p + 4 + 34 <= d.size()) out.streamInfo.assign(d.begin() + p + 4, d.begin() + p + 38);
        p += 4 + length;
    }
    // Each frame ends where the next valid header closes its CRC-16.
    std::size_t start = p;
    // Audio bytes can look like a header by chance, so a cut also needs the CRC-16 of everything
    // since start to hold. If it fails, start stays and the search goes on.
    for (std::size_t q = p + 1; q + 6 < d.size(); ++q)
        if (qx::parseFlacFrameHeader(d.data() + q, d.size() - q, nullptr) &&
            qx::flacFrameCrcValid(d.data() + start, q - start)) {
            out.frames.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(start), d.begin() + static_cast<std::ptrdiff_t>(q));
            start = q;
        }
    // No header follows the last frame, so the rest of the file is taken as that frame without a
    // CRC check.
    if (start < d.size()) out.frames.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(start), d.end());
    return out;
}

}  // namespace qxtest
