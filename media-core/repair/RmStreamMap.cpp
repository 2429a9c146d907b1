#include "repair/RmStreamMap.hpp"

#include "io/ReadUpTo.hpp"
#include "platform/ByteOrder.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace qxresil {

namespace {

constexpr int kChunkHeader = 10;
constexpr int kDataHeader = 18;
// The shortest MDPR that holds its fixed fields and the stream name length.
constexpr std::uint32_t kMinMdpr = 46;
constexpr const char* kCodecTags[] = {"RV10", "RV20", "RV30", "RV40", "dnet", "cook", "sipr",
                                      "atrc", "raac", "racp", "ralf", "28_8", "14_4"};

// A RealVideo frame length or offset at b[i]: 2 bytes (14 bits) when bit 0x40
// of its first byte is set, else 4 bytes (30 bits). False when it does not
// fit the n bytes.
bool readVarNumber(const std::uint8_t* b, int n, int& i, std::uint32_t& value) {
    if (i + 2 > n) return false;
    if (b[i] & 0x40) {
        value = platform::readBe16(b + i) & 0x3FFF;
        i += 2;
        return true;
    }
    if (i + 4 > n) return false;
    value = ((platform::readBe16(b + i) & 0x3FFF) << 16) | platform::readBe16(b + i + 2);
    i += 4;
    return true;
}

enum class Walk { Ok, NoPlan };

struct Records {
    std::vector<RmStreamRecord> mdpr;
    std::int64_t dataPos = -1;
};

// One MDPR chunk at pos of `size` bytes into a record; false when its name or
// MIME type runs past the bytes read.
bool readMdpr(const qx::PositionalReader& reader, std::int64_t pos, std::uint32_t size, RmStreamRecord& record) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(std::min<std::int64_t>(size, kRmMdprReadBytes)));
    const std::size_t n = readUpTo(reader, pos, b.data(), b.size());
    if (n < kMinMdpr) return false;
    const std::size_t nameLength = b[40];
    const std::size_t mimeLengthAt = 41 + nameLength;
    if (mimeLengthAt >= n) return false;
    const std::size_t mimeLength = b[mimeLengthAt];
    const std::size_t mimeAt = mimeLengthAt + 1;
    if (mimeAt + mimeLength > n) return false;
    record.position = pos;
    record.size = size;
    record.streamNumber = static_cast<std::int32_t>(platform::readBe16(b.data() + 10));
    record.mimeType.assign(reinterpret_cast<const char*>(b.data() + mimeAt), mimeLength);
    const std::size_t specificAt = mimeAt + mimeLength + 4;
    if (specificAt > n) return true;
    const std::uint32_t specificLength = platform::readBe32(b.data() + specificAt - 4);
    if (specificLength < 8 || specificLength > n - specificAt) return true;
    const std::string_view specific(reinterpret_cast<const char*>(b.data() + specificAt), specificLength);
    for (const char* tag : kCodecTags) {
        if (specific.find(tag) != std::string_view::npos) {
            record.codecTag = tag;
            break;
        }
    }
    return true;
}

Walk walkChunks(const qx::PositionalReader& reader, std::int64_t fileSize, Records& out) {
    std::uint8_t h[kChunkHeader];
    if (fileSize < kChunkHeader || readUpTo(reader, 0, h, 8) != 8 || std::memcmp(h, ".RMF", 4) != 0)
        return Walk::NoPlan;
    std::int64_t pos = 0;
    for (int chunks = 0; chunks < kRmMaxChunks && pos + kChunkHeader <= fileSize; ++chunks) {
        if (readUpTo(reader, pos, h, sizeof h) != sizeof h) return Walk::NoPlan;
        const std::uint32_t size = platform::readBe32(h + 4);
        if (size < kChunkHeader) return Walk::NoPlan;
        // DATA may claim more than the file holds (a recording cut short, or
        // a writer that counts its header twice): the packet walk stops at
        // the end of the file anyway.
        if (std::memcmp(h, "DATA", 4) == 0) {
            out.dataPos = pos;
            break;
        }
        if (pos + std::int64_t{size} > fileSize) return Walk::NoPlan;
        if (std::memcmp(h, "MDPR", 4) == 0 && size >= kMinMdpr) {
            RmStreamRecord record;
            if (!readMdpr(reader, pos, size, record)) return Walk::NoPlan;
            out.mdpr.push_back(std::move(record));
            if (out.mdpr.size() > static_cast<std::size_t>(kRmMaxStreams)) return Walk::NoPlan;
        }
        pos += size;
    }
    return out.dataPos >= 0 && !out.mdpr.empty() ? Walk::Ok : Walk::NoPlan;
}

// The statistics of the packets at the start of DATA, per stream number;
// false when abort answered true or DATA holds nothing to walk. With
// `awaited` (stream numbers, none twice), the walk ends once each of them
// has a packet: the header's numbers then stand, whatever follows.
bool walkPackets(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t dataPos,
                 const AbortTest& abort, const std::vector<int>* awaited, std::map<int, RmPacketStats>& stats) {
    std::uint8_t h[kDataHeader];
    if (readUpTo(reader, dataPos, h, sizeof h) != sizeof h) return false;
    const std::uint32_t declared = platform::readBe32(h + 10);
    if (declared == 0 || fileSize < dataPos + 30) return false;
    const std::int64_t end = std::min(fileSize, dataPos + kRmPacketSpan);
    std::int64_t pos = dataPos + kDataHeader;
    std::uint8_t payload[kRmPayloadBytes];
    for (std::int64_t packets = 0; packets < std::min<std::int64_t>(declared, kRmMaxPackets) && pos + 12 <= end;
         ++packets) {
        if (abort && abort()) return false;
        std::uint8_t p[13];
        if (readUpTo(reader, pos, p, sizeof p) < 12) break;
        const std::uint32_t version = platform::readBe16(p);
        if (version > 1) break;
        const std::int64_t header = version == 0 ? 12 : 13;
        const std::int64_t length = platform::readBe16(p + 2);
        if (length < header || pos + length > fileSize) break;
        const std::int64_t a = length - header;
        const int n = static_cast<int>(readUpTo(reader, pos + header, payload,
                                                static_cast<std::size_t>(std::min<std::int64_t>(a, kRmPayloadBytes))));
        RmPacketStats& s = stats[static_cast<int>(platform::readBe16(p + 4))];
        ++s.packets;
        bool partial = false;
        if (!checkRealVideoPayloadSyntax(payload, n, a, partial)) s.realVideoSyntax = false;
        if (partial) ++s.partialFrames;
        if (n < 2 || payload[0] != 0x77 || payload[1] != 0x0B) s.swappedAc3Sync = false;
        if (s.firstLength < 0) s.firstLength = a;
        else if (a != s.firstLength) s.constantLength = false;
        pos += length;
        if (awaited && s.packets == 1 &&
            std::all_of(awaited->begin(), awaited->end(), [&](int number) { return stats.count(number) != 0; }))
            break;
    }
    return true;
}

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

bool checkRealVideoPayloadSyntax(const std::uint8_t* b, int n, std::int64_t a, bool& notWholeFrame) {
    notWholeFrame = false;
    if (!b || n < 3 || a < n) return false;
    const int type = b[0] >> 6;
    notWholeFrame = type != 1;
    if (type == 1) return a != 2;  // a whole frame behind a 2-byte header
    int i = type == 3 ? 1 : 2;
    std::uint32_t c = 0, d = 0;
    if (!readVarNumber(b, n, i, c) || !readVarNumber(b, n, i, d) || i + 1 > n) return false;
    const std::int64_t h = i + 1;  // the sequence byte after the two numbers
    if (a == h) return false;
    const std::int64_t rest = a - h;
    switch (type) {
        case 0: return d == 0 && rest < c;
        case 2: return rest == d && d <= c;
        default: return rest >= c;
    }
}

RecoveryPlan planRmStreamMap(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    if (!reader) return {};
    Records records;
    if (walkChunks(reader, fileSize, records) != Walk::Ok) return {};
    bool duplicates = false;
    for (std::size_t i = 0; i < records.mdpr.size(); ++i)
        for (std::size_t j = i + 1; j < records.mdpr.size(); ++j)
            duplicates = duplicates || records.mdpr[i].streamNumber == records.mdpr[j].streamNumber;

    // Without two records of one number, only a declared stream without
    // packets can make a plan: the walk ends once none is left.
    std::vector<int> numbers;
    if (!duplicates)
        for (const RmStreamRecord& r : records.mdpr) numbers.push_back(r.streamNumber);
    std::map<int, RmPacketStats> stats;
    if (!walkPackets(reader, fileSize, records.dataPos, abort, duplicates ? nullptr : &numbers, stats) ||
        stats.empty())
        return {};
    const auto declared = [&](int number) {
        return std::any_of(records.mdpr.begin(), records.mdpr.end(),
                           [&](const RmStreamRecord& r) { return r.streamNumber == number; });
    };
    const bool silentDeclared = std::any_of(records.mdpr.begin(), records.mdpr.end(),
                                            [&](const RmStreamRecord& r) { return !stats.count(r.streamNumber); });
    const bool steadyUndeclared = std::any_of(stats.begin(), stats.end(), [&](const auto& s) {
        return s.second.packets > 2 && !declared(s.first);
    });
    if (!duplicates && !(silentDeclared && steadyUndeclared)) return {};

    // The packet streams, by payload syntax.
    int steady = 0, videoLike = -1, audioLike = -1, videoLikeCount = 0, audioLikeCount = 0;
    for (const auto& [number, s] : stats) {
        if (s.packets <= 2) continue;
        ++steady;
        if (s.realVideoSyntax && s.packets <= 2 * s.partialFrames) {
            videoLike = number;
            ++videoLikeCount;
        } else if (s.swappedAc3Sync || s.constantLength) {
            audioLike = number;
            ++audioLikeCount;
        }
    }
    // The declared streams, by MIME type.
    const RmStreamRecord* video = nullptr;
    const RmStreamRecord* audio = nullptr;
    int videoRecords = 0, audioRecords = 0;
    for (const RmStreamRecord& r : records.mdpr) {
        if (contains(r.mimeType, "video")) {
            video = &r;
            ++videoRecords;
        } else if (contains(r.mimeType, "audio")) {
            audio = &r;
            ++audioRecords;
        }
    }
    if (videoRecords != 1 || audioRecords != 1 || videoLikeCount != 1 || audioLikeCount != 1 || steady != 2 ||
        videoLike == audioLike)
        return {};
    if (audio->codecTag == "dnet" && !stats[audioLike].swappedAc3Sync) return {};

    RecoveryPlan plan;
    std::string tail;
    for (const auto& [record, number] : {std::pair{video, videoLike}, std::pair{audio, audioLike}}) {
        if (record->streamNumber == number) continue;
        plan.patches.push_back(
            {record->position + 10, {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)}});
        tail += record->mimeType + " MDPR 流号 " + std::to_string(record->streamNumber) + "→" + std::to_string(number) +
                "；";
    }
    if (plan.patches.empty()) return {};
    plan.kind = "rm-stream-map";
    plan.evidence = std::string(duplicates ? "MDPR 流号重复" : "声明轨零包而未声明编号稳定有包") +
                    "：按载荷语法与 MIME 唯一配对 → " + tail;
    plan.firstOffset = records.mdpr.front().position;
    plan.lastOffset = records.dataPos;
    return plan;
}

}  // namespace qxresil
