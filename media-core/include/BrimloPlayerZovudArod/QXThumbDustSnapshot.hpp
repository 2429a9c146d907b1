// QXThumbDustSnapshot: the timeline thumbnailer's colour strip, immutable once
// made (built on the main thread, read by the timeline controls).
//
// keys: 16-byte records, one per keyframe of a trusted container index, in
// index order: int64 key time (microseconds relative to the timeline origin;
// may be negative), int64 byte position of the keyframe in the file.
// covers: 40-byte records in ascending key order: int64 key time, int64
// coverage low, int64 coverage high (relative microseconds), float32 hue
// (0 to below 1), saturation (0...1), luma (0...1), valid (1 when a colour is
// known for the key, else 0 and the three colour values 0).
// All values in the machine's native byte order. Any thread once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct QXThumbDustKey {
    std::int64_t timeUs = 0;
    std::int64_t bytePos = 0;
};

struct QXThumbDustCover {
    std::int64_t keyUs = 0;
    std::int64_t startUs = 0;
    std::int64_t endUs = 0;
    float hue = 0;
    float sat = 0;
    float luma = 0;
    float valid = 0;
};

class QXThumbDustSnapshot {
public:
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::size_t kKeyRecordBytes = 16;
    static constexpr std::size_t kCoverRecordBytes = 40;

    // Keeps its arguments; a null keys table reads as empty.
    QXThumbDustSnapshot(std::uint64_t generation, std::shared_ptr<const Bytes> keys, Bytes covers,
                        std::int64_t sweepSpacingUs);

    std::uint64_t generation() const { return generation_; }
    const Bytes& keys() const { return *keys_; }
    const Bytes& covers() const { return covers_; }
    std::int64_t sweepSpacingUs() const { return sweepSpacingUs_; }

    // Whole records in each table (a trailing partial record is not one).
    std::size_t keyCount() const { return keys_->size() / kKeyRecordBytes; }
    std::size_t coverCount() const { return covers_.size() / kCoverRecordBytes; }
    QXThumbDustKey key(std::size_t i) const;
    QXThumbDustCover cover(std::size_t i) const;

    // Record writers for the tables' producers.
    static void appendKey(Bytes& table, const QXThumbDustKey& k);
    static void appendCover(Bytes& table, const QXThumbDustCover& c);

private:
    const std::uint64_t generation_;
    const std::shared_ptr<const Bytes> keys_;
    const Bytes covers_;
    const std::int64_t sweepSpacingUs_;
};
