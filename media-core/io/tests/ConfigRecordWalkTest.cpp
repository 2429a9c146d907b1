// The shared walks of avcC and hvcC records and the readers of this floor on
// them: a truncated list, a zero-length or too-short unit and a missing count
// are refused by the walk and so by the validity checks and the configuration
// record suspicion alike, and bytes after the lists are left to each reader.
#include "io/AvcConfigRecord.hpp"
#include "io/ConfigRecordSuspicion.hpp"
#include "io/HevcConfigRecord.hpp"
#include "io/Mp4BoxParser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
    const char* name;
    Bytes record;
    bool walks;                // the shared walk reads every list whole
    std::vector<int> types;    // the list type of each unit visited, in order, when it walks
    std::size_t end;           // where the lists end, when it walks
};

// An avcC head: version 1, profile 100, level 31, 4-byte lengths, `sps` SPS.
Bytes avcHead(int sps) { return {1, 0x64, 0, 0x1F, 0xFF, static_cast<std::uint8_t>(0xE0 | sps)}; }

Bytes cat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kAvcSps = {0, 3, 0x67, 0x64, 0x1F};
const Bytes kAvcPps = {0, 2, 0x68, 0xEE};

// An hvcC head of 23 bytes with `arrays` arrays and 4-byte lengths.
Bytes hevcHead(int arrays) {
    Bytes head(23, 0);
    head[0] = 1;
    head[21] = 0x03;
    head[22] = static_cast<std::uint8_t>(arrays);
    return head;
}

// One array of one unit of NAL type `type` with `payload` after its header.
Bytes hevcArray(int type, Bytes payload = {0x01}) {
    const auto t = static_cast<std::uint8_t>(type);
    Bytes unit = cat({{static_cast<std::uint8_t>(t << 1), 0x01}, payload});
    return cat({{t, 0, 1, 0, static_cast<std::uint8_t>(unit.size())}, unit});
}

std::vector<int> walkAvc(const Bytes& record, bool& walks, std::size_t& end) {
    std::vector<int> types;
    walks = qx::walkAvcConfigSets(
        record,
        [&](int list, std::span<const std::uint8_t>) {
            types.push_back(list);
            return true;
        },
        &end);
    return types;
}

std::vector<int> walkHevc(const Bytes& record, bool& walks, std::size_t& end) {
    std::vector<int> types;
    walks = qx::walkHevcConfigArrays(
        record,
        [&](int type, std::span<const std::uint8_t>) {
            types.push_back(type);
            return true;
        },
        &end);
    return types;
}

TEST(ConfigRecordWalk, AvcRecordsWalkOnceForEveryReader) {
    const Case cases[] = {
        {"one SPS and one PPS", cat({avcHead(1), kAvcSps, {1}, kAvcPps}), true, {7, 8}, 16},
        {"high-profile bytes after the lists", cat({avcHead(1), kAvcSps, {1}, kAvcPps, {0xFC, 0xF8, 0xF8, 0}}), true,
         {7, 8}, 16},
        {"PPS cut short", cat({avcHead(1), kAvcSps, {1}, {0, 2, 0x68}}), false, {}, 0},
        {"zero-length SPS", cat({avcHead(1), {0, 0}, {1}, kAvcPps}), false, {}, 0},
        {"PPS count byte missing", cat({avcHead(1), kAvcSps}), false, {}, 0},
        {"SPS length field cut", cat({avcHead(1), {0}}), false, {}, 0},
        {"two SPS where the head says two", cat({avcHead(2), kAvcSps, kAvcSps, {1}, kAvcPps}), true, {7, 7, 8}, 21},
        {"two SPS where the head says three", cat({avcHead(3), kAvcSps, kAvcSps, {1}, kAvcPps}), false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool walks = false;
        std::size_t end = 0;
        const std::vector<int> types = walkAvc(c.record, walks, end);
        EXPECT_EQ(walks, c.walks);
        if (c.walks) {
            EXPECT_EQ(types, c.types);
            EXPECT_EQ(end, c.end);
        }
        // Every unit here has its list's NAL type, so the readers follow the walk.
        EXPECT_EQ(qx::avcConfigRecordValid(c.record.data(), c.record.size()), c.walks);
        EXPECT_EQ(qx::judgeConfigRecord(false, c.record.data(), c.record.size(), nullptr, 0),
                  c.walks ? qx::ConfigRecordVerdict::sound : qx::ConfigRecordVerdict::brokenLists);
    }
}

TEST(ConfigRecordWalk, HevcRecordsWalkOnceForEveryReader) {
    const Bytes whole = cat({hevcHead(3), hevcArray(32), hevcArray(33), hevcArray(34)});
    Bytes truncatedArray = cat({hevcHead(3), hevcArray(32), hevcArray(33), {34, 0}});
    Bytes zeroLength = cat({hevcHead(2), hevcArray(33), {34, 0, 1, 0, 0}});
    Bytes oneByteUnit = cat({hevcHead(2), hevcArray(33), {34, 0, 1, 0, 1, 34 << 1}});
    Bytes pastTheEnd = cat({hevcHead(2), hevcArray(33), {34, 0, 1, 0, 9, 34 << 1, 1}});
    const Case cases[] = {
        {"VPS, SPS and PPS", whole, true, {32, 33, 34}, whole.size()},
        // The validity check and the suspicion leave what follows the arrays alone.
        {"bytes after the arrays", cat({whole, {0xAB}}), true, {32, 33, 34}, whole.size()},
        {"truncated array header", truncatedArray, false, {}, 0},
        {"zero-length unit", zeroLength, false, {}, 0},
        {"unit shorter than its header", oneByteUnit, false, {}, 0},
        {"unit running past the end", pastTheEnd, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool walks = false;
        std::size_t end = 0;
        const std::vector<int> types = walkHevc(c.record, walks, end);
        EXPECT_EQ(walks, c.walks);
        if (c.walks) {
            EXPECT_EQ(types, c.types);
            EXPECT_EQ(end, c.end);
        }
        EXPECT_EQ(qx::hevcConfigRecordValid(c.record.data(), c.record.size()), c.walks);
        EXPECT_EQ(qx::judgeConfigRecord(true, c.record.data(), c.record.size(), nullptr, 0),
                  c.walks ? qx::ConfigRecordVerdict::sound : qx::ConfigRecordVerdict::brokenLists);
    }
}

TEST(ConfigRecordWalk, AVisitThatRefusesEndsTheWalk) {
    const Bytes record = cat({avcHead(1), kAvcSps, {1}, kAvcPps});
    int visits = 0;
    EXPECT_FALSE(qx::walkAvcConfigSets(record, [&](int, std::span<const std::uint8_t>) { return ++visits < 1; }));
    EXPECT_EQ(visits, 1);
    EXPECT_FALSE(qx::walkAvcConfigSets(Bytes(avcHead(0)), [](int, std::span<const std::uint8_t>) { return true; }))
        << "the head alone has no PPS count";
}

}  // namespace
