// The steps of the MP4 sample-table window repair, each metered by the
// window budget and failing closed: reading a run of stored sample sizes,
// cutting a media byte range into access units that the sample description's
// parameter sets explain (one slice per picture, in-band parameter sets equal
// to the description's copies), and checking one chunk's media against its
// stored sizes. A syntax mismatch fails the step and leaves the budget alone;
// a limit fails it with the budget exhausted.
//
// Used on the thread running the window planner.
#pragma once

#include "repair/Mp4SampleEntry.hpp"
#include "repair/Mp4WindowBudget.hpp"

#include <cstdint>
#include <vector>

namespace qxresil::mp4window {

struct SizeContext {
    Budget* budget = nullptr;
    std::uint64_t sampleCount = 0;  // stsz sample_count
    TableReader* stsz = nullptr;
};

// The stored sizes of samples [first, first + count): at most maxSamples of
// them, none 0, summing to at most maxBytesPerRead.
bool readSampleSizes(SizeContext& context, std::uint64_t first, std::uint64_t count, std::vector<std::uint32_t>& sizes,
                     std::uint64_t& sum);

struct RangeContext {
    std::int64_t windowStart = 0;  // the bytes a range may come from
    std::int64_t windowEnd = 0;
    Budget* budget = nullptr;
    const Mp4SampleEntryInfo* entry = nullptr;
};

// Reads [begin, end) on the media account and cuts it into access units.
bool readRange(RangeContext& context, std::int64_t begin, std::int64_t end, std::vector<std::int64_t>& unitSizes);

// One sample-to-chunk entry as a run of chunks, 0-based.
struct StscRun {
    std::int32_t firstChunk = 0;
    std::int32_t endChunk = 0;  // exclusive
    std::uint32_t samplesPerChunk = 0;
    std::uint32_t entryIndex = 0;
    std::int64_t firstSample = 0;
};

struct ChunkContext {
    const std::vector<StscRun>* runs = nullptr;  // sorted by first chunk
    TableReader* offsets = nullptr;
    bool offsets64 = false;
    SizeContext* sizes = nullptr;
    std::int64_t windowEnd = 0;
    RangeContext* range = nullptr;
};

// Chunk c's stored offset and the end of its stored samples; true only when
// its media split into access units of exactly the stored sizes.
bool locateSampleChunk(ChunkContext& context, std::int32_t chunk, std::int64_t& chunkOffset, std::int64_t& chunkEnd);

// The run holding chunk c (bisection); null when none does.
const StscRun* runOfChunk(const std::vector<StscRun>& runs, std::int32_t chunk);

}  // namespace qxresil::mp4window
