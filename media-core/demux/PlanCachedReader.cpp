#include "demux/PlanCachedReader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace qx {

namespace {

constexpr std::uint64_t kBlockBytes = 64 * 1024;
constexpr std::uint64_t kCachedReadMax = 32 * 1024;

struct Block {
    std::vector<std::uint8_t> bytes;
    std::int64_t offset = -1;
    std::int64_t length = 0;
    std::uint64_t stamp = 0;
};

struct Cache {
    PositionalReader reader;
    std::array<Block, 2> blocks;
    std::uint64_t clock = 0;
};

}  // namespace

PositionalReader qxOpenPlanCachedReader(PositionalReader reader) {
    auto cache = std::make_shared<Cache>();
    cache->reader = std::move(reader);
    return [cache](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
        if (length == 0 || length > kCachedReadMax || offset < 0) return cache->reader(offset, buffer, length);
        const std::int64_t end = offset + static_cast<std::int64_t>(length);
        for (auto& b : cache->blocks) {
            // A block serves a read it covers, or one that runs past the end of
            // the file when the block reached that end.
            const bool covers = b.offset >= 0 && b.offset <= offset &&
                                (b.offset + b.length >= end ||
                                 (b.length < static_cast<std::int64_t>(kBlockBytes) && offset < b.offset + b.length));
            if (!covers) continue;
            const std::int64_t n = std::min<std::int64_t>(b.offset + b.length - offset, static_cast<std::int64_t>(length));
            std::memcpy(buffer, b.bytes.data() + (offset - b.offset), static_cast<size_t>(n));
            b.stamp = ++cache->clock;
            return n;
        }
        Block& b = cache->blocks[0].stamp <= cache->blocks[1].stamp ? cache->blocks[0] : cache->blocks[1];
        b.bytes.resize(kBlockBytes);
        b.offset = -1;
        const std::int64_t got = cache->reader(offset, b.bytes.data(), kBlockBytes);
        if (got <= 0) return got;
        b.offset = offset;
        b.length = got;
        b.stamp = ++cache->clock;
        const std::int64_t n = std::min<std::int64_t>(got, static_cast<std::int64_t>(length));
        std::memcpy(buffer, b.bytes.data(), static_cast<size_t>(n));
        return n;
    };
}

}  // namespace qx
