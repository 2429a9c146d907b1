// The metering of the MP4 sample-table window repair: every read of the
// window planner goes through one Budget, which counts table and media bytes
// against their limits, asks the caller's abort test and watches a deadline;
// a TableReader reads table entries by index through a cached window of at
// most 64 KiB, so walking a table costs one read per window.
//
// Limits and aborts show only in the budget's state (kWindowCancelled,
// kWindowExhausted); once set, the state never changes again and every read
// fails, so the planner winds down at its next step.
//
// One budget per planner run, used on the thread running it; the budget must
// outlive the table readers and metadata readers made from it.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"

#include <cstdint>
#include <vector>

namespace qxresil::mp4window {

// The states of a budget and of the planner's result.
enum WindowState : std::int32_t {
    kWindowNothing = 0,       // running, or nothing found
    kWindowPlanned = 1,       // a plan was made
    kWindowCancelled = 2,     // the abort test fired
    kWindowExhausted = 3,     // a limit or the deadline was reached
    kWindowGuardChanged = 4,  // the bytes a decision rested on changed
};

struct Limits {
    std::uint64_t maxMetadataBytes = 16u << 20;  // sample tables and box headers
    std::uint64_t maxMediaBytes = 16u << 20;
    std::uint32_t maxSamples = 4096;  // samples per chunk, sizes per run, access units in all
    std::uint32_t maxRangeReads = 64;
    std::uint64_t maxBytesPerRead = 4u << 20;  // one media range, one chunk
    std::int32_t timeBudgetMs = 250;
};

struct Budget {
    Budget(const qx::PositionalReader* reader, const AbortTest* abort, const Limits& limits);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // True while work may go on; sets kWindowCancelled when the abort test
    // fires and kWindowExhausted when the deadline has passed.
    bool proceed();
    // One read on the media or the metadata account: the reader's count, or
    // -1 when the budget cannot proceed, the offset is negative or the
    // account has no room for length bytes (kWindowExhausted).
    std::int64_t read(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length, bool media);
    // A positional reader on the metadata account; holds only this budget.
    qx::PositionalReader metadataReader();
    // Marks a limit reached; returns false for the caller to pass on.
    bool exhaust();

    const qx::PositionalReader* reader = nullptr;
    const AbortTest* abort = nullptr;
    Limits limits;
    std::int64_t deadlineUs = 0;  // platform uptime clock
    std::int32_t state = kWindowNothing;
    std::uint64_t metadataBytes = 0;
    std::uint64_t mediaBytes = 0;
    std::uint32_t rangeReads = 0;
    std::uint32_t accessUnits = 0;
};

// Entries of one sample table (stsz, stco, co64, stts, stsc).
class TableReader {
public:
    TableReader() = default;
    TableReader(Budget* budget, std::int64_t firstEntry, std::uint32_t entryCount, std::uint32_t entrySize)
        : budget_(budget), firstEntry_(firstEntry), entryCount_(entryCount), entrySize_(entrySize) {}

    // The big-endian 4- or 8-byte field at byteOffset within entry `index`.
    bool readEntry(std::uint64_t index, std::uint32_t byteOffset, std::uint32_t width, std::uint64_t& value);

    std::int64_t firstEntry() const { return firstEntry_; }
    std::uint32_t entryCount() const { return entryCount_; }
    std::uint32_t entrySize() const { return entrySize_; }
    // Table offset of the cached window; UINT64_MAX when none.
    std::uint64_t cachedStart() const { return cachedStart_; }

    static constexpr std::uint64_t kWindowBytes = 65536;

private:
    Budget* budget_ = nullptr;
    std::int64_t firstEntry_ = 0;
    std::uint32_t entryCount_ = 0;
    std::uint32_t entrySize_ = 0;
    std::uint64_t cachedStart_ = UINT64_MAX;
    std::vector<std::uint8_t> cache_;
};

}  // namespace qxresil::mp4window
