/*
 * Checks a chunk's stored layout against its media. locateSampleChunk finds the chunk's run, reads
 * its offset and sample sizes from the tables, then has readRange cut the same bytes into access
 * units and compares the two size lists. Table and media steps charge the budget their context
 * points to, so the limits on range reads and access units add up over calls. Output arguments may
 * be partly filled on failure and count only when the result is true.
 */
#include "repair/Mp4WindowPrimitives.hpp"

#include "platform/BitReader.hpp"
#include "platform/ByteOrder.hpp"

#include <algorithm>

namespace qxresil::mp4window {

namespace {

bool sameUnit(const std::uint8_t* unit, std::size_t length, const std::vector<std::uint8_t>& copy) {
    // An empty copy matches nothing, so an in-band parameter set that the description lacks fails
    // the range.
    return !copy.empty() && length == copy.size() && std::equal(copy.begin(), copy.end(), unit);
}

// A slice that opens its picture and names the description's PPS.
bool sliceStartsPicture(const std::uint8_t* unit, std::size_t length, int type, const Mp4SampleEntryInfo& entry) {
    if (entry.isHevc) {
        if (type > 21 || length < 3) return false;
        auto r = platform::BitReader::rbsp(unit + 2, length - 2);
        if (r.bit() != 1) return false;  // first_slice_segment_in_pic_flag
        // Types 16 to 21 carry this extra bit, and it must be consumed before the PPS id: payload
        // A0 (bits 1 0 1) gives id 0, but would give 1 if the bit were left in place.
        if (type >= 16) r.bit();         // no_output_of_prior_pics_flag
        const std::uint32_t pps = r.ue();
        return !r.error() && pps == static_cast<std::uint32_t>(entry.ppsId);
    }
    auto r = platform::BitReader::rbsp(unit + 1, length - 1);
    const std::uint32_t firstMb = r.ue();
    const std::uint32_t sliceType = r.ue();
    const std::uint32_t pps = r.ue();
    // Requiring macroblock 0 refuses a further slice of the same picture, which would otherwise be
    // cut off as a unit of its own.
    return !r.error() && firstMb == 0 && sliceType < 10 && pps == static_cast<std::uint32_t>(entry.ppsId);
}

}  // namespace

bool readSampleSizes(SizeContext& context, std::uint64_t first, std::uint64_t count, std::vector<std::uint32_t>& sizes,
                     std::uint64_t& sum) {
    sizes.clear();
    sum = 0;
    Budget& budget = *context.budget;
    if (count > budget.limits.maxSamples) return budget.exhaust();
    // Comparing with the remainder avoids overflow in first + count.
    if (first > context.sampleCount || count > context.sampleCount - first) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t size = 0;
        if (!context.stsz->readEntry(first + i, 0, 4, size) || size == 0) return false;
        sizes.push_back(static_cast<std::uint32_t>(size));
        sum += size;
        if (sum > budget.limits.maxBytesPerRead) return budget.exhaust();
    }
    return true;
}

bool readRange(RangeContext& context, std::int64_t begin, std::int64_t end, std::vector<std::int64_t>& unitSizes) {
    unitSizes.clear();
    Budget& budget = *context.budget;
    const Mp4SampleEntryInfo& entry = *context.entry;
    if (begin >= end || begin < context.windowStart || end > context.windowEnd) return false;
    const auto length = static_cast<std::uint64_t>(end - begin);
    // The length is bounded before the buffer is allocated.
    if (length > budget.limits.maxBytesPerRead) return budget.exhaust();
    if (++budget.rangeReads > budget.limits.maxRangeReads) return budget.exhaust();
    std::vector<std::uint8_t> bytes(length);
    if (budget.read(begin, bytes.data(), length, true) != static_cast<std::int64_t>(length)) return false;

    const auto ls = static_cast<std::size_t>(entry.nalLengthSize);
    if (ls < 1 || ls > 4) return false;
    std::size_t pos = 0, unitStart = 0;
    bool picture = false;
    auto close = [&](std::size_t at) {
        // The count lives in the budget, so it runs on across ranges instead of restarting with
        // each one.
        if (++budget.accessUnits > budget.limits.maxSamples) return budget.exhaust();
        unitSizes.push_back(static_cast<std::int64_t>(at - unitStart));
        unitStart = at;
        picture = false;
        return true;
    };
    while (pos < bytes.size()) {
        if (!budget.proceed()) return false;
        if (bytes.size() - pos < ls + 2) return false;
        const std::size_t nalLength = platform::readBe(bytes.data() + pos, entry.nalLengthSize);
        // The check above guarantees ls + 2 bytes, so the subtraction cannot wrap. With 4-byte
        // lengths and 10 bytes left, 2 to 6 are accepted.
        if (nalLength < 2 || nalLength > bytes.size() - pos - ls) return false;
        const std::uint8_t* unit = bytes.data() + pos + ls;
        if (unit[0] & 0x80) return false;
        bool isPicture = false, startsUnit = false, passOver = false;
        const std::vector<std::uint8_t>* copy = nullptr;
        int type = 0;
        if (entry.isHevc) {
            // Admits types up to 40 in layer 0 only: the low bit of the first byte and the top
            // five of the second hold the layer id, and the low three hold the temporal id plus
            // one, which is never 0.
            if (unit[0] > 81 || (unit[0] & 1) != 0 || unit[1] > 7 || (unit[1] & 7) == 0) return false;
            type = unit[0] >> 1;
            isPicture = type < 32;
            startsUnit = (type >= 32 && type <= 35) || type == 39;
            copy = type == 32 ? &entry.vps : type == 33 ? &entry.sps : type == 34 ? &entry.pps : nullptr;
            // Type 40, a suffix SEI, passes without starting a unit, so it stays with the picture
            // before it.
            passOver = type == 35 || type == 39 || type == 40;
        } else {
            type = unit[0] & 0x1F;
            if (type < 1 || type > 23) return false;
            isPicture = type == 1 || type == 5;
            startsUnit = type >= 6 && type <= 9;
            copy = type == 7 ? &entry.sps : type == 8 ? &entry.pps : nullptr;
            passOver = type == 6 || type == 9 || type == 12;
        }
        // Closing at pos, before this NAL is handled, puts its length prefix into the new unit.
        // With 4-byte prefixes, a parameter set of 10 bytes and slices of 100 and 50 give units of
        // 118 and 54. Parameter sets ahead of the first slice close nothing, as no picture is open
        // yet.
        if (picture && (startsUnit || isPicture) && !close(pos)) return false;
        if (isPicture) {
            if (!sliceStartsPicture(unit, nalLength, type, entry)) return false;
            picture = true;
        } else if (copy) {
            if (!sameUnit(unit, nalLength, *copy)) return false;
        } else if (!passOver) {
            return false;
        }
        pos += ls + nalLength;
    }
    // Parameter sets or a delimiter left after the last slice fail the range, because they closed
    // its unit and no picture followed.
    return picture && close(bytes.size());
}

const StscRun* runOfChunk(const std::vector<StscRun>& runs, std::int32_t chunk) {
    // Finds the first run starting after the chunk, so the one before it is the only candidate.
    // For runs [0, 5) and [5, 9), chunk 5 gets the second and chunk 9 gets null.
    const auto it = std::upper_bound(runs.begin(), runs.end(), chunk,
                                     [](std::int32_t c, const StscRun& r) { return c < r.firstChunk; });
    if (it == runs.begin()) return nullptr;
    const StscRun& run = *(it - 1);
    return chunk < run.endChunk ? &run : nullptr;
}

bool locateSampleChunk(ChunkContext& context, std::int32_t chunk, std::int64_t& chunkOffset, std::int64_t& chunkEnd) {
    const StscRun* run = runOfChunk(*context.runs, chunk);
    if (!run) return false;
    std::uint64_t stored = 0;
    if (!context.offsets->readEntry(static_cast<std::uint64_t>(chunk), 0, context.offsets64 ? 8 : 4, stored) ||
        stored > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    Budget& budget = *context.sizes->budget;
    if (run->samplesPerChunk > budget.limits.maxSamples) return budget.exhaust();
    // A run with firstChunk 4, firstSample 20 and 3 samples per chunk puts chunk 6 at sample 20 +
    // 3 * 2 = 26.
    const std::uint64_t first = static_cast<std::uint64_t>(run->firstSample) +
                                std::uint64_t{run->samplesPerChunk} * static_cast<std::uint64_t>(chunk - run->firstChunk);
    std::vector<std::uint32_t> sizes;
    std::uint64_t sum = 0;
    if (!readSampleSizes(*context.sizes, first, run->samplesPerChunk, sizes, sum)) return false;
    chunkOffset = static_cast<std::int64_t>(stored);
    // The min turns an offset past the window end into zero room instead of a negative value that
    // would look huge once unsigned.
    if (static_cast<std::uint64_t>(context.windowEnd - std::min(context.windowEnd, chunkOffset)) < sum) return false;
    chunkEnd = chunkOffset + static_cast<std::int64_t>(sum);
    std::vector<std::int64_t> units;
    // A chunk declaring no samples fails here, since readRange refuses an empty range.
    if (!readRange(*context.range, chunkOffset, chunkEnd, units) || units.size() != sizes.size()) return false;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (units[i] != sizes[i]) return false;
    return true;
}

}  // namespace qxresil::mp4window
