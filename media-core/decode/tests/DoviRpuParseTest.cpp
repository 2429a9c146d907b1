// Dolby Vision RPUs written bit by bit, read through libavcodec's RPU parser
// in HEVC and AVC access units: the results, what carries over from one RPU
// to the next and what a reset forgets.
#include "decode/DoviParser.hpp"
#include "decode/DoviMetadataConversion.hpp"
#include "platform/NalUnitHeader.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program. It is handed to the spawned
// encoder so that the child runs in the same environment.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dv = brimlo::testing::dovi;

// A unit of type 1 (0x02 >> 1), which is picture data and must be passed over when looking for an
// RPU.
const Bytes kSlice{0x02, 0x01, 0xAF, 0x10};

// The maximum PQ code acts as a label: reading it back tells which of several RPUs the record came
// from.
dv::Rpu withMaxPq(int maxPq) {
    dv::Rpu rpu = dv::profile81();
    rpu.color.sourceMaxPq = maxPq;
    return rpu;
}

// Non-neutral inverse quantisation: the enhancement layer adds to the picture.
dv::Rpu withResidual() {
    dv::Rpu rpu = dv::profile81();
    rpu.disableResidual = false;
    rpu.nlq.fill({512, 1u << 23, 1u << 12, 0});
    return rpu;
}

dv::Rpu withBlocks(std::vector<dv::ExtBlock> v1, std::vector<dv::ExtBlock> v2) {
    dv::Rpu rpu = dv::profile81();
    // Both lists are replaced, not extended, so the blocks profile81 brings along do not take
    // part.
    rpu.dmV1 = std::move(v1);
    rpu.dmV2 = std::move(v2);
    return rpu;
}

// The first emulation prevention byte of a NAL unit (after its header), or 0.
std::size_t emulationPrevention(const Bytes& nal) {
    // The search starts at index 4 so that the two zeros before the 03 lie beyond the two header
    // bytes. A match is therefore never at 0, which leaves 0 free to mean that none was found.
    for (std::size_t i = 4; i < nal.size(); ++i) {
        if (nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) return i;
    }
    return 0;
}

// Each case writes its own access unit and, where it parses, checks the values that matter for it.
// The failures separate features the reader lacks, which are unsupported, from damaged or
// disallowed data, which is malformed.
TEST(DoviRpuParse, WrittenAccessUnits) {
    dv::Rpu unreadable = dv::profile81();
    unreadable.rpuFormat = 0x212;  // a format libavcodec has no reader for
    dv::Rpu interpolated = dv::profile81();
    interpolated.curves[1] = {{0, 1023}, {dv::identityPiece()}};
    interpolated.curves[1].pieces[0].linearInterpolation = true;
    dv::Rpu otherDmId = dv::profile81();
    otherDmId.color.currentDmId = 1;
    dv::Rpu mmr = dv::profile81();
    // The constant 1 << 22 is 0.5 with 23 fractional bits, and the coefficient set on the next
    // line is 1.0.
    mmr.curves[2] = {{0, 512, 1023}, {dv::identityPiece(), dv::Piece{1, 2, false, {}, 1 << 22, {{}, {}}}}};
    mmr.curves[2].pieces[1].mmr[0][0] = 1 << 23;
    dv::Rpu partitioned = dv::profile81();
    partitioned.numXPartitions = 2;
    dv::Level8 l8;
    l8.targetDisplayIndex = 24;
    dv::Level8 l8Tinted = l8;
    l8Tinted.saturationVector[2] = 140;

    // A bottom offset of 1 after three zero offsets produces 00 00 01 in the payload, so the
    // writer has to insert an escape byte. The RPU stays valid while its NAL unit contains 00 00
    // 03 01.
    const Bytes escaped = dv::hevcNal(dv::body(withBlocks({dv::level5(0, 0, 0, 1)}, {})));
    Bytes badEscape = escaped;
    // Replacing the byte after the 03 makes the escape itself malformed. This relies on an escape
    // having been found, which is asserted before the cases run.
    badEscape.at(emulationPrevention(badEscape) + 1) = 0x04;

    struct Case {
        const char* name;
        int profile;
        std::vector<Bytes> units;
        std::int32_t result;
        std::function<void(const qx::DoviReshape&)> check;
    };
    // Where a unit holds two RPUs the later one replaces the earlier, except in profile 20, where
    // the second lies in layer 1 and is skipped. The checks tell them apart by maximum PQ.
    const std::vector<Case> cases = {
        {"profile 8.1", 8, {kSlice, dv::hevcNal(dv::body(dv::profile81()))}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             EXPECT_FLOAT_EQ(r.maxPq, 3696.0f / 4095.0f);
             EXPECT_FLOAT_EQ(r.minPq, 62.0f / 4095.0f);
             EXPECT_EQ(r.components[0].numPieces, 1);
             EXPECT_FLOAT_EQ(r.components[0].pieces[0].poly[1], 1.0f);
             // The YCC matrix is written with 13 fractional bits and the LMS matrix below with 14,
             // so 13802 / 8192 is about 1.685 and 7222 / 16384 about 0.441.
             EXPECT_FLOAT_EQ(r.yccToRgb[2], 13802.0f / 8192.0f);
             EXPECT_FLOAT_EQ(r.yccOffset[0], 0.0625f);
             EXPECT_FLOAT_EQ(r.yccOffset[1], 0.5f);
             EXPECT_FLOAT_EQ(r.rgbToLms[0], 7222.0f / 16384.0f);
             EXPECT_TRUE(r.hasLevel1);
             EXPECT_FLOAT_EQ(r.sceneMaxPq, 2081.0f / 4095.0f);
             EXPECT_TRUE(r.cm4Present);
             EXPECT_FALSE(r.cm4Usable);  // no level 3 block
         }},
        {"two RPUs: the second wins", 8,
         {dv::hevcNal(dv::body(withMaxPq(3000))), kSlice, dv::hevcNal(dv::body(withMaxPq(2000)))}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) { EXPECT_FLOAT_EQ(r.maxPq, 2000.0f / 4095.0f); }},
        {"00 00 03 01 is unescaped", 8, {escaped}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) { EXPECT_EQ(r.activeBottom, 1); }},
        {"00 00 03 04 is malformed", 8, {badEscape}, qx::kDoviMalformed, nullptr},
        {"CRC failure", 8, {dv::hevcNal(dv::body(dv::profile81(), true))}, qx::kDoviMalformed, nullptr},
        {"polynomial and MMR pieces", 8, {dv::hevcNal(dv::body(mmr))}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             ASSERT_EQ(r.components[2].numPieces, 2);
             EXPECT_FLOAT_EQ(r.components[2].pivots[1], 512.0f / 1023.0f);
             EXPECT_EQ(r.components[2].pieces[1].method, 1);
             EXPECT_EQ(r.components[2].pieces[1].mmrOrder, 2);
             EXPECT_FLOAT_EQ(r.components[2].pieces[1].mmrConstant, 0.5f);
             EXPECT_FLOAT_EQ(r.components[2].pieces[1].mmr[0][0], 1.0f);
         }},
        // Features libavcodec answers with AVERROR_PATCHWELCOME: unsupported
        // only while the RPU itself is intact.
        {"unreadable RPU format", 8, {dv::hevcNal(dv::body(unreadable))}, qx::kDoviUnsupported, nullptr},
        {"unreadable RPU format, CRC failure", 8, {dv::hevcNal(dv::body(unreadable, true))}, qx::kDoviMalformed,
         nullptr},
        {"linear interpolation", 8, {dv::hevcNal(dv::body(interpolated))}, qx::kDoviUnsupported, nullptr},
        {"affected and current DM ids differ", 8, {dv::hevcNal(dv::body(otherDmId))}, qx::kDoviUnsupported, nullptr},
        {"partitioned mapping", 8, {dv::hevcNal(dv::body(partitioned))}, qx::kDoviMalformed, nullptr},
        {"profile 7 with non-neutral NLQ", 7, {dv::hevcNal(dv::body(withResidual()))}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             EXPECT_TRUE(r.needsEnhancement);
             EXPECT_FLOAT_EQ(r.nlq[1].offset, 512.0f / 1023.0f);
         }},
        {"profile 9 with non-neutral NLQ", 9, {dv::avcNal(dv::body(withResidual()))}, qx::kDoviMalformed, nullptr},
        {"profile 9 without NLQ", 9, {dv::avcNal(dv::body(dv::profile81()))}, qx::kDoviParsed, nullptr},
        {"profile 20 reads layer 0 only", 20,
         {dv::hevcNal(dv::body(withMaxPq(3000))), dv::hevcNal(dv::body(withMaxPq(2000)), 1)}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) { EXPECT_FLOAT_EQ(r.maxPq, 3000.0f / 4095.0f); }},
        {"level 8 index 24 without level 10", 8,
         {dv::hevcNal(dv::body(withBlocks({}, {dv::level8(l8), dv::level8(l8Tinted)})))}, qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             ASSERT_EQ(r.trimCount, 2);
             EXPECT_FLOAT_EQ(r.trims[0].targetMaxPq, 0.62197804f);
             EXPECT_EQ(r.trims[0].kind, 2);
             EXPECT_EQ(r.trims[1].kind, 6);
         }},
        {"level 8 of 10 bytes", 8, {dv::hevcNal(dv::body(withBlocks({}, {dv::level8([&] {
                                        dv::Level8 b = l8;
                                        b.length = 10;
                                        return b;
                                    }())})))},
         qx::kDoviParsed, [](const qx::DoviReshape& r) { EXPECT_EQ(r.trimCount, 1); }},
        {"two level 5 blocks", 8,
         {dv::hevcNal(dv::body(withBlocks({dv::level5(10, 20, 30, 40), dv::level5(10, 20, 30, 40)}, {})))},
         qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             // The two blocks are identical, and still the offsets become 0: the number of blocks
             // decides, not whether they disagree.
             EXPECT_EQ(r.activeLeft + r.activeRight + r.activeTop + r.activeBottom, 0);
         }},
        {"one level 5 block", 8, {dv::hevcNal(dv::body(withBlocks({dv::level5(10, 20, 30, 40)}, {})))},
         qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             EXPECT_EQ(r.activeLeft, 10);
             EXPECT_EQ(r.activeBottom, 40);
         }},
        {"levels 1, 2, 3, 10 and 254", 8,
         {dv::hevcNal(dv::body(withBlocks(
             {dv::level1(0, 3000, 1000), dv::level2(2081, {2048, 2048, 2048, 2048, 2048}, -1)},
             {dv::level3(2048, 2048 + 512, 2048), dv::level10(60, 2081, 62, 2), dv::level254(0, 2),
              dv::level8([&] {
                  dv::Level8 b = l8;
                  b.targetDisplayIndex = 60;
                  return b;
              }())})))},
         qx::kDoviParsed,
         [](const qx::DoviReshape& r) {
             // Content mapping v4 becomes usable here because levels 1, 3 and 254 are present
             // together. The first case lacks level 3 and stays unusable.
             EXPECT_TRUE(r.cm4Usable);
             EXPECT_FLOAT_EQ(r.cm4MaxPq, 3000.0f / 4095.0f + 0.25f);
             ASSERT_EQ(r.trimCount, 2);
             // The level 2 trim comes before the level 8 trim. Its kind is 0, while the level 8
             // trim stores its gamut plus one.
             EXPECT_EQ(r.trims[0].kind, 0);
             EXPECT_FLOAT_EQ(r.trims[0].extra, -1.0f);
             EXPECT_EQ(r.trims[1].kind, qx::kDoviGamutBt2020 + 1);
             EXPECT_FLOAT_EQ(r.trims[1].extra, 62.0f);
         }},
    };
    // If the writer stopped producing an escape here, the case meant to unescape 00 00 03 01 would
    // pass without testing it.
    ASSERT_NE(emulationPrevention(escaped), 0u);
    for (const Case& c : cases) {
        // Profile 9 units are AVC and the other profiles in the table use HEVC, so the second
        // argument follows the profile.
        qx::DoviParser parser(c.profile, c.profile == 9 ? 2 : 1, 0);
        const Bytes au = dv::lengthPrefixed(c.units);
        qx::DoviReshape out;
        // The flag starts as the opposite of what is expected, which shows that the parser writes
        // it either way.
        out.valid = c.result != qx::kDoviParsed;
        EXPECT_EQ(parser.parse(au.data(), au.size(), 4, out), c.result) << c.name;
        EXPECT_EQ(out.valid, c.result == qx::kDoviParsed) << c.name;
        // A nullptr in the table becomes an empty std::function, and calling that would throw.
        // Skipping invalid records also avoids a flood of follow-on failures.
        if (c.check && out.valid) {
            SCOPED_TRACE(c.name);
            c.check(out);
        }
    }
}

// An RPU may reuse the mapping an earlier one defined; a reset forgets the
// mappings but keeps the stream's configuration, as does a failed parse.
TEST(DoviRpuParse, StateBetweenRpus) {
    dv::Rpu defines = withMaxPq(3000);
    defines.vdrRpuId = 3;
    // Two pieces instead of the usual one make the reused mapping visible: a record with numPieces
    // 2 can only have got it from this RPU.
    defines.curves[0] = {{0, 400, 1023}, {dv::identityPiece(), dv::identityPiece()}};
    dv::Rpu reuses = withMaxPq(2000);
    // The reusing RPU names mapping 3 and carries its own colour data, so its record should
    // combine the old pieces with the new maximum of 2000.
    reuses.usePrevVdrRpu = true;
    reuses.vdrRpuId = 3;
    dv::Rpu unknownId = reuses;
    unknownId.vdrRpuId = 5;

    const auto parse = [](qx::DoviParser& parser, const dv::Rpu& rpu, qx::DoviReshape& out) {
        const Bytes au = dv::lengthPrefixed({dv::hevcNal(dv::body(rpu))});
        return parser.parse(au.data(), au.size(), 4, out);
    };
    qx::DoviParser parser(8, 1, 0);
    qx::DoviReshape out;
    ASSERT_EQ(parse(parser, defines, out), qx::kDoviParsed);
    ASSERT_EQ(parse(parser, reuses, out), qx::kDoviParsed);
    EXPECT_EQ(out.components[0].numPieces, 2);
    EXPECT_FLOAT_EQ(out.maxPq, 2000.0f / 4095.0f);
    parser.reset();
    // The RPU that parsed a moment ago now fails, because the mapping it refers to went with the
    // reset.
    EXPECT_EQ(parse(parser, reuses, out), qx::kDoviMalformed);
    EXPECT_FALSE(out.valid);
    // Mapping 3 is defined again so that the next failure can be blamed on the unknown id 5 and
    // not on the reset.
    ASSERT_EQ(parse(parser, defines, out), qx::kDoviParsed);
    EXPECT_EQ(parse(parser, unknownId, out), qx::kDoviMalformed);
    EXPECT_EQ(parse(parser, reuses, out), qx::kDoviMalformed);  // the failure forgot mapping 3 too

    // A profile 10 parser reads EMDF containers only while its configuration
    // holds: after a reset and after a failure libavcodec cleared it.
    qx::DoviParser av1(10, 4, 0);
    const Bytes good = dv::emdf(dv::body(dv::profile81()));
    // This RPU refers to a mapping the AV1 parser has never been given, so it fails and triggers
    // the clearing on failure.
    const Bytes stale = dv::emdf(dv::body(reuses));
    ASSERT_EQ(av1.parseAV1EMDF(good.data(), good.size(), out), qx::kDoviParsed);
    av1.reset();
    EXPECT_EQ(av1.parseAV1EMDF(stale.data(), stale.size(), out), qx::kDoviMalformed);
    // A container that defines its own mapping parses right after the failure, without a new
    // parser or another reset.
    EXPECT_EQ(av1.parseAV1EMDF(good.data(), good.size(), out), qx::kDoviParsed);
    EXPECT_TRUE(out.valid);
    av1.reset();
    EXPECT_EQ(av1.parseAV1EMDF(good.data(), good.size(), out), qx::kDoviParsed);
}

// Runs a program found on PATH with its output discarded; true when it exits with 0.
bool run(std::vector<std::string> args) {
    // The pointers refer to the strings in args, which is taken by value and not changed
    // afterwards, so they stay valid until the child has started. The list must end with a null
    // pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns the error number directly, so any value other than 0 means no child
    // exists and there is nothing to wait for.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    // A signal can interrupt the wait, in which case it is repeated. Giving up would leave the
    // child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child ended by a signal has no exit code, so WIFEXITED is tested first and such an end
    // counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// x265 takes one RPU per picture from a file of start-code-separated NAL
// payloads (escaped, with the 0x19 prefix) and writes each after its own
// type-62 NAL header into the picture's access unit: the parser must read
// every one back with the values written.
TEST(DoviRpuParse, X265StreamCarriesWrittenRpus) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/dovi-x265-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    constexpr int kFrames = 6;
    constexpr int kSize = 64;
    {
        // Both output files live in this inner scope. Their destructors flush and close them
        // before the encoder opens the files.
        std::ofstream rpus(dir / "rpu.bin", std::ios::binary);
        for (int i = 0; i < kFrames; ++i) {
            // Each frame has its own values, 3000 to 3050 for the maximum and 2000 to 2005 for the
            // scene, so a lost or swapped RPU would be noticed.
            dv::Rpu rpu = withMaxPq(3000 + 10 * i);
            rpu.dmV1 = {dv::level1(0, 2000 + i, 1000), dv::level5(0, 0, 0, 0)};
            const Bytes record = dv::nalPayload(dv::body(rpu));
            // The length is given explicitly because the start code contains zero bytes, at which
            // a string insertion would stop.
            rpus.write("\0\0\0\1", 4);
            rpus.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
        }
        std::ofstream yuv(dir / "raw.yuv", std::ios::binary);
        // A 4:2:0 frame has 64 × 64 × 3 / 2 = 6144 samples, which makes 36864 for the six frames.
        // Each is written as two bytes, low byte first.
        for (int i = 0; i < kFrames * kSize * kSize * 3 / 2; ++i) {
            // The values repeat within 64 to 863, which stays inside the 10-bit range given to the
            // encoder.
            const std::uint16_t sample = static_cast<std::uint16_t>(64 + (i * 7) % 800);
            yuv.put(static_cast<char>(sample & 0xFF)).put(static_cast<char>(sample >> 8));
        }
    }
    const std::string out = (dir / "out.hevc").string();
    // Two options matter for the reading below: --aud puts a delimiter at the start of each access
    // unit, and --bframes 0 keeps coding order equal to display order, so unit i carries RPU i.
    ASSERT_TRUE(run({"x265", "--input", (dir / "raw.yuv").string(), "--input-res", "64x64", "--fps", "25",
                     "--input-depth", "10", "--output-depth", "10", "--frames", std::to_string(kFrames), "--bframes",
                     "0", "--aud", "--dolby-vision-profile", "8.1", "--dolby-vision-rpu", (dir / "rpu.bin").string(),
                     "--vbv-bufsize", "2000", "--vbv-maxrate", "2000", "--hdr10", "--master-display",
                     "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "--max-cll", "1000,400",
                     "--log-level", "none", "-o", out}))
        << "x265 (Debian package x265) could not encode the stream";
    std::ifstream in(out, std::ios::binary);
    // The stream is read into memory completely before the directory is removed.
    const Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);

    // Access units start at their delimiters (type 35).
    std::vector<std::size_t> starts;
    // The bound leaves room for the header byte after the three-byte code. With a four-byte code
    // the match falls on its second byte, and the leading zero stays at the end of the previous
    // unit, where the splitter drops trailing zeros.
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && platform::hevcNalType(stream[i + 3]) == 35)
            starts.push_back(i);
    }
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(kFrames));
    // The end of the stream serves as one more start, so the last unit's length is found by the
    // same subtraction as the others.
    starts.push_back(stream.size());
    qx::DoviParser parser(8, 1, 0);
    for (int i = 0; i < kFrames; ++i) {
        qx::DoviReshape record;
        // A length size of 0 selects start codes. One parser reads the frames in order, as it
        // would during playback.
        EXPECT_EQ(parser.parse(stream.data() + starts[i], starts[i + 1] - starts[i], 0, record), qx::kDoviParsed)
            << "frame " << i;
        EXPECT_FLOAT_EQ(record.maxPq, (3000.0f + 10.0f * static_cast<float>(i)) / 4095.0f) << "frame " << i;
        EXPECT_FLOAT_EQ(record.sceneMaxPq, (2000.0f + static_cast<float>(i)) / 4095.0f) << "frame " << i;
    }
}

}  // namespace
