// The H.264 picture parameter set entropy repair: where the flag lies, which
// in-band copies make a candidate, how the two trials decide, and the repair
// as the demuxer runs it over copies of a fixture whose in-band copies (or
// whose avcC record) carry the flipped flag.
#include "repair/ContainerRepairs.hpp"
#include "repair/H264PpsEntropyRepair.hpp"

#include "InBandPps.hpp"
#include "PlayThrough.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "repair/tests/DecodedVideo.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brimlo::testing::ScratchDir;

// A PPS NAL unit: header 0x68, pps_id and seq_parameter_set_id as Exp-Golomb
// codes, the entropy flag, then `tail` bits ('0'/'1'), padded with a stop bit.
Bytes ppsUnit(std::uint32_t ppsId, std::uint32_t spsId, bool cabac, const std::string& tail = "0001011") {
    // The bits are gathered as text and packed into bytes at the end. Exp-Golomb writes v + 1 in
    // binary behind one zero fewer than it has digits, so id 3 becomes 00100. Ids 0 and 0 with the
    // flag set give 1, 1, 1, 0001011 and the stop bit, padded to sixteen bits: the unit is 68 E2
    // E0, and 68 C2 E0 with the flag clear.
    std::string bits;
    for (const std::uint32_t v : {ppsId, spsId}) {
        const std::uint64_t code = static_cast<std::uint64_t>(v) + 1;
        // n ends as the index of the highest set bit, which is also the number of leading zeros:
        // id 255 has code 256, n is 8, and the id takes 17 bits.
        int n = 0;
        while ((code >> (n + 1)) != 0) ++n;
        bits += std::string(static_cast<std::size_t>(n), '0');
        for (int k = n; k >= 0; --k) bits += ((code >> k) & 1) ? '1' : '0';
    }
    bits += cabac ? '1' : '0';
    bits += tail + '1';
    while (bits.size() % 8) bits += '0';
    Bytes out{0x68};
    // The padding above makes the last group a full eight characters, and eight binary digits give
    // at most 255, so the cast loses nothing.
    for (std::size_t i = 0; i < bits.size(); i += 8) out.push_back(static_cast<std::uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

TEST(H264PpsEntropy, LocatesTheFlag) {
    struct Case {
        const char* what;
        Bytes unit;
        std::optional<std::size_t> byteIndex;
        std::uint8_t mask;
    };
    // The flag follows the two ids, so its bit position is the sum of their code lengths, counted
    // after the header byte: ids 255 and 4 take 17 + 5 bits, and bit 22 lies in unit byte 1 + 2
    // under mask 0x80 >> 6. In the hand-written rows a 0x03 after two zeros at index 4 or 5 must
    // be refused, while one at index 7 leaves the flag locatable.
    const Case cases[] = {
        {"ids 0 and 0: bit 2", ppsUnit(0, 0, true), 1, 0x20},
        {"ids 3 and 1: bit 8", ppsUnit(3, 1, true), 2, 0x80},
        {"ids 255 and 4: bit 22", ppsUnit(255, 4, true), 3, 0x02},
        {"ids taking more than 24 bits", ppsUnit(255, 31, true), std::nullopt, 0},
        {"pps_id above 255", ppsUnit(256, 0, true), std::nullopt, 0},
        {"seq_parameter_set_id above 31", ppsUnit(0, 32, true), std::nullopt, 0},
        {"not a PPS", {0x67, 0xEF, 0x0F}, std::nullopt, 0},
        {"two bytes", {0x68, 0xEF}, std::nullopt, 0},
        {"emulation prevention ending at byte 4", {0x68, 0xE0, 0x00, 0x00, 0x03, 0x01}, std::nullopt, 0},
        {"emulation prevention ending at byte 6", {0x68, 0xE0, 0x10, 0x00, 0x00, 0x03, 0x01}, std::nullopt, 0},
        {"emulation prevention ending at byte 7", {0x68, 0xE0, 0x10, 0x10, 0x00, 0x00, 0x00, 0x03}, 1, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bit = qx::locateH264PpsEntropyBit(c.unit.data(), c.unit.size());
        ASSERT_EQ(bit.has_value(), c.byteIndex.has_value());
        // The assertion above made both sides agree, so past this point the expected byteIndex
        // holds a value and may be dereferenced.
        if (!bit) continue;
        EXPECT_EQ(bit->byteIndex, *c.byteIndex);
        EXPECT_EQ(bit->mask, c.mask);
        // The flag bit is the one the unit was written with.
        EXPECT_NE(c.unit[bit->byteIndex] & bit->mask, 0);
    }
}

// An avcC record with one SPS and the given PPS entries, and a key packet of
// 4-byte length-prefixed NAL units.
Bytes avcc(const std::vector<Bytes>& ppsList) {
    // The low two bits of 0xFF announce 4-byte NAL lengths, matching what packet() writes, and
    // 0xE1 announces one SPS of the 4 bytes that follow. The PPS count therefore lands at byte 12.
    // Each entry gets a 16-bit length whose high byte is fixed at zero, so a unit must stay below
    // 256 bytes.
    Bytes out{1, 0x64, 0x00, 0x0D, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x0D};
    out.push_back(static_cast<std::uint8_t>(ppsList.size()));
    for (const Bytes& p : ppsList) {
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes packet(const std::vector<Bytes>& units) {
    // Only the lowest length byte is filled in, so units here must also stay below 256 bytes.
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, static_cast<std::uint8_t>(u.size())});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

TEST(H264PpsEntropy, ExactlyOneInBandCopyDifferingInTheFlagAlone) {
    // The two units have equal length and differ only in bit 0x20 of byte 1 (E2 against C2). That
    // is the one difference a candidate may have.
    const Bytes cabac = ppsUnit(0, 0, true), cavlc = ppsUnit(0, 0, false);
    Bytes cavlcAndMore = cavlc;
    cavlcAndMore.back() ^= 0x01;
    const Bytes otherId = ppsUnit(1, 0, true);
    const Bytes slice{0x65, 0x88, 0x84, 0x00, 0x10};
    constexpr std::int64_t kPos = 5000;
    struct Case {
        const char* what;
        Bytes record;
        Bytes key;
        std::int64_t offset;  // -1: no candidate
    };
    // The accepted row expects offset 5011: the delimiter unit fills 6 bytes, the next length
    // prefix 4, and the flag's byte comes after the PPS header. The refused rows cover a
    // difference that is missing or too large, a match that is ambiguous on either side, and a
    // record or packet that cannot be used.
    const Case cases[] = {
        {"the in-band copy flips the flag", avcc({cabac}), packet({{0x09, 0xF0}, cavlc, slice}), kPos + 6 + 4 + 1},
        {"identical copies", avcc({cabac}), packet({cabac, slice}), -1},
        {"the flag and one more byte differ", avcc({cabac}), packet({cavlcAndMore, slice}), -1},
        {"two in-band copies both match", avcc({cabac}), packet({cavlc, cavlc, slice}), -1},
        {"one copy matches two record entries", avcc({cabac, cabac}), packet({cavlc, slice}), -1},
        {"the record holds another pps_id", avcc({otherId}), packet({cavlc, slice}), -1},
        {"a NAL length below 2", avcc({cabac}), packet({cavlc, {0x09}, slice}), -1},
        {"a record without PPS", avcc({}), packet({cavlc, slice}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto candidate =
            qxresil::findPpsEntropyCandidate(c.record.data(), c.record.size(), c.key.data(), c.key.size(), kPos);
        ASSERT_EQ(candidate.has_value(), c.offset >= 0);
        if (!candidate) continue;
        EXPECT_EQ(candidate->offset, c.offset);
        EXPECT_EQ(candidate->avccByte, cabac[1]);
        EXPECT_EQ(candidate->inBandByte, cavlc[1]);
    }
    // The candidate names the picture parameter set it lies in.
    const Bytes cabac1 = ppsUnit(1, 0, true), cavlc1 = ppsUnit(1, 0, false);
    // Both entries sit in one record, so the lookup has to pair the in-band unit by its id. Each
    // key packet then carries only one of the two, and the candidate must report that one's id.
    const Bytes two = avcc({cabac, cabac1});
    const Bytes keyOfId1 = packet({cavlc1, slice});
    const auto ofId1 = qxresil::findPpsEntropyCandidate(two.data(), two.size(), keyOfId1.data(), keyOfId1.size(), kPos);
    ASSERT_TRUE(ofId1.has_value());
    EXPECT_EQ(ofId1->ppsId, 1u);
    const Bytes keyOfId0 = packet({cavlc, slice});
    const auto ofId0 = qxresil::findPpsEntropyCandidate(two.data(), two.size(), keyOfId0.data(), keyOfId0.size(), kPos);
    ASSERT_TRUE(ofId0.has_value());
    EXPECT_EQ(ofId0->ppsId, 0u);
    // A unit running past the packet ends the walk without a candidate.
    Bytes cut = packet({cavlc, slice});
    // The last unit still declares five bytes but only four remain. The flipped PPS before it is
    // complete, yet the packet must give no candidate.
    cut.resize(cut.size() - 1);
    const Bytes record = avcc({cabac});
    EXPECT_FALSE(qxresil::findPpsEntropyCandidate(record.data(), record.size(), cut.data(), cut.size(), kPos));
}

// Once the trials decided a pair, a later key packet is corrected without a
// trial only when its in-band copy is the same picture parameter set with
// the same stored byte.
TEST(H264PpsEntropy, OnlyTheDecidedPairIsCorrectedAgain) {
    const qxresil::PpsEntropyDecision decided{true, 0, 0x88, 0xC8};
    struct Case {
        const char* what;
        qxresil::PpsEntropyDecision decision;
        qxresil::PpsEntropyCandidate candidate;
        bool covered;
    };
    // Both bytes and the id have to agree. The third row keeps the same differing bit, since 0xCC
    // and 0x8C also differ by 0x40, but must not be covered because the rest of the byte is
    // different. The position 9000 has no counterpart in the decision, so it cannot tie a decision
    // to one packet.
    const Case cases[] = {
        {"the same pair", decided, {9000, 0xC8, 0x88, 0}, true},
        {"a second pps_id", decided, {9000, 0xC8, 0x88, 1}, false},
        {"another stored byte", decided, {9000, 0xCC, 0x8C, 0}, false},
        {"nothing decided", {}, {9000, 0xC8, 0x88, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qxresil::ppsDecisionCovers(c.decision, c.candidate), c.covered);
    }
}

TEST(H264PpsEntropy, TwoTrialsDecide) {
    // Fills in a trial by hand so the verdict can be tested without decoding anything. The stored
    // side is marked as run in each row; only the candidate side can be left out.
    const auto trial = [](std::int32_t storedFrames, std::int32_t storedBad, std::int32_t storedRefused,
                          bool candidateRan, std::int32_t frames, std::int32_t bad, std::int32_t refused) {
        qxresil::PpsTrial t;
        t.storedRan = true;
        t.storedFrames = storedFrames;
        t.storedBadFrames = storedBad;
        t.storedRefused = storedRefused;
        t.candidateRan = candidateRan;
        t.candidateFrames = frames;
        t.candidateBadFrames = bad;
        t.candidateRefused = refused;
        return t;
    };
    struct Case {
        const char* what;
        qxresil::PpsTrial t;
        bool wins;
    };
    // The rows pin both thresholds from either side. The candidate needs at least 7 clean frames,
    // with no damaged frame and no refused packet: 7 wins and 6 does not. The stored copy keeps
    // the file once it reaches 4 clean frames, even against a candidate with 8; with 3 it still
    // loses.
    const Case cases[] = {
        {"stored damaged, candidate 8 clean", trial(8, 8, 0, true, 8, 0, 0), true},
        {"stored damaged, candidate 7 clean", trial(2, 0, 6, true, 7, 0, 0), true},
        {"candidate only 6 clean", trial(8, 8, 0, true, 6, 0, 0), false},
        {"stored 4 clean frames keeps the file", trial(4, 0, 0, true, 8, 0, 0), false},
        {"stored 3 clean frames is not clean enough", trial(3, 0, 0, true, 8, 0, 0), true},
        {"candidate with a damaged frame", trial(8, 8, 0, true, 8, 1, 0), false},
        {"candidate with a refused packet", trial(8, 8, 0, true, 8, 0, 1), false},
        {"candidate trial did not run", trial(8, 8, 0, false, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qxresil::ppsCandidateWins(c.t), c.wins);
    }
    // A trial nobody has filled in must already carry readable verdict texts.
    const qxresil::PpsTrial fresh;
    EXPECT_EQ(fresh.storedVerdict, "?");
    EXPECT_EQ(fresh.candidateVerdict, "not-run");
}

// Video only, no B-frames, 50 pictures in two groups, each key frame carrying
// its parameter sets in band.
constexpr const char* kClip = "carve_h264_inband.mp4";

class PpsEntropyRepairPlay : public ::testing::Test {
protected:
    // The repairs have to be in place before a test opens its file, because the driver runs them
    // while demuxing.
    void SetUp() override { qxresil::installContainerRepairs(); }
};

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

qxtest::Frames plainDecode(const std::string& path) {
    // On failure avformat_open_input leaves nothing to close, so the early return hands back
    // untouched Frames. Otherwise the context must stay open until videoFrames has finished
    // reading from it.
    AVFormatContext* ctx = nullptr;
    qxtest::Frames out;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
    out = qxtest::videoFrames(ctx);
    avformat_close_input(&ctx);
    return out;
}

TEST_F(PpsEntropyRepairPlay, TheTrialsDecideWhichCopyPlays) {
    ScratchDir dir;
    const Bytes intact = brimlo::testing::readFile(brimlo::testing::fixturePath(kClip));
    const qxtest::PpsCopies pps = qxtest::findPpsCopies(intact);
    // The case table indexes inBand[0], and flipping "every" copy means both groups, so a fixture
    // with another layout must stop the test here.
    ASSERT_EQ(pps.inBand.size(), 2u);
    // Takes the file by value, so each row starts from the intact bytes. The XOR turns the flag
    // over whichever value it had.
    const auto flip = [&](Bytes b, const std::vector<qxtest::PpsFlag>& flags) {
        for (const qxtest::PpsFlag& f : flags) b[static_cast<std::size_t>(f.offset)] ^= f.mask;
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
        bool plainDamaged;  // what plain FFmpeg shows
        bool repaired;
    };
    // Plain FFmpeg follows the in-band sets, so a wrong in-band flag damages its output while a
    // wrong record flag does not show. That is why the last row expects neither damage nor a
    // repair event, though its two copies disagree as well.
    const Case cases[] = {
        {"intact", intact, false, false},
        {"every in-band copy flipped: the record wins", flip(intact, pps.inBand), true, true},
        {"the first in-band copy flipped", flip(intact, {pps.inBand[0]}), true, true},
        {"the record flipped: the in-band copy wins", flip(intact, {pps.record}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir.path() / "copy.mp4").string();
        brimlo::testing::writeFile(path, c.file);
        const qxtest::Frames plain = plainDecode(path);
        // Confirms that the altered file really breaks, or does not break, a decoder without the
        // repair; otherwise a clean playback below would prove nothing.
        EXPECT_EQ(plain.decodeErrors > 0, c.plainDamaged);

        // A new driver for each row keeps a decision made for one file from reaching the next.
        qxtest::DemuxDriver driver;
        ASSERT_EQ(driver.open(path).result, 0);
        const qxtest::PlayResult first = qxtest::playThrough(driver.demuxer());
        // The event text says that the entropy bit of the first in-band H.264 PPS contradicts the
        // avcC copy. It is matched as a part, so the event may say more.
        EXPECT_EQ(anyContains(first.events, "H.264 首个带内 PPS 的熵编码位与 avcC 副本矛盾"), c.repaired);
        EXPECT_EQ(first.videoFrames, 50);
        EXPECT_EQ(first.damagedFrames, 0);
        EXPECT_EQ(first.decodeErrors, 0);
        // Played again from the start, the patched bytes come from the overlay.
        ASSERT_GE(driver.demuxer().seekToUs(0, false), 0);
        // The second pass must give the same 50 clean frames without raising any event, so the
        // repair is not announced twice.
        const qxtest::PlayResult again = qxtest::playThrough(driver.demuxer());
        EXPECT_EQ(again.videoFrames, 50);
        EXPECT_EQ(again.damagedFrames + again.decodeErrors, 0);
        EXPECT_TRUE(again.events.empty());
    }
}

}  // namespace
