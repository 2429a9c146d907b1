/*
 * Checks the text that describes a session's HDR output and the per-track decoding data that
 * opening a file collects. The text is tested first as a plain function over a table of inputs,
 * then through a core's media status, where a session without HDR facts must give no text. The
 * last test opens two files in turn on one core, since the track maps are refilled in place and
 * must not carry entries over.
 */
#include "core/status/HdrDescription.hpp"
#include "core/tracks/TrackLists.hpp"

#include "CoreTestFixture.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <gtest/gtest.h>

namespace {
using namespace coretest;
using qx::HdrDetailInputs;

TEST_F(CoreTest, HdrDetailJoinsCodecDecoderFactsAndOutputMode) {
    using O = std::optional<std::string>;
    // The inputs are, in order, the HDR facts, codec, decoder, fallback decoder name, DV
    // processing and output mode.
    struct Case { HdrDetailInputs in; O want; };
    // Without HDR facts there is no text at all. Otherwise a missing part takes its separator or
    // line with it, and the fourth input counts only when the third is missing. The output line
    // stays even for an empty mode.
    const Case cases[] = {
        {{std::nullopt, "HEVC", "VT", std::nullopt, std::nullopt, "EDR"}, std::nullopt},  // no HDR facts
        {{"PQ 1000 nits", "HEVC", "VT", "SW", std::nullopt, "EDR"}, "HEVC \u00B7 VT\nPQ 1000 nits\nOutput: EDR"},
        {{"PQ", "HEVC", std::nullopt, "SW", std::nullopt, "SDR"}, "HEVC \u00B7 SW\nPQ\nOutput: SDR"},  // prepared name
        {{"PQ", std::nullopt, "VT", std::nullopt, std::nullopt, "SDR"}, "VT\nPQ\nOutput: SDR"},
        {{"PQ", "HEVC", std::nullopt, std::nullopt, std::nullopt, ""}, "HEVC\nPQ\nOutput: "},
        {{"PQ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "SDR"}, "PQ\nOutput: SDR"},
        {{"PQ", "HEVC", "VT", std::nullopt, "P8.1 mapped", "EDR"}, "HEVC \u00B7 VT\nPQ\nDV processing: P8.1 mapped\nOutput: EDR"},
        // Text from the file is inserted as it stands, never read as a format.
        {{"%@ %s %n", "%@", std::nullopt, std::nullopt, std::nullopt, "%@"}, "%@\n%@ %s %n\nOutput: %@"},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::hdrDetailDescription(c.in), c.want) << c.want.value_or("none");
}

TEST_F(CoreTest, SessionsWithoutHdrFactsHaveNoHdrDetail) {
    auto core = makeCore();
    EXPECT_FALSE(core->mediaStatus().hdrDetailDescription());
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("flac.flac")));
    EXPECT_FALSE(core->mediaStatus().hdrDetailDescription());
    core->stop();
}

TEST_F(CoreTest, ThePreparationKeepsEachTracksDecodingMaterial) {
    auto core = makeCore({}, false);
    // h264_srt_ass.mkv: video #0, AAC #1, SRT #2, ASS #3.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_srt_ass.mkv")));
    // A reference, not a copy: it is read again after the second open to see the same maps
    // refilled.
    const qx::PerTrackMaps& maps = qx::openPreparationForTesting(*core).record().trackMaps;
    ASSERT_EQ(maps.audioParCopies.size(), 1u);
    ASSERT_TRUE(maps.audioParCopies.count(1));
    EXPECT_EQ(maps.audioParCopies.at(1)->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(maps.audioTrackTimeBases.at(1).den, 1000);  // Matroska's millisecond base
    ASSERT_EQ(maps.subTrackMeta.size(), 2u);
    EXPECT_EQ(maps.subTrackMeta.at(2).codecId, AV_CODEC_ID_SUBRIP);
    EXPECT_EQ(maps.subTrackMeta.at(3).codecId, AV_CODEC_ID_ASS);
    ASSERT_EQ(maps.subTrackPrivate.size(), 1u);  // only the ASS track has a script header
    const auto& header = maps.subTrackPrivate.at(3);
    // The header is stored as bytes, so the string is built from its range and needs no
    // terminating zero.
    EXPECT_NE(std::string(header.begin(), header.end()).find("[Script Info]"), std::string::npos);
    core->stop();

    // The next preparation rebuilds the maps for its own file.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("multilang.mkv")));
    // Three audio entries and one subtitle entry replace the first file's, and the ASS header
    // stored under track 3 must be gone.
    EXPECT_EQ(maps.audioParCopies.size(), 3u);  // the same record, filled again
    EXPECT_EQ(maps.subTrackMeta.size(), 1u);
    EXPECT_TRUE(maps.subTrackPrivate.empty());
    core->stop();
}

}  // namespace
