// QXDamageSnapshot: the stretches of the timeline the engine found damaged or
// not yet delivered, immutable once made (built on the main thread, read by
// the timeline controls).
//
// main, perTrack and pending are packed 24-byte little-endian records: int32
// kind, int32 track index (-1 in main and pending), int64 start and int64 end
// in microseconds (end exclusive). In main, adjacent spans of one kind are
// merged and ordered by time: kind 3 nothing playable, kind 2 partly damaged,
// kind 1 the mildest damage state. Every pending record has kind 4 and covers
// a stretch of a growing file not delivered yet. Any thread once made.
#pragma once

#include "platform/ByteOrder.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct QXDamageSpanRecord {
    std::int32_t kind = 0;
    std::int32_t track = -1;
    std::int64_t startUs = 0;
    std::int64_t endUs = 0;
};

struct QXDamageSnapshot {
    using Bytes = std::vector<std::uint8_t>;
    static constexpr std::size_t kRecordBytes = 24;

    QXDamageSnapshot(std::uint64_t generation, std::int64_t durationUs, std::int64_t availableEndUs, Bytes main,
                     Bytes perTrack, Bytes pending)
        : generation_(generation), durationUs_(durationUs), availableEndUs_(availableEndUs), main_(std::move(main)),
          perTrack_(std::move(perTrack)), pending_(std::move(pending)) {}

    // Changes whenever the damage map changes.
    std::uint64_t generation() const { return generation_; }
    std::int64_t durationUs() const { return durationUs_; }
    std::int64_t availableEndUs() const { return availableEndUs_; }
    const Bytes& main() const { return main_; }
    const Bytes& perTrack() const { return perTrack_; }
    const Bytes& pending() const { return pending_; }

    // Whole records of a table (trailing bytes are not one), and record i.
    static std::size_t recordCount(const Bytes& table) { return table.size() / kRecordBytes; }
    static QXDamageSpanRecord record(const Bytes& table, std::size_t i) {
        const std::uint8_t* p = table.data() + i * kRecordBytes;
        QXDamageSpanRecord r;
        r.kind = static_cast<std::int32_t>(platform::readLe(p, 4));
        r.track = static_cast<std::int32_t>(platform::readLe(p + 4, 4));
        r.startUs = static_cast<std::int64_t>(platform::readLe(p + 8, 8));
        r.endUs = static_cast<std::int64_t>(platform::readLe(p + 16, 8));
        return r;
    }
    // Appends one record, for the tables' producers.
    static void appendRecord(Bytes& table, const QXDamageSpanRecord& r) {
        platform::appendLe(table, static_cast<std::uint32_t>(r.kind), 4);
        platform::appendLe(table, static_cast<std::uint32_t>(r.track), 4);
        platform::appendLe(table, static_cast<std::uint64_t>(r.startUs), 8);
        platform::appendLe(table, static_cast<std::uint64_t>(r.endUs), 8);
    }

private:
    const std::uint64_t generation_;
    const std::int64_t durationUs_;
    const std::int64_t availableEndUs_;
    const Bytes main_;
    const Bytes perTrack_;
    const Bytes pending_;
};
