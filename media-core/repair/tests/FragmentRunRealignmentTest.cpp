// The fragment run realignment: its edge cases over small fragmented files
// built here (one moof and mdat per fragment, samples of length-prefixed
// units). Damaged copies of a real clip are played in Mp4ReadTimeRepairsTest.
#include "repair/FragmentRunRealignment.hpp"

#include "brimlo/testing/BytesReader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes be32(std::uint32_t v) {
    Bytes b;
    qxresil::appendBe32(b, v);
    return b;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The size field counts the 8 header bytes as well as the payload, so 8 payload bytes give a
// 16-byte box. Exactly four characters are read from type.
Bytes box(const char* type, const Bytes& payload) {
    Bytes out = be32(static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), type, type + 4);
    append(out, payload);
    return out;
}

// One sample: a single NAL unit of type nalType behind a 4-byte length,
// its body filled from seed.
Bytes sample(std::uint32_t size, std::uint32_t seed, std::uint8_t nalType = 0x65) {
    // The stored length leaves out its own four bytes. size must be at least 5: below that the
    // subtraction gives a zero or wrapped length, and the result comes out longer than asked.
    Bytes out = be32(size - 4);
    out.push_back(nalType);
    // Unsigned arithmetic wraps by definition, so equal size, seed and type give identical bytes.
    // The repeated-sample cases depend on that.
    std::uint32_t x = seed * 2654435761u + 12345u;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<std::uint8_t>(x >> 16));
    }
    return out;
}

// With size 0 the samples grow by 7 bytes each (40, 47, 54, 61, 68 and so on), so every size in a
// run is distinct. The first sample gets type 0x65 and the rest 0x41, with consecutive seeds.
std::vector<Bytes> samples(int count, std::uint32_t seed, std::uint32_t size = 0) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i)
        out.push_back(sample(size ? size : 40 + 7 * static_cast<std::uint32_t>(i), seed + static_cast<std::uint32_t>(i),
                             i == 0 ? 0x65 : 0x41));
    return out;
}

// Describes one traf for fragment() to write. The defaults give a correct one; the remaining
// fields each damage or vary a single stored value while the media bytes stay intact.
struct Traf {
    std::uint32_t track = 1;
    std::vector<Bytes> samples;
    bool sizeFields = true;  // else every sample takes the tfhd default size
    // Ignored when explicitBase is set. When false, only the flag is dropped: fragment() still
    // computes the offset from the moof.
    bool baseIsMoof = true;
    std::optional<std::int64_t> explicitBase;
    std::int64_t offsetDelta = 0;  // added to the stored data_offset
    // Takes precedence over offsetDelta.
    std::optional<std::int32_t> storedOffset;  // stored instead of the right one
    // Has an effect only while sizeFields is true and xorMask is nonzero.
    std::size_t xorSample = 0;     // stored size of that sample XOR xorMask
    std::uint32_t xorMask = 0;
};

// Where a fragment's fields landed in the file.
struct Written {
    std::vector<std::int64_t> dataOffsetField;  // per traf
    std::vector<std::int32_t> dataOffset;       // the correct values
    // Holds -1 for a traf written without per-sample sizes.
    std::vector<std::int64_t> firstSizeField;   // per traf
    std::int64_t moof = 0, mdatEnd = 0;
};

// A moof with one traf per entry and its mdat (the trafs' samples in order,
// after mdatHead), appended to file.
Written fragment(Bytes& file, const std::vector<Traf>& trafs, const Bytes& mdatHead = {}, const Bytes& mdatTail = {}) {
    // The positions returned are absolute file offsets, so file must already hold everything that
    // precedes this fragment.
    Written w;
    w.moof = static_cast<std::int64_t>(file.size());
    // These two sizes include the box headers and must agree with the tfhd and trun built below. A
    // field added there but not here would shift every computed data_offset.
    auto tfhdSize = [](const Traf& t) { return 16 + (t.explicitBase ? 8 : 0) + (t.sizeFields ? 0 : 4); };
    auto trunSize = [](const Traf& t) { return 20 + (t.sizeFields ? 4 : 0) * static_cast<int>(t.samples.size()); };
    // The moof's full size is needed before its first trun is written, because data_offset reaches
    // over the whole moof into the mdat. The start value is the moof header plus the 16-byte mfhd.
    std::int64_t moofSize = 8 + 16;
    for (const Traf& t : trafs) moofSize += 8 + tfhdSize(t) + trunSize(t);
    // File position of the next run's first sample, past the 8-byte mdat header and any mdatHead.
    std::int64_t at = w.moof + moofSize + 8 + static_cast<std::int64_t>(mdatHead.size());
    Bytes moofPayload = box("mfhd", {0, 0, 0, 0, 0, 0, 0, 1});
    Bytes media = mdatHead;
    for (const Traf& t : trafs) {
        // Valid only because moofPayload does not yet contain this traf: its current end is where
        // the traf header will land.
        const std::int64_t trafAt = w.moof + 8 + static_cast<std::int64_t>(moofPayload.size());
        const std::int64_t base = t.explicitBase ? *t.explicitBase : w.moof;
        std::uint32_t flags = t.explicitBase ? 0x01 : (t.baseIsMoof ? 0x020000 : 0);
        if (!t.sizeFields) flags |= 0x10;
        Bytes tfhd = be32(flags);
        append(tfhd, be32(t.track));
        if (t.explicitBase) {
            qxresil::appendBe64(tfhd, static_cast<std::uint64_t>(*t.explicitBase));
        }
        // One default size stands for the whole run, so a traf without size fields needs a
        // non-empty list of equally long samples.
        if (!t.sizeFields) append(tfhd, be32(static_cast<std::uint32_t>(t.samples.front().size())));
        Bytes trun = be32(t.sizeFields ? 0x201 : 0x001);
        append(trun, be32(static_cast<std::uint32_t>(t.samples.size())));
        // Narrowed to 32 bits, so a far explicit base loses its high bits here. With one video and
        // one audio traf after the 16-byte ftyp, the moof is at 16 and takes 240 bytes, media
        // starts at 264, and the video offset is 248.
        const auto offset = static_cast<std::int32_t>(at - base);
        const auto stored = t.storedOffset ? *t.storedOffset : static_cast<std::int32_t>(offset + t.offsetDelta);
        append(trun, be32(static_cast<std::uint32_t>(stored)));
        for (std::size_t i = 0; t.sizeFields && i < t.samples.size(); ++i)
            append(trun, be32(static_cast<std::uint32_t>(t.samples[i].size()) ^ (i == t.xorSample ? t.xorMask : 0)));
        // Steps over the traf header and the whole tfhd. For a first traf in a moof at 16, trafAt
        // is 40 and trunAt 64, which puts data_offset at 80 and the first sample_size at 84.
        const std::int64_t trunAt = trafAt + 8 + static_cast<std::int64_t>(tfhd.size()) + 8;
        w.dataOffsetField.push_back(trunAt + 16);
        w.dataOffset.push_back(offset);
        w.firstSizeField.push_back(t.sizeFields ? trunAt + 20 : -1);
        append(moofPayload, box("traf", [&] {
                   Bytes p = box("tfhd", tfhd);
                   append(p, box("trun", trun));
                   return p;
               }()));
        // Advancing at with the real sample sizes, not the stored ones, keeps the next traf's
        // offset correct even when this one's sizes are damaged.
        for (const Bytes& s : t.samples) {
            append(media, s);
            at += static_cast<std::int64_t>(s.size());
        }
    }
    // No trun describes these bytes; they only give a search further candidates.
    append(media, mdatTail);
    append(file, box("moof", moofPayload));
    append(file, box("mdat", media));
    w.mdatEnd = static_cast<std::int64_t>(file.size());
    return w;
}

// Here 4 matches the length prefix that sample() writes, and 1 the default Traf::track.
qxresil::RecoveryPlan plan(const Bytes& file, std::int64_t packetPos, const qxresil::AbortTest* abort = nullptr) {
    return qxresil::planFmp4Realign(brimlo::testing::readerOver(file, nullptr), static_cast<std::int64_t>(file.size()),
                                    packetPos, 1, 4, false, abort);
}

Traf video(std::vector<Bytes> s) {
    Traf t;
    t.samples = std::move(s);
    return t;
}
// Audio runs long enough that a video run one flipped bit (512 bytes) too
// long still ends inside the mdat.
Traf audio(int count = 24) {
    Traf t;
    t.track = 2;
    // 24 samples of 30 bytes make 720 bytes, more than the 512 a flipped bit 9 adds.
    t.samples = samples(count, 900, 30);
    return t;
}

// Each case builds a file, plans from one packet position and expects either exactly one patch or,
// with a null patch function, an empty plan with an empty kind.
TEST(FragmentRunRealignment, EdgeCases) {
    struct Case {
        const char* name;
        std::function<Written(Bytes&)> build;
        // The patch expected at a field of the written fragment, or none.
        std::function<std::pair<std::int64_t, Bytes>(const Written&, const std::vector<Bytes>&)> patch;
        bool sizeEvidence = false;
        std::int64_t packetAt = -1;  // -1: inside the last mdat
    };
    const std::vector<Bytes> run = samples(8, 1);
    // The same bytes as the run they follow, so the mdat holds six identical samples and a run of
    // three fits at more than one start. The ambiguity must give no patch.
    Bytes repeatedTail;
    for (int i = 0; i < 3; ++i) append(repeatedTail, sample(64, 7));
    const std::vector<Case> cases = {
        {"a data_offset 16 bytes too small is re-anchored",
         [&](Bytes& f) {
             Traf t = video(run);
             // The stored offset becomes 232 instead of 248, which points into the end of the
             // moof.
             t.offsetDelta = -16;
             return fragment(f, {t, audio()});
         },
         [](const Written& w, const std::vector<Bytes>&) {
             return std::pair{w.dataOffsetField[0], be32(static_cast<std::uint32_t>(w.dataOffset[0]))};
         }},
        {"identical repeated samples qualify twice",
         [&](Bytes& f) {
             Traf t = video({sample(64, 7), sample(64, 7), sample(64, 7)});
             t.offsetDelta = -16;
             return fragment(f, {t}, {}, repeatedTail);
         },
         nullptr},
        {"the fifth sample_size with bit 9 flipped ends the run at the next run",
         [&](Bytes& f) {
             Traf t = video(run);
             // Index 4 holds 68 bytes, and 68 XOR 512 is stored as 580. The run then claims 1028
             // bytes instead of 516, which still fits in the mdat's 1236.
             t.xorSample = 4;
             t.xorMask = 1u << 9;
             return fragment(f, {t, audio()});
         },
         [&](const Written& w, const std::vector<Bytes>&) {
             // Four 4-byte entries precede the fifth sample_size, hence 16.
             return std::pair{w.firstSizeField[0] + 16, be32(static_cast<std::uint32_t>(run[4].size()))};
         },
         true},
        {"a flipped size among the first three samples",
         [&](Bytes& f) {
             Traf t = video(run);
             t.xorSample = 2;
             t.xorMask = 1u << 9;
             return fragment(f, {t, audio()});
         },
         nullptr},
        {"sizes from the tfhd default get no sample_size repair",
         [&](Bytes& f) {
             // The fixed size of 48 is required, since the tfhd can state only one size for all
             // eight.
             std::vector<Bytes> same = samples(8, 1, 48);
             same[4][0] = 0x7F;  // the fifth sample's length field runs past it
             Traf t = video(same);
             t.sizeFields = false;
             return fragment(f, {t, audio()});
         },
         nullptr},
        {"a second video traf without a base fails the moof",
         [&](Bytes& f) {
             Traf first = video(run);
             // The same damage is repaired in the first case, so the empty plan here comes from
             // the second traf.
             first.offsetDelta = -16;
             Traf second = video(samples(4, 50));
             second.baseIsMoof = false;
             return fragment(f, {first, second});
         },
         nullptr},
        {"an offset beyond 32 bits fails the run",
         [&](Bytes& f) {
             Traf t = video(run);
             // The true offset would be about minus 2^33, which no 32-bit data_offset can hold.
             t.explicitBase = (1LL << 33);
             return fragment(f, {t});
         },
         nullptr},
        {"a base that overflows with its data_offset rejects the run",
         [&](Bytes& f) {
             Traf t = video(run);
             t.explicitBase = INT64_MAX - 8;
             // Added to a base 8 below INT64_MAX, this leaves the 64-bit range.
             t.storedOffset = 1 << 20;
             return fragment(f, {t});
         },
         nullptr},
        {"a packet in an mdat without a moof never reaches the trigger",
         [&](Bytes& f) {
             // The ftyp takes 16 bytes, so this mdat spans 16 to 88 and the packet position 20
             // lies in it. The damaged fragment behind it must stay unpatched.
             append(f, box("mdat", sample(64, 3)));
             Traf t = video(run);
             t.offsetDelta = -16;
             return fragment(f, {t});
         },
         nullptr, false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0});
        const Written w = c.build(file);
        // mdatEnd is one past the last byte, so subtracting 1 keeps the position inside the mdat.
        const auto p = plan(file, c.packetAt >= 0 ? c.packetAt : w.mdatEnd - 1);
        if (!c.patch) {
            EXPECT_TRUE(p.empty());
            EXPECT_EQ(p.kind, "");
            continue;
        }
        const auto [offset, bytes] = c.patch(w, run);
        ASSERT_EQ(p.patches.size(), 1u);
        EXPECT_EQ(p.patches[0].offset, offset);
        EXPECT_EQ(p.patches[0].bytes, bytes);
        EXPECT_EQ(p.kind, "fmp4-realign");
        EXPECT_EQ(p.firstOffset, w.moof);
        EXPECT_EQ(p.lastOffset, w.mdatEnd);
        if (c.sizeEvidence)
            EXPECT_EQ(p.evidence.rfind("Validated video run start with a broken sample chain: repaired 1 sample_size", 0),
                      0u)
                << p.evidence;
        else
            EXPECT_NE(p.evidence.find("1/1"), std::string::npos) << p.evidence;
    }
}

TEST(FragmentRunRealignment, LaterFragmentsAreExaminedAndAFailureKeepsEarlierRepairs) {
    Bytes file = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0});
    const Written clean = fragment(file, {video(samples(5, 10)), audio()});
    Traf shifted = video(samples(5, 20));
    shifted.offsetDelta = -16;
    const Written first = fragment(file, {shifted, audio()});
    Traf flipped = video(samples(6, 30));
    flipped.xorSample = 4;
    flipped.xorMask = 1u << 9;
    const Written second = fragment(file, {flipped, audio()});
    Traf ambiguous = video({sample(64, 7), sample(64, 7), sample(64, 7)});
    ambiguous.offsetDelta = -16;
    Bytes tail;
    for (int i = 0; i < 3; ++i) append(tail, sample(64, 7));
    // The result is dropped because no patch is expected here.
    fragment(file, {ambiguous}, {}, tail);

    // From the first damaged fragment on: two repairs, then a failure ends the walk.
    const auto p = plan(file, first.mdatEnd - 1);
    ASSERT_EQ(p.patches.size(), 2u);
    EXPECT_EQ(p.patches[0].offset, first.dataOffsetField[0]);
    EXPECT_EQ(p.patches[1].offset, second.firstSizeField[0] + 16);
    EXPECT_EQ(p.firstOffset, first.moof);
    // The ambiguous last fragment lies outside the reported range, though it counts in the 2/3
    // below.
    EXPECT_EQ(p.lastOffset, second.mdatEnd);
    EXPECT_NE(p.evidence.find("2/3"), std::string::npos) << p.evidence;
    EXPECT_NE(p.evidence.find("，另 1 条 sample_size"), std::string::npos) << p.evidence;
    // A packet in the clean fragment starts the walk there.
    EXPECT_EQ(plan(file, clean.mdatEnd - 1).patches.size(), 2u);
    // An abort gives nothing, not the repairs found so far.
    int asked = 0;
    // Returns true from the fifth query on, so the walk must ask at least five times for this
    // check to hold.
    const qxresil::AbortTest abort = [&asked] { return ++asked > 4; };
    EXPECT_TRUE(plan(file, first.mdatEnd - 1, &abort).empty());
}

TEST(FragmentRunRealignment, RunSamplesAreNalChains) {
    const std::vector<Bytes> s = samples(3, 5);
    Bytes buffer(10, 0);
    for (const Bytes& b : s) append(buffer, b);
    std::vector<std::uint32_t> sizes;
    for (const Bytes& b : s) sizes.push_back(static_cast<std::uint32_t>(b.size()));
    // Starts true and carries over between cases, so the expected false values show that the call
    // itself clears it, also with no samples or on failure.
    bool picture = true;
    struct Case {
        std::int64_t bufferOffset, runOffset;
        std::size_t count;
        bool valid, sawPicture;
    };
    // The buffer starts at file offset 100 with 10 filler bytes, so the run is at 110. Starting at
    // 109 reads a zero length; a buffer at 111 begins after the run; a count of 9 passes although
    // only three sizes exist.
    for (const Case& c : {Case{100, 110, 3, true, true}, Case{100, 110, 0, true, false},
                          Case{100, 109, 1, false, false}, Case{111, 110, 1, false, false},
                          Case{100, 110, 9, true, true}}) {
        EXPECT_EQ(qxresil::runSamplesAreNalChains(buffer.data(), buffer.size(), c.bufferOffset, c.runOffset, sizes,
                                                  c.count, 4, false, &picture),
                  c.valid)
            << c.runOffset << " " << c.count;
        EXPECT_EQ(picture, c.sawPicture);
    }
    std::vector<std::uint32_t> past = sizes;
    past.back() += 1;  // the last sample would end past the buffer
    EXPECT_FALSE(qxresil::runSamplesAreNalChains(buffer.data(), buffer.size(), 100, 110, past, 3, 4, false, nullptr));
}

}  // namespace
