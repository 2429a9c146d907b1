// The MP4 repairs planned when a file does not open: a length-0 mdat before a
// movie box at the tail, sample-table counts that disagree with their boxes,
// structurally broken traks, and a zeroed head before a movie box at the
// tail. Synthetic files are built box by box in a sparse image (unwritten
// stretches read as zeros, so files of gigabytes cost nothing); damaged
// copies of a real clip are opened and played by our FFmpeg build with the
// plan's patches laid over every read.
#include "repair/Mp4OpenPlanner.hpp"

#include "io/PatchedReader.hpp"

#include "repair/tests/DecodedVideo.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qxresil::RecoveryPlan;

// Typed as 64-bit so that products such as kMiB * 8 or 5 * kGiB are computed in 64 bits and can be
// compared directly with file offsets.
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = 1LL << 30;

Bytes be32(std::uint32_t v) {
    Bytes b;
    qxresil::appendBe32(b, v);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A file of stored pieces; every byte no piece covers reads as zero.
struct Image {
    // Counts unwritten stretches too, so it can lie far beyond the last stored piece. Tests also
    // raise it directly to add zero bytes at the end without storing them.
    std::int64_t size = 0;
    std::vector<std::pair<std::int64_t, Bytes>> pieces;

    // Pieces may overlap. They are kept in the order they were put, and the reader copies them in
    // that order, so a later piece wins over an earlier one. Tests rely on this to plant bytes
    // inside a box already laid down.
    void put(std::int64_t at, const Bytes& bytes) {
        pieces.emplace_back(at, bytes);
        size = std::max(size, at + static_cast<std::int64_t>(bytes.size()));
    }
    // The lambda keeps a pointer to this image, not a copy of it: the image must outlive the
    // reader and stay where it is in memory.
    qx::PositionalReader reader() const {
        return [this](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
            // A negative offset is reported as an error, while an offset at or past the end is an
            // ordinary end of file with 0 bytes read. A read that starts inside the file but runs
            // over its end is cut short to n bytes.
            if (offset < 0) return -22;
            if (offset >= size) return 0;
            const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(length), size - offset);
            // The clearing has to come before the pieces are copied: it is what makes uncovered
            // stretches read as zeros whatever the caller's buffer held.
            std::memset(buffer, 0, static_cast<std::size_t>(n));
            for (const auto& [at, bytes] : pieces) {
                // [from, to) is the overlap of the piece with the requested range. With a piece of
                // 20 bytes at 100 and a read of 50 bytes at 110, it is [110, 120): 10 bytes go to
                // the start of the buffer, taken from index 10 of the piece.
                const std::int64_t from = std::max(at, offset);
                const std::int64_t to = std::min(at + static_cast<std::int64_t>(bytes.size()), offset + n);
                if (from < to)
                    std::memcpy(buffer + (from - offset), bytes.data() + (from - at), static_cast<std::size_t>(to - from));
            }
            return n;
        };
    }
    // The offset of the nth stored box type (its header's start).
    std::int64_t boxAt(const char* type, int nth = 0) const {
        // i starts at 4 because a type is preceded by its 4-byte length. nth is lowered only on a
        // match, as && evaluates it last, so it counts matches and not positions.
        for (const auto& [at, bytes] : pieces)
            for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
                if (std::memcmp(bytes.data() + i, type, 4) == 0 && nth-- == 0) return at + static_cast<std::int64_t>(i) - 4;
        return -1;
    }
};

// One box: a body, children after it and a stretch of zeros after them.
struct Box {
    // Not explicit, so that nested brace lists can spell a whole box tree. The header size and a
    // false length are set on the box afterwards.
    Box(const char* t, Bytes b = {}, std::vector<Box> k = {}, std::int64_t z = 0)
        : type(t), body(std::move(b)), kids(std::move(k)), zeros(z) {}

    // The pointer is kept, not the text: pass string literals, which live as long as the program.
    const char* type;
    Bytes body;
    std::vector<Box> kids;
    // Never stored in the image, only added to its size, so a payload of gigabytes costs no
    // memory.
    std::int64_t zeros = 0;
    int header = 8;                         // 16: a 64-bit largesize
    std::optional<std::uint64_t> declared;  // the length field when it lies (0: to the end of the file)

    // The true size in the file, which ignores `declared`. A parent sums its children with this
    // function, so a child with a false length does not disturb the lengths of the boxes around
    // it.
    std::int64_t length() const {
        std::int64_t n = header + static_cast<std::int64_t>(body.size()) + zeros;
        for (const Box& k : kids) n += k.length();
        return n;
    }
    // Lays the box at `at` and returns the offset just after it, where the next sibling goes.
    // Header and body form one piece and each child its own. A false length changes only the field
    // written: the bytes that follow stay where the true length puts them.
    std::int64_t writeTo(Image& image, std::int64_t at) const {
        const std::uint64_t field = declared.value_or(static_cast<std::uint64_t>(length()));
        Bytes head;
        if (header == 16) {
            // A 32-bit length of 1 announces that the real length is in the 8 bytes after the
            // type. A length-0 box in this form therefore stores 1 here and 0 in the 64-bit field.
            head = be32(1);
            head.insert(head.end(), type, type + 4);
            qxresil::appendBe64(head, field);
        } else {
            // Keeps the low 32 bits only. A box longer than 4 GiB must either use the 16-byte
            // header or declare a length that fits, as the length-0 mdat does.
            head = be32(static_cast<std::uint32_t>(field));
            head.insert(head.end(), type, type + 4);
        }
        image.put(at, cat({head, body}));
        std::int64_t pos = at + header + static_cast<std::int64_t>(body.size());
        for (const Box& k : kids) pos = k.writeTo(image, pos);
        // The trailing zeros are not put as a piece, so the size has to be raised here. Without
        // this a file ending in a free box or an empty mdat payload would be too short.
        image.size = std::max(image.size, pos + zeros);
        return pos + zeros;
    }
};

// The box with a length field that says `length`.
Box declaring(Box box, std::uint64_t length) {
    box.declared = length;
    return box;
}

// Lays the boxes back to back from `at`. With a start above 0 the bytes before it read as zeros,
// and the offsets inside the pieces are already those of the final file.
Image fileOf(const std::vector<Box>& boxes, std::int64_t at = 0) {
    Image image;
    for (const Box& b : boxes) at = b.writeTo(image, at);
    return image;
}

// The version byte and three flag bytes that open the body of stsd and of the sample tables. They
// put an entry count 12 bytes from the box start: 8 of header and these 4.
const Bytes kVersionFlags(4, 0);

Box ftyp() { return {"ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'}}; }
Box freeBox(std::int64_t zeros) { return {"free", {}, {}, zeros}; }

// Sample descriptions of the given sizes; `count` overrides their number.
Box stsd(std::vector<std::uint32_t> sizes = {86}, std::optional<std::uint32_t> count = {}) {
    Bytes body = cat({kVersionFlags, be32(count.value_or(static_cast<std::uint32_t>(sizes.size())))});
    for (std::uint32_t s : sizes) {
        Bytes entry = cat({be32(s), {'a', 'v', 'c', '1'}});
        // The length field and the type take 8 bytes and the rest of the entry is zeros. The
        // resize makes the entry exactly as long as it says, even for a size of 15.
        entry.resize(s, 0);
        body = cat({body, entry});
    }
    return {"stsd", body};
}

// A table of `entries` entries of `entrySize` bytes that claims `count`; each
// entry's first field holds `first`.
Box table(const char* type, std::uint32_t count, std::uint32_t entries, int entrySize, std::uint32_t first = 1) {
    // The count is written as given, whatever number of entries follows. A count that disagrees
    // with the entries leaves the box length true, which is the damage the count tests need.
    Bytes body = cat({kVersionFlags, be32(count)});
    for (std::uint32_t i = 0; i < entries; ++i) {
        Bytes entry = be32(first);
        entry.resize(static_cast<std::size_t>(entrySize), 0);
        body = cat({body, entry});
    }
    return {type, body};
}

// The first field of an stts entry is its number of samples, so the table sums to entries *
// samplesEach: 3 entries of 7 make 21. The duration field stays 0.
Box stts(std::uint32_t count, std::uint32_t entries, std::uint32_t samplesEach) {
    return table("stts", count, entries, 8, samplesEach);
}
Box stszTable(std::uint32_t count, std::uint32_t entries) {
    // The sample_size field inserted below goes between the flags and the count, so the count of
    // an stsz lies 16 bytes from the box start and not 12.
    Box b = table("stsz", count, entries, 4, 100);
    b.body.insert(b.body.begin() + 4, {0, 0, 0, 0});  // sample_size 0: a table follows
    return b;
}
// A sample_size other than 0 (here 512) means that all samples have that size and no table
// follows, so the box length says nothing about how many samples there are.
Box stszConstant(std::uint32_t sampleCount) { return {"stsz", cat({kVersionFlags, be32(512), be32(sampleCount)})}; }

// The tables of a sound track of 10 samples.
std::vector<Box> soundTables() {
    return {stsd(), stts(1, 1, 10), table("stsc", 1, 1, 12), stszTable(10, 10), table("stco", 1, 1, 4)};
}

Box trak(std::vector<Box> tables) {
    return {"trak", {}, {{"tkhd", Bytes(84, 0)}, {"mdia", {}, {{"mdhd", Bytes(24, 0)}, {"minf", {}, {{"stbl", {}, std::move(tables)}}}}}}};
}

Box moov(std::vector<Box> traks) {
    std::vector<Box> kids{{"mvhd", Bytes(100, 0)}};
    for (Box& t : traks) kids.push_back(std::move(t));
    return {"moov", {}, std::move(kids)};
}

Box soundMoov() { return moov({trak(soundTables())}); }

// The payload is unwritten zeros and the length field 0, which means the box runs to the end of
// the file. Whatever is laid after it therefore counts as media data to a parser that believes the
// field.
Box mdatToEnd(std::int64_t payload, int header = 8) {
    Box b = declaring({"mdat", {}, {}, payload}, 0);
    b.header = header;
    return b;
}

Bytes patchBytes(const RecoveryPlan& plan) { return plan.patches.empty() ? Bytes{} : plan.patches.front().bytes; }

// An empty plan is more than a missing patch: kind, evidence and both offsets must be untouched as
// well, so a planner that gives up halfway may not leave traces behind.
void expectEmpty(const RecoveryPlan& plan) {
    EXPECT_TRUE(plan.patches.empty());
    EXPECT_TRUE(plan.kind.empty());
    EXPECT_TRUE(plan.evidence.empty());
    EXPECT_FALSE(plan.stop);
    EXPECT_EQ(plan.firstOffset, -1);
    EXPECT_EQ(plan.lastOffset, -1);
}

using Planner = RecoveryPlan (*)(const qx::PositionalReader&, std::int64_t, const qxresil::AbortTest*);

// A null abort test means the planner runs to its end. The image is alive for the whole call, as
// its reader needs.
RecoveryPlan run(Planner planner, const Image& image) { return planner(image.reader(), image.size, nullptr); }

// ---------------------------------------------------------------------------
// mp4-mdat-tail-moov

TEST(MdatTailMoov, LengthZeroMdatEndsWhereTheTailMovieBoxStarts) {
    for (int header : {8, 16}) {
        SCOPED_TRACE(header);
        // With the 8-byte header ftyp takes 20 bytes, the mdat starts at 20 and the movie box at
        // 20 + 8 + 4000 = 4028, so the new length is 4008. With the 16-byte header they are 4036
        // and 4016.
        const Image image = fileOf({ftyp(), mdatToEnd(4000, header), soundMoov(), freeBox(32)});
        const std::int64_t mdatAt = image.boxAt("mdat");
        const std::int64_t moovAt = image.boxAt("moov");
        const RecoveryPlan plan = run(qxresil::planMdatTailMoov, image);
        ASSERT_EQ(plan.patches.size(), 1u);
        if (header == 8) {
            EXPECT_EQ(plan.patches[0].offset, mdatAt);
            EXPECT_EQ(plan.patches[0].bytes, be32(static_cast<std::uint32_t>(moovAt - mdatAt)));
        } else {
            Bytes length;
            qxresil::appendBe64(length, static_cast<std::uint64_t>(moovAt - mdatAt));
            // The leading 32-bit 1 must stay, as it points to the 64-bit field. Only the 8 bytes
            // after the type are replaced.
            EXPECT_EQ(plan.patches[0].offset, mdatAt + 8);
            EXPECT_EQ(plan.patches[0].bytes, length);
        }
        EXPECT_EQ(plan.kind, "mp4-mdat-tail-moov");
        EXPECT_EQ(plan.evidence, "mdat 长度字段为 0，尾部 moov 完整：校正 mdat 长度");
        EXPECT_EQ(plan.firstOffset, mdatAt);
        EXPECT_EQ(plan.lastOffset, mdatAt + header);
        EXPECT_FALSE(plan.stop);
    }
}

TEST(MdatTailMoov, TheMovieBoxMustEndTheFileAloneOrWithTheBoxesAfterIt) {
    // The free box really takes 40 bytes (8 of header and 32 zeros) but says 48.
    const Box pastEnd = declaring(freeBox(32), 48);  // runs 8 bytes past the end of the file
    const Box toEnd = declaring(freeBox(32), 0);
    struct Case {
        const char* name;
        std::vector<Box> tail;
        std::int64_t strayBytes;  // zero bytes after the last box
        bool planned;
    };
    const std::vector<Case> cases = {
        {"movie box alone", {soundMoov()}, 0, true},
        {"then free and skip", {soundMoov(), freeBox(32), {"skip", Bytes(8, 0)}}, 0, true},
        {"then a free box running past the end", {soundMoov(), pastEnd}, 0, false},
        {"then a free box of length 0", {soundMoov(), toEnd}, 0, false},
        {"then 4 stray bytes", {soundMoov(), freeBox(32)}, 4, false},
        {"movie box without a trak", {moov({}), freeBox(8)}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Box> boxes{ftyp(), mdatToEnd(1000)};
        boxes.insert(boxes.end(), c.tail.begin(), c.tail.end());
        Image image = fileOf(boxes);
        // Raising the size alone adds zero bytes that belong to no box, so the chain of boxes
        // stops 4 bytes short of the end of the file.
        image.size += c.strayBytes;
        EXPECT_EQ(!run(qxresil::planMdatTailMoov, image).patches.empty(), c.planned);
    }
}

TEST(MdatTailMoov, ARejectedCandidateLetsTheSearchGoOn) {
    // A complete movie box inside the media data, followed by media bytes
    // that are no box: the real one at the tail is found after it.
    Image image = fileOf({ftyp(), mdatToEnd(3000), soundMoov(), freeBox(16)});
    const std::int64_t realMoov = image.boxAt("moov");
    const std::int64_t insideAt = image.boxAt("mdat") + 500;
    const Image inside = fileOf({soundMoov()}, insideAt);
    // The planted movie box lies over payload that was never stored. Its pieces come later than
    // the mdat's header piece, so boxAt still finds the mdat where it was.
    for (const auto& piece : inside.pieces) image.put(piece.first, piece.second);
    image.put(insideAt + soundMoov().length(), Bytes(64, 0xAB));
    const RecoveryPlan plan = run(qxresil::planMdatTailMoov, image);
    ASSERT_EQ(plan.patches.size(), 1u);
    // The mdat has to reach the real movie box: 8 + 3000 = 3008 bytes. Stopping at the planted one
    // would give 500 and cut off the rest of the media data.
    EXPECT_EQ(plan.patches[0].bytes, be32(static_cast<std::uint32_t>(realMoov - image.boxAt("mdat"))));
}

TEST(MdatTailMoov, AMovieBoxOverlappingTheMdatHeaderIsRefused) {
    // The last byte of a zero largesize doubles as the first byte of a movie
    // box's length: the mdat would shrink to 15 bytes, less than its header.
    // One starting right at the payload leaves an empty mdat of 16.
    for (const auto& [back, planned] : {std::pair{1, false}, std::pair{0, true}}) {
        SCOPED_TRACE(back);
        Image image = fileOf({ftyp(), mdatToEnd(0, 16)});
        // The empty mdat starts at 20 and its 16-byte header ends the file at 36. The movie box
        // goes to 35 or 36. Its length is below 2^24, so its first byte is 0 and the overlapped
        // largesize still reads as zero.
        const std::int64_t payload = image.size;
        const Image movie = fileOf({soundMoov()}, payload - back);
        for (const auto& piece : movie.pieces) image.put(piece.first, piece.second);
        const RecoveryPlan plan = run(qxresil::planMdatTailMoov, image);
        EXPECT_EQ(!plan.patches.empty(), planned);
        if (planned) {
            EXPECT_EQ(patchBytes(plan), (Bytes{0, 0, 0, 0, 0, 0, 0, 16}));
        }
    }
}

TEST(MdatTailMoov, OnlyTheLast8MiBAreSearched) {
    // The movie box's type bytes 8 MiB and 4 bytes before the end are just
    // out of reach; 8 MiB before it they are found.
    for (const auto& [after, planned] : {std::pair{kMiB * 8 - soundMoov().length() - 3, false},
                                         std::pair{kMiB * 8 - soundMoov().length() - 4, true}}) {
        SCOPED_TRACE(after);
        const Image image = fileOf({ftyp(), mdatToEnd(1000), soundMoov(), freeBox(after)});
        // Checks the test's own geometry. From the type bytes to the end there are the movie box
        // less 4 bytes, the 8-byte free header and `after` zeros, which makes 8 MiB + 1 in the
        // first case and exactly 8 MiB in the second.
        EXPECT_EQ(image.size - (image.boxAt("moov") + 4) > kMiB * 8, !planned);
        EXPECT_EQ(!run(qxresil::planMdatTailMoov, image).patches.empty(), planned);
    }
}

TEST(MdatTailMoov, ALengthBeyond32BitsNeedsTheLargeHeader) {
    // A length-0 mdat of more than 4 GiB: an 8-byte header cannot say it.
    const Image small = fileOf({ftyp(), mdatToEnd(5 * kGiB, 8), soundMoov()});
    // The true length does not fit in 32 bits, and a 16-byte header would take 8 bytes that belong
    // to the payload. The expected answer is no plan at all, not a truncated length.
    expectEmpty(run(qxresil::planMdatTailMoov, small));

    const Image large = fileOf({ftyp(), mdatToEnd(5 * kGiB, 16), soundMoov()});
    const RecoveryPlan plan = run(qxresil::planMdatTailMoov, large);
    ASSERT_EQ(plan.patches.size(), 1u);
    Bytes length;
    qxresil::appendBe64(length, static_cast<std::uint64_t>(large.boxAt("moov") - large.boxAt("mdat")));
    EXPECT_EQ(plan.patches[0].offset, large.boxAt("mdat") + 8);
    EXPECT_EQ(plan.patches[0].bytes, length);
}

TEST(MdatTailMoov, OnlyTheFirstLengthZeroMdatBeforeAnyMovieBox) {
    const std::vector<std::pair<const char*, std::vector<Box>>> cases = {
        {"stored length", {ftyp(), {"mdat", Bytes(100, 1)}, soundMoov()}},
        {"movie box first", {ftyp(), soundMoov(), mdatToEnd(100)}},
        {"header only", {ftyp(), mdatToEnd(0)}},
        {"a box past the end before it", {ftyp(), declaring({"free"}, 1 << 20), mdatToEnd(100), soundMoov()}},
    };
    for (const auto& [name, boxes] : cases) {
        SCOPED_TRACE(name);
        // In turn: the mdat has a stored length, the movie box comes before the mdat, nothing
        // follows the mdat header, and a box claiming 1 MiB in a tiny file keeps the walk from
        // reaching the mdat.
        expectEmpty(run(qxresil::planMdatTailMoov, fileOf(boxes)));
    }
}

// ---------------------------------------------------------------------------
// mp4-table-count

TEST(SampleTableCounts, ACountIsRewrittenToWhatTheBoxHolds) {
    std::vector<Box> tables = soundTables();
    tables[4] = table("stco", 1000, 998, 4);
    const Image image = fileOf({ftyp(), moov({trak(tables)}), mdatToEnd(100)});
    // 8 bytes of header and 4 of version and flags come before the count. The box length is true,
    // so the room left after the count, 3992 bytes at 4 each, gives 998 entries.
    const std::int64_t countAt = image.boxAt("stco") + 12;
    const RecoveryPlan plan = run(qxresil::planSampleTableCounts, image);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].offset, countAt);
    EXPECT_EQ(plan.patches[0].bytes, be32(998));
    EXPECT_EQ(plan.kind, "mp4-table-count");
    EXPECT_EQ(plan.evidence, "stco 计数 1000→998; ");
    EXPECT_EQ(plan.firstOffset, countAt);
    EXPECT_EQ(plan.lastOffset, countAt + 4);
}

// The entry sizes are 8 bytes for stts, co64 and ctts, 12 for stsc, and 4 for stsz and stss. Each
// case spoils just one count and keeps the samples at 10 in both stts and stsz, so a single patch
// is due. Counts that are too low are raised as well as high ones lowered.
TEST(SampleTableCounts, EveryTableTypeHasItsLayout) {
    struct Case {
        std::size_t index;
        Box box;
        std::int64_t countOffset;  // from the box start
        const char* evidence;
    };
    const std::vector<Case> cases = {
        {1, stts(3, 1, 10), 12, "stts 计数 3→1; "},
        {2, table("stsc", 0, 2, 12), 12, "stsc 计数 0→2; "},
        {4, table("co64", 7, 1, 8), 12, "co64 计数 7→1; "},
        {3, stszTable(11, 10), 16, "stsz 计数 11→10; "},
        {5, table("stss", 9, 3, 4), 12, "stss 计数 9→3; "},
        {5, table("ctts", 2, 10, 8, 1), 12, "ctts 计数 2→10; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.evidence);
        std::vector<Box> tables = soundTables();
        // Index 5 is past the five tables of a sound track: stss and ctts are added to them, while
        // the other cases replace a table.
        if (c.index < tables.size())
            tables[c.index] = c.box;
        else
            tables.push_back(c.box);
        const char* type = c.box.type;
        const Image image = fileOf({ftyp(), moov({trak(tables)})});
        const RecoveryPlan plan = run(qxresil::planSampleTableCounts, image);
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches[0].offset, image.boxAt(type) + c.countOffset);
        EXPECT_EQ(plan.evidence, c.evidence);
    }
}

TEST(SampleTableCounts, AtMost50MillionEntries) {
    // stco boxes of 50,000,000 and 50,000,001 entries claiming none, in a
    // sparse file of 200 MB.
    for (const auto& [entries, planned] : {std::pair{50000000LL, true}, std::pair{50000001LL, false}}) {
        SCOPED_TRACE(entries);
        std::vector<Box> tables = soundTables();
        tables[4] = table("stco", 0, 0, 4);
        // The entries are zeros that are never stored, yet they count in the length of the stco
        // and of each box around it. The box thus holds `entries` entries while its count says 0.
        tables[4].zeros = entries * 4;
        const Image image = fileOf({ftyp(), moov({trak(tables)})});
        const RecoveryPlan plan = run(qxresil::planSampleTableCounts, image);
        EXPECT_EQ(!plan.patches.empty(), planned);
        if (planned) {
            EXPECT_EQ(patchBytes(plan), be32(50000000));
        }
    }
}

TEST(SampleTableCounts, AConstantSizeStszCountsWhatTheSttsSums) {
    // stts: 3 entries of 7 samples, 21 in all.
    std::vector<Box> tables = soundTables();
    // The claimed number of entries is right, so the stts needs no patch and its sum can serve as
    // the reference: 3 * 7 = 21 against the 5 in the stsz.
    tables[1] = stts(3, 3, 7);
    tables[3] = stszConstant(5);
    const Image image = fileOf({ftyp(), moov({trak(tables)})});
    const RecoveryPlan plan = run(qxresil::planSampleTableCounts, image);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].offset, image.boxAt("stsz") + 16);
    EXPECT_EQ(plan.patches[0].bytes, be32(21));
    EXPECT_EQ(plan.evidence, "stsz 计数 5→21（stts 样本和）; ");

    // Agreeing already, or a sum over the entry limit: nothing to do.
    tables[3] = stszConstant(21);
    expectEmpty(run(qxresil::planSampleTableCounts, fileOf({ftyp(), moov({trak(tables)})})));
    // Two entries of 30,000,000 samples sum to 60,000,000, above the limit of 50,000,000 entries.
    tables[1] = stts(2, 2, 30000000);
    tables[3] = stszConstant(5);
    expectEmpty(run(qxresil::planSampleTableCounts, fileOf({ftyp(), moov({trak(tables)})})));
}

TEST(SampleTableCounts, ATrakThatCannotBeMadeToAgreeIsLeftAsItIs) {
    // The first trak is left as it is, the second (its stsc count corrected)
    // is planned; counts corrected in the first before it was left stay in
    // the evidence.
    std::vector<Box> remainder = soundTables();
    remainder[4] = table("stco", 1000, 998, 4);
    // The room after the count is 998 * 4 + 2 = 3994 bytes, which 4 does not divide, so the box
    // length gives no count to trust.
    remainder[4].body.insert(remainder[4].body.end(), {0, 0});  // 998 entries and 2 stray bytes
    std::vector<Box> againstStts = soundTables();
    againstStts[1] = stts(1, 1, 12);  // 12 samples where the stsz table has 10
    againstStts[4] = table("stco", 4, 2, 4);
    std::vector<Box> mended = soundTables();
    mended[2] = table("stsc", 6, 1, 12);
    struct Case {
        const char* name;
        std::vector<Box> first;
        const char* evidence;
    };
    for (const Case& c : {Case{"no whole number of entries", remainder, "stsc 计数 6→1; "},
                          Case{"stsz table against the stts sum", againstStts, "stco 计数 4→2; stsc 计数 6→1; "}}) {
        SCOPED_TRACE(c.name);
        const Image image = fileOf({ftyp(), moov({trak(c.first), trak(mended)})});
        const RecoveryPlan plan = run(qxresil::planSampleTableCounts, image);
        ASSERT_EQ(plan.patches.size(), 1u);
        // The second stsc in the file belongs to the second trak. The stco correction noted for
        // the first trak shows in the evidence only: neither a patch nor firstOffset may come from
        // it.
        EXPECT_EQ(plan.patches[0].offset, image.boxAt("stsc", 1) + 12);
        EXPECT_EQ(plan.evidence, c.evidence);
        EXPECT_EQ(plan.firstOffset, plan.patches[0].offset);
        // With no other trak to mend, the corrections noted on the way must vanish too, and the
        // plan is empty down to its evidence.
        expectEmpty(run(qxresil::planSampleTableCounts, fileOf({ftyp(), moov({trak(c.first)})})));
    }
}

// A length-0 box swallows the rest of the file, so the movie box behind it is out of reach. The
// stco of the last case has a body of 6 bytes where version, flags and count take 8.
TEST(SampleTableCounts, NothingOutsideASoundMovieWalk) {
    std::vector<Box> tables = soundTables();
    tables[4] = table("stco", 1000, 998, 4);
    const std::vector<std::pair<const char*, std::vector<Box>>> cases = {
        {"a length-0 box before the movie box", {ftyp(), mdatToEnd(100), moov({trak(tables)})}},
        {"a movie box past the end", {ftyp(), declaring({"moov"}, 1 << 20)}},
        {"an stco too short for its count", {ftyp(), moov({trak({{"stco", Bytes(6, 0)}})})}},
    };
    for (const auto& [name, boxes] : cases) {
        SCOPED_TRACE(name);
        expectEmpty(run(qxresil::planSampleTableCounts, fileOf(boxes)));
    }
}

// ---------------------------------------------------------------------------
// mp4-isolate-trak

TEST(IsolateBrokenTraks, ABrokenTrakBecomesFreeBesideSoundOnes) {
    std::vector<Box> broken = soundTables();
    // The 86-byte entry is still there but the count says 0, so the trak is broken although its
    // box lengths are all true.
    broken[0] = stsd({86}, 0);
    const Image image = fileOf({ftyp(), moov({trak(soundTables()), trak(broken), trak(soundTables())}), mdatToEnd(10)});
    const std::int64_t brokenAt = image.boxAt("trak", 1);
    const RecoveryPlan plan = run(qxresil::planIsolateBrokenTraks, image);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].offset, brokenAt + 4);
    // Only the type changes. The length stays, so a parser steps over the whole trak as free space
    // and no byte moves, which keeps the chunk offsets of the other traks valid.
    EXPECT_EQ(plan.patches[0].bytes, (Bytes{'f', 'r', 'e', 'e'}));
    EXPECT_EQ(plan.kind, "mp4-isolate-trak");
    EXPECT_EQ(plan.evidence, "隔离 1 条结构损坏的 trak（保留 2 条）");
    EXPECT_EQ(plan.firstOffset, brokenAt);
    // The reported range covers the whole trak that is given up, not just the 4 patched bytes.
    EXPECT_EQ(plan.lastOffset, brokenAt + trak(broken).length());
}

TEST(IsolateBrokenTraks, WhatMakesATrakBroken) {
    // 64 entries of 16 bytes sit on two limits at once: the table below shows that 65 entries or
    // an entry of 15 bytes make a trak broken.
    std::vector<std::uint32_t> sixtyFour(64, 16);
    const std::vector<std::pair<const char*, std::optional<Box>>> stsds = {
        {"no stsd", std::nullopt},
        {"stsd of 15 bytes", Box{"stsd", Bytes(7, 0)}},
        {"no entries", stsd({86}, 0)},
        {"65 entries", stsd(std::vector<std::uint32_t>(65, 16))},
        {"an entry of 15 bytes", stsd({15})},
        {"entries short of the end", [] { Box b = stsd({86}); b.body.resize(b.body.size() + 4); return b; }()},
        {"an entry past the end", stsd({86, 40}, 3)},
    };
    for (const auto& [name, box] : stsds) {
        SCOPED_TRACE(name);
        std::vector<Box> tables = soundTables();
        // An empty optional stands for the stsd being absent, so the table is taken out of the
        // trak and not replaced.
        if (box)
            tables[0] = *box;
        else
            tables.erase(tables.begin());
        const Image image = fileOf({ftyp(), moov({trak(tables), trak(soundTables())})});
        const RecoveryPlan plan = run(qxresil::planIsolateBrokenTraks, image);
        ASSERT_EQ(plan.patches.size(), 1u);
        EXPECT_EQ(plan.patches[0].offset, image.boxAt("trak") + 4);
        EXPECT_EQ(plan.evidence, "隔离 1 条结构损坏的 trak（保留 1 条）");
    }
    // 64 entries of 16 bytes, and two entries, are sound.
    std::vector<Box> many = soundTables();
    many[0] = stsd(sixtyFour);
    std::vector<Box> two = soundTables();
    two[0] = stsd({86, 40});
    expectEmpty(run(qxresil::planIsolateBrokenTraks, fileOf({ftyp(), moov({trak(many), trak(two)})})));
}

// Isolating is worth it only if something is left to play and something is in the way. One broken
// trak, two broken traks and a lone sound trak each miss one of these conditions.
TEST(IsolateBrokenTraks, NoPlanWithoutBothSoundAndBrokenTraks) {
    std::vector<Box> broken = soundTables();
    broken[0] = stsd({86}, 0);
    expectEmpty(run(qxresil::planIsolateBrokenTraks, fileOf({ftyp(), moov({trak(broken)})})));
    expectEmpty(run(qxresil::planIsolateBrokenTraks, fileOf({ftyp(), moov({trak(broken), trak(broken)})})));
    expectEmpty(run(qxresil::planIsolateBrokenTraks, fileOf({ftyp(), soundMoov()})));
}

// ---------------------------------------------------------------------------
// mp4-zero-head-tail-moov

// Zeros, then the movie box at `moovAt`, then a free box to `fileSize`.
Image zeroHeadFile(std::int64_t moovAt, std::int64_t fileSize) {
    const Box movie = soundMoov();
    // The free box fills the file to exactly fileSize, its own 8-byte header included. The boxes
    // after the zeros thus form an unbroken chain to the end.
    return fileOf({movie, freeBox(fileSize - moovAt - movie.length() - 8)}, moovAt);
}

TEST(ZeroHeadTailMoov, AZeroHeadGetsAFileHeaderReachingTheMovieBox) {
    const Image image = zeroHeadFile(65536, 131072);
    const RecoveryPlan plan = run(qxresil::planZeroHeadTailMoov, image);
    ASSERT_EQ(plan.patches.size(), 1u);
    EXPECT_EQ(plan.patches[0].offset, 0);
    // A 24-byte ftyp, then an mdat header at offset 24. The mdat must end where the movie box
    // starts: 65536 - 24 = 65512, or 0xFFE8.
    const Bytes expected = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                            'i', 's', 'o', 'm', 'm', 'p', '4', '1', 0, 0, 0xFF, 0xE8, 'm', 'd', 'a', 't'};
    EXPECT_EQ(plan.patches[0].bytes, expected);  // the mdat declares 65,512 bytes
    EXPECT_EQ(plan.kind, "mp4-zero-head-tail-moov");
    EXPECT_EQ(plan.evidence, "文件开头整段为零（至少 64 KiB），尾部 moov 完整：合成文件头，零区样本按没有内容跳过");
    EXPECT_EQ(plan.firstOffset, 0);
    EXPECT_EQ(plan.lastOffset, 65536);
}

TEST(ZeroHeadTailMoov, TheBoundsOfTheZeroHead) {
    struct Case {
        const char* name;
        std::int64_t moovAt, fileSize;
        std::int64_t strayByte;  // a non-zero byte at this offset, -1 none
        bool planned;
    };
    // The movie box at 65,535 begins with a zero length byte, so the first 64 KiB are still zeros
    // and its position alone decides. Offset 65535 is the last byte of those 64 KiB, and 65536 is
    // the first that may hold data. In the last case the movie box starts 64 MiB and 8 bytes
    // before the end.
    const std::vector<Case> cases = {
        {"131,072 bytes", 65536, 131072, -1, true},
        {"131,071 bytes", 65536, 131071, -1, false},
        {"movie box at 65,535", 65535, 131072, -1, false},
        {"a byte in the head", 65536, 131072, 65535, false},
        {"a byte after the head", 70000, 140000, 65536, true},
        {"movie box 64 MiB from the end", 65536, 65536 + 64 * kMiB + 8, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = zeroHeadFile(c.moovAt, c.fileSize);
        if (c.strayByte >= 0) image.put(c.strayByte, {1});
        EXPECT_EQ(!run(qxresil::planZeroHeadTailMoov, image).patches.empty(), c.planned);
    }
}

TEST(ZeroHeadTailMoov, AnMdatBeyond32BitsGetsTheLargeHeader) {
    const std::int64_t moovAt = 5 * kGiB;
    const Image image = zeroHeadFile(moovAt, moovAt + 4096);
    const RecoveryPlan plan = run(qxresil::planZeroHeadTailMoov, image);
    ASSERT_EQ(plan.patches.size(), 1u);
    Bytes mdat = cat({be32(1), {'m', 'd', 'a', 't'}});
    // The mdat starts after the 24-byte ftyp, so its length is moovAt - 24. With a 16-byte header
    // instead of 8 the patch has 24 + 16 = 40 bytes.
    qxresil::appendBe64(mdat, static_cast<std::uint64_t>(moovAt - 24));
    ASSERT_EQ(plan.patches[0].bytes.size(), 40u);
    EXPECT_EQ(Bytes(plan.patches[0].bytes.begin() + 24, plan.patches[0].bytes.end()), mdat);
}

// ---------------------------------------------------------------------------
// The abort test

// Each planner over a file it repairs, with an abort test that turns true at
// its nth call: every step that sees it ends without a plan.
TEST(Mp4OpenPlanner, AnAbortAnywhereEndsTheStepWithoutAPlan) {
    std::vector<Box> counts = soundTables();
    counts[4] = table("stco", 1000, 998, 4);
    std::vector<Box> broken = soundTables();
    broken[0] = stsd({86}, 0);
    const std::vector<std::pair<Planner, Image>> cases = {
        {qxresil::planMdatTailMoov, fileOf({ftyp(), mdatToEnd(4000), soundMoov(), freeBox(32)})},
        {qxresil::planSampleTableCounts, fileOf({ftyp(), moov({trak(soundTables()), trak(counts)})})},
        {qxresil::planIsolateBrokenTraks, fileOf({ftyp(), moov({trak(soundTables()), trak(broken)})})},
        {qxresil::planZeroHeadTailMoov, zeroHeadFile(70000, 140000)},
    };
    for (const auto& [planner, image] : cases) {
        int calls = 0;
        // Never true, so the planner finishes while the calls are counted. The count gives the
        // range for the loop below, which relies on a planner asking equally often each time it
        // reads the same file.
        const qxresil::AbortTest counting = [&calls] { return ++calls < 0; };
        const RecoveryPlan whole = planner(image.reader(), image.size, &counting);
        ASSERT_FALSE(whole.patches.empty());
        // Without a single call the loop below would run zero times and the test would pass
        // without checking anything.
        ASSERT_GT(calls, 0);
        for (int firesAt = 1; firesAt <= calls; ++firesAt) {
            SCOPED_TRACE(whole.kind + " aborted at call " + std::to_string(firesAt));
            int seen = 0;
            // Stays true from the nth call on, so a planner that asks again after the first yes
            // gets the same answer.
            const qxresil::AbortTest abort = [&seen, firesAt] { return ++seen >= firesAt; };
            expectEmpty(planner(image.reader(), image.size, &abort));
        }
        // A default-constructed abort test is passed by address, so the pointer is not null. It
        // has to act as no abort test at all and yield the same patches.
        const qxresil::AbortTest unset;
        EXPECT_EQ(planner(image.reader(), image.size, &unset).patches, whole.patches);
    }
}

// ---------------------------------------------------------------------------
// Damaged copies of a real clip, played with the plan laid over every read

struct AvioSource {
    qx::PositionalReader reader;
    std::int64_t size = 0;
    std::int64_t pos = 0;
};

int avioRead(void* opaque, std::uint8_t* buffer, int size) {
    auto* s = static_cast<AvioSource*>(opaque);
    const std::int64_t got = s->reader(s->pos, buffer, static_cast<std::uint64_t>(size));
    // A custom read callback reports the end with AVERROR_EOF, not with 0. Read errors take the
    // same way out, so FFmpeg sees them as the end of the file.
    if (got <= 0) return AVERROR_EOF;
    s->pos += got;
    return static_cast<int>(got);
}

std::int64_t avioSeek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<AvioSource*>(opaque);
    // AVSEEK_FORCE is a flag that may be combined with the whence value and has to be masked out
    // before comparing. AVSEEK_SIZE asks for the file size and must not move the position.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return s->size;
    case SEEK_SET: s->pos = offset; break;
    case SEEK_CUR: s->pos += offset; break;
    case SEEK_END: s->pos = s->size + offset; break;
    default: return -1;
    }
    return s->pos;
}

// `opened` means that the container opened and its streams could be probed. If either fails, the
// stream count and the frames keep their empty defaults.
struct Played {
    bool opened = false;
    int streams = 0;
    qxtest::Frames video;
};

// Opens the bytes with the patches laid over them and decodes the video.
Played play(const Bytes& file, const qxresil::PatchList& patches) {
    av_log_set_level(AV_LOG_QUIET);  // the zeroed frames' decode errors are expected
    Played out;
    AvioSource source{qxresil::patchedReader(brimlo::testing::readerOver(file), patches),
                      static_cast<std::int64_t>(file.size())};
    constexpr int kBuffer = 32768;
    // FFmpeg may free this buffer and allocate another while it works, so it must come from
    // av_malloc, and the local pointer must not be used once the context has it.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    AVIOContext* avio = avio_alloc_context(buffer, kBuffer, 0, &source, &avioRead, nullptr, &avioSeek);
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = avio;
    // Marks the I/O context as the caller's own: closing the input leaves `avio` alone, and it is
    // freed below whether or not the open succeeded.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&ctx, nullptr, nullptr, nullptr) == 0) {  // a failed open frees the context
        if (avformat_find_stream_info(ctx, nullptr) >= 0) {
            out.opened = true;
            out.streams = static_cast<int>(ctx->nb_streams);
            out.video = qxtest::videoFrames(ctx);
        }
        avformat_close_input(&ctx);
    }
    // Frees the buffer the context holds now, which may no longer be the one allocated above. This
    // comes before avio_context_free, which does not free the buffer.
    av_freep(&avio->buffer);
    avio_context_free(&avio);
    return out;
}

// Writes the patches into a copy of the file, for comparing bytes. Patches replace bytes in place
// and must lie within the file, as nothing here makes it grow.
Bytes applied(Bytes file, const qxresil::PatchList& patches) {
    for (const qxresil::Patch& p : patches) std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + p.offset);
    return file;
}

// A box of the clip found by its path from the top level (the nth trak when
// asked), using the engine's own walker.
qxresil::Mp4Box boxOf(const Bytes& file, std::initializer_list<const char*> path, int trakIndex = 0) {
    const auto reader = brimlo::testing::readerOver(file);
    std::vector<qxresil::Mp4Box> level;
    qxresil::listChildBoxes(reader, 0, static_cast<std::int64_t>(file.size()), nullptr, &level, nullptr);
    qxresil::Mp4Box found;
    for (const char* type : path) {
        // The index counts only at the trak level; elsewhere in the path the first box of the type
        // is taken. The predicate lowers `skip` only for matching types, so other boxes in between
        // do not count.
        int skip = std::string(type) == "trak" ? trakIndex : 0;
        const auto it = std::find_if(level.begin(), level.end(), [&](const qxresil::Mp4Box& b) {
            return b.typeName() == type && skip-- == 0;
        });
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
        // here and the next line leaves before `it` is dereferenced.
        EXPECT_NE(it, level.end()) << type;
        if (it == level.end()) return {};
        found = *it;
        level.clear();
        // Goes one level down: the next name in the path is looked up among the children of the
        // box just found.
        qxresil::listChildBoxes(reader, found.payloadOffset(), found.end(), nullptr, &level, nullptr);
    }
    return found;
}

TEST(Mp4OpenPlannerPlayback, EachDamagedClipPlaysOnceItsPlanIsLaid) {
    const Bytes clip = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac_6s.mp4"));
    // The undamaged clip is the measure for each case below. The checks on it make sure that equal
    // frame counts mean something and that decode errors come from the damage.
    const Played whole = play(clip, {});
    ASSERT_TRUE(whole.opened);
    ASSERT_EQ(whole.streams, 2);
    ASSERT_GT(whole.video.decoded, 100);
    ASSERT_EQ(whole.video.decodeErrors, 0);

    const qxresil::Mp4Box mdat = boxOf(clip, {"mdat"});
    const qxresil::Mp4Box stco = boxOf(clip, {"moov", "trak", "mdia", "minf", "stbl", "stco"});
    const qxresil::Mp4Box soundStsd = boxOf(clip, {"moov", "trak", "mdia", "minf", "stbl", "stsd"}, 1);
    // The true chunk count, read 12 bytes into the stco. The damage adds 2 to it and the plan has
    // to bring it back.
    const std::uint32_t chunks = qxresil::readBe32(clip.data() + stco.offset + 12);
    struct Case {
        const char* name;
        Planner planner;
        std::int64_t at;  // the damage: these bytes at this offset
        Bytes bytes;
        std::string evidence;
        // When false, the test says nothing about how the damaged clip behaves without the plan.
        bool failsUnrepaired;  // FFmpeg cannot open the damaged clip
        bool restored;         // the plan gives back the clip's own bytes
        int streams;
        bool headLost;  // the frames stored in the first 64 KiB are zeros
    };
    const std::vector<Case> cases = {
        {"mdat length 0", qxresil::planMdatTailMoov, mdat.offset, Bytes(4, 0),
         "mdat 长度字段为 0，尾部 moov 完整：校正 mdat 长度", true, true, 2, false},
        {"chunk offsets counted 2 too many", qxresil::planSampleTableCounts, stco.offset + 12, be32(chunks + 2),
         "stco 计数 " + std::to_string(chunks + 2) + "→" + std::to_string(chunks) + "; ", false, true, 2, false},
        {"the sound's first sample description too long", qxresil::planIsolateBrokenTraks, soundStsd.offset + 16,
         Bytes(4, 0xFF), "隔离 1 条结构损坏的 trak（保留 1 条）", false, false, 1, false},
        {"the first 64 KiB never written", qxresil::planZeroHeadTailMoov, 0, Bytes(65536, 0),
         "文件开头整段为零（至少 64 KiB），尾部 moov 完整：合成文件头，零区样本按没有内容跳过", true, false, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = clip;
        std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + c.at);
        const RecoveryPlan plan =
            c.planner(brimlo::testing::readerOver(damaged), static_cast<std::int64_t>(damaged.size()), nullptr);
        EXPECT_EQ(plan.evidence, c.evidence);
        if (c.failsUnrepaired) {
            EXPECT_FALSE(play(damaged, {}).opened);
        }
        if (c.restored) {
            // Damaged bytes plus patches must equal the clip byte for byte. The other two plans
            // cannot give that: one renames a trak, the other writes a new header over media data
            // that stays lost.
            EXPECT_EQ(applied(damaged, plan.patches), clip);
        }
        // The patches are laid over the reads and `damaged` itself is not changed, so this plays
        // the file the way the plan is meant to be used.
        const Played p = play(damaged, plan.patches);
        ASSERT_TRUE(p.opened);
        EXPECT_EQ(p.streams, c.streams);
        if (c.headLost) {
            // Every frame is there; those stored in the zeroed head do not
            // decode, the others do.
            EXPECT_EQ(p.video.packets.size(), whole.video.packets.size());
            EXPECT_GT(p.video.decoded, 0);
            EXPECT_LT(p.video.decoded, whole.video.decoded);
        } else {
            // Comparing the packets and not just their number also covers the isolated sound trak:
            // dropping it must leave the video exactly as it was.
            EXPECT_EQ(p.video.packets, whole.video.packets);
            EXPECT_EQ(p.video.decoded, whole.video.decoded);
            EXPECT_EQ(p.video.decodeErrors, 0);
        }
    }
}

}  // namespace
