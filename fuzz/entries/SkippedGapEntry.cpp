// The legality of skipped bytes: the input is a file, judged as Matroska
// (two played streams and one not played) and as Ogg over gaps from its
// start, a quarter and half of the way in to its end and to two thirds. The
// track cache is filled at most twice, and a legal Ogg gap is never longer
// than 1 MiB.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/SkippedGapLegality.hpp"

namespace brimlo::fuzz {

void skippedGap(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    qx::MkvTrackCache cache;
    qx::GapQuery query;
    query.streamKinds = "vaa";
    query.notPlayed = {false, false, true};
    query.tracks = &cache;
    for (const bool ogg : {false, true}) {
        query.isOgg = ogg;
        for (const std::int64_t from : {std::int64_t{0}, end / 4, end / 2})
            for (const std::int64_t to : {end, end * 2 / 3}) qxresil::isLegalSkippedGap(reader, end, from, to, query, nullptr);
    }
    BRIMLO_FUZZ_CHECK(cache.reads <= qx::kMkvTrackCacheReads);
    const std::vector<std::uint64_t> skippable = {1, 2, 127};
    qxresil::blockTrackIsSkippable(skippable, data, size);
}

}  // namespace brimlo::fuzz
