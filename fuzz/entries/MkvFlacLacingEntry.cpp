// The Matroska FLAC lacing repair: the input's first byte chooses the open-
// or read-time limits and the state the block check starts from; the rest is
// the file, planned from its first Cluster (0 when the head names none) for
// its FLAC tracks (track 1 when it names none), and also taken as one block
// payload whose single-bit fix is sought. Every patch is one byte flipping
// one bit, in walk order inside the file; the trial leaves the payload as it
// was given.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/MkvParsers.hpp"
#include "repair/MkvFlacLacing.hpp"

#include <algorithm>
#include <bit>
#include <vector>

namespace brimlo::fuzz {

void mkvFlacLacing(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const std::uint8_t* bytes = cursor.rest();
    const std::size_t length = cursor.restSize();
    const auto end = static_cast<std::int64_t>(length);
    const qx::PositionalReader reader = bufferReader(bytes, length);

    std::int64_t firstCluster = -1;
    std::vector<std::int32_t> tracks;
    for (const qxresil::MkvTrackRecord& track : qx::readMkvTracks(reader, end, nullptr, &firstCluster))
        if (track.codecId == "A_FLAC" && track.number > 0 && track.number < 1000) tracks.push_back(static_cast<std::int32_t>(track.number));
    if (tracks.empty()) tracks.push_back(1);
    const bool readTime = flags & 1;
    qxresil::FlacLacingStats stats;
    const qxresil::RecoveryPlan plan = qxresil::planMkvFlacLacing(
        reader, end, std::max<std::int64_t>(firstCluster, 0), readTime ? qxresil::kMkvFlacReadSpan : qxresil::kMkvFlacOpenSpan,
        tracks, readTime ? qxresil::kMkvFlacReadBlocks : qxresil::kMkvFlacOpenBlocks, nullptr, stats);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    BRIMLO_FUZZ_CHECK(stats.passedBlocks + stats.undecidedBlocks + static_cast<std::int32_t>(plan.patches.size()) ==
                      stats.checkedBlocks);
    std::int64_t previous = -1;
    for (const qxresil::Patch& patch : plan.patches) {
        BRIMLO_FUZZ_CHECK(patch.length() == 1 && patch.offset > previous && patch.offset < end);
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(patch.bytes[0] ^ bytes[patch.offset])) == 1);
        previous = patch.offset;
    }

    // The rest as one block payload, its flags byte after a track field of
    // one to four bytes.
    const std::size_t flagsIndex = 3 + ((flags >> 1) & 3);
    std::vector<std::uint8_t> payload(bytes, bytes + length);
    qxresil::FlacStreamState known;
    known.blockSize = 4096;
    known.sampleRate = 8000;
    known.channels = 1;
    known.bitsPerSample = 16;
    known.number = flags >> 4;
    qxresil::FlacLacingFix fix;
    bool valid = false;
    qxresil::FlacStreamState after;
    const bool fixed =
        qxresil::fixFlacLacingBit(payload.data(), payload.size(), flagsIndex, (flags & 8) ? &known : nullptr, fix, valid, after);
    BRIMLO_FUZZ_CHECK(std::equal(payload.begin(), payload.end(), bytes));
    BRIMLO_FUZZ_CHECK(!(fixed && valid));
    if (fixed) {
        BRIMLO_FUZZ_CHECK(fix.offset >= flagsIndex && fix.offset < flagsIndex + qxresil::kFlacLacingTrialBytes &&
                          fix.offset < length);
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(fix.byte ^ bytes[fix.offset])) == 1);
        payload[fix.offset] = fix.byte;
        qxresil::FlacStreamState again;
        BRIMLO_FUZZ_CHECK(qxresil::flacLacingMatchesFrames(payload.data(), payload.size(), flagsIndex, payload[flagsIndex],
                                                           (flags & 8) ? &known : nullptr, again));
    }
}

}  // namespace brimlo::fuzz
