// Cues of embedded text subtitle tracks: SubRip and ASS in Matroska, 3GPP
// timed text in MP4, WebVTT in WebM, read in windows one after another or
// anywhere.
#include "BrimloPlayerZovudArod/QXCaptionSubtitleReader.hpp"
#include "CaptionTestMedia.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <memory>

namespace {

// The corpus's subtitles: 0.2-0.9 s "First line", 1.0-1.8 s "Second line"
// (with italics markup in every format), moved by `shift` seconds in files
// whose muxer moved every stream so the audio's encoder delay starts at 0.
QXCaptionSubtitleCue first(double shift) { return {0.2 + shift, 0.9 + shift, "First line"}; }
// In the files moved by 0.021 s this cue runs from 1.021 to 1.821 s.
QXCaptionSubtitleCue second(double shift) { return {1.0 + shift, 1.8 + shift, "Second line"}; }

// Compares count, order, times and text. The size check comes first because it ends this helper on
// a mismatch, before want[i] could be read out of range; the calling test still goes on. Times may
// differ by 1 ms, text must match exactly.
void expectCues(const std::vector<QXCaptionSubtitleCue>& got, const std::vector<QXCaptionSubtitleCue>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].start(), want[i].start(), 0.001);
        EXPECT_NEAR(got[i].end(), want[i].end(), 0.001);
        EXPECT_EQ(got[i].text(), want[i].text());
    }
}

struct Track {
    const char* fixture;
    AVCodecID codec;
    double shift;
};

std::string trackPath(const Track& t) { return brimlo::testing::fixturePath(t.fixture).string(); }
// Gives -1 when the file cannot be opened or has no subtitle stream of that codec.
int trackIndex(const Track& t) { return captiontest::streamIndex(trackPath(t), AVMEDIA_TYPE_SUBTITLE, t.codec); }
// Builds a new reader on each call, so packet and seek counts never carry over from another test.
std::unique_ptr<QXCaptionSubtitleReader> readerFor(const Track& t) {
    return std::make_unique<QXCaptionSubtitleReader>(trackPath(t), trackIndex(t));
}

class SubtitleTrackTest : public ::testing::TestWithParam<Track> {};

TEST_P(SubtitleTrackTest, CuesOfTheWholeFile) {
    ASSERT_GE(trackIndex(GetParam()), 0);
    auto owned = readerFor(GetParam());
    QXCaptionSubtitleReader& reader = *owned;
    // The message is evaluated only when the assertion fails, so lastError() is dereferenced only
    // after a failed open.
    ASSERT_TRUE(reader.open()) << reader.lastError()->localizedDescription;
    auto cues = reader.readCuesFromSeconds(0.0, 60.0);
    ASSERT_TRUE(cues.has_value()) << reader.lastError()->localizedDescription;
    expectCues(*cues, {first(GetParam().shift), second(GetParam().shift)});
}

// Nothing calls open() here: the first read has to open the file itself. With a shift of 0.021 the
// windows are [0, 1.021), [1.021, 2.021) and [2.021, 62.021), each starting where the one before
// ended, which is what lets the seek count stay at 0.
TEST_P(SubtitleTrackTest, WindowsOneAfterAnotherNeverSeek) {
    auto owned = readerFor(GetParam());
    QXCaptionSubtitleReader& reader = *owned;
    // The second cue starts exactly at the first window's end: it belongs to
    // the next window, which gets it from the look-ahead.
    const double shift = GetParam().shift, boundary = 1.0 + shift;
    auto one = reader.readCuesFromSeconds(0.0, boundary);
    ASSERT_TRUE(one.has_value());
    expectCues(*one, {first(shift)});
    auto two = reader.readCuesFromSeconds(boundary, 1.0);
    ASSERT_TRUE(two.has_value());
    expectCues(*two, {second(shift)});
    auto beyond = reader.readCuesFromSeconds(boundary + 1.0, 60.0);
    ASSERT_TRUE(beyond.has_value());
    EXPECT_TRUE(beyond->empty());
    EXPECT_EQ(reader.seekCount(), 0u);
}

// The window limits leave room for every shift in the suite. The second cue starts between 1.0 and
// 1.021 s, inside [0.95, 1.95) but outside [0, 0.95); the first starts between 0.2 and 0.221 s,
// before the window at 0.5.
TEST_P(SubtitleTrackTest, WindowsAnywhereSeek) {
    auto owned = readerFor(GetParam());
    QXCaptionSubtitleReader& reader = *owned;
    const double shift = GetParam().shift;
    auto later = reader.readCuesFromSeconds(0.95, 1.0);
    ASSERT_TRUE(later.has_value());
    expectCues(*later, {second(shift)});
    // A cue that started before the window and lasts into it is not returned.
    auto inside = reader.readCuesFromSeconds(0.5, 0.4);
    ASSERT_TRUE(inside.has_value());
    EXPECT_TRUE(inside->empty());
    auto earlier = reader.readCuesFromSeconds(0.0, 0.95);
    ASSERT_TRUE(earlier.has_value());
    expectCues(*earlier, {first(shift)});
    // One seek per read so far: a first window that does not start at 0, then two jumps backwards.
    // The count is taken before the read past the end, so that read's seeks are left open.
    EXPECT_EQ(reader.seekCount(), 3u);
    // Past the end of the file: nothing.
    auto past = reader.readCuesFromSeconds(100.0, 10.0);
    ASSERT_TRUE(past.has_value());
    EXPECT_TRUE(past->empty());
}

TEST_P(SubtitleTrackTest, TheSameWindowTwiceReadsNothing) {
    auto owned = readerFor(GetParam());
    QXCaptionSubtitleReader& reader = *owned;
    auto once = reader.readCuesFromSeconds(0.0, 1.5);
    ASSERT_TRUE(once.has_value());
    // Both counters are saved after the first read, so the comparisons below measure the repeated
    // read alone.
    const auto packets = reader.packetsRead(), seeks = reader.seekCount();
    auto twice = reader.readCuesFromSeconds(0.0, 1.5);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, *once);
    EXPECT_EQ(reader.packetsRead(), packets);
    EXPECT_EQ(reader.seekCount(), seeks);
}

INSTANTIATE_TEST_SUITE_P(Corpus, SubtitleTrackTest,
                         ::testing::Values(Track{"h264_srt_ass.mkv", AV_CODEC_ID_SUBRIP, 0.021},
                                           Track{"h264_srt_ass.mkv", AV_CODEC_ID_ASS, 0.021},
                                           Track{"h264_movtext.mp4", AV_CODEC_ID_MOV_TEXT, 0.0},
                                           Track{"vp9_webvtt.webm", AV_CODEC_ID_WEBVTT, 0.007}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names. The codec name separates the two Matroska
                             // tracks, and the loop replaces the rest: h264_srt_ass.mkv with
                             // SubRip becomes h264_srt_ass_mkv_subrip.
                             std::string name = std::string(info.param.fixture) + "_" + avcodec_get_name(info.param.codec);
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(CaptionSubtitleReader, TimelineOriginShiftsTheCues) {
    // File time 0.5 s counts as 0 s: the first cue starts before it.
    const Track track{"h264_movtext.mp4", AV_CODEC_ID_MOV_TEXT, 0.0};
    QXCaptionSubtitleReader reader(trackPath(track), trackIndex(track));
    // The origin is taken off each cue time: the second cue moves from 1.0-1.8 s to 0.5-1.3 s,
    // while the first would start at -0.3 s, outside the window.
    reader.setTimelineOriginUs(500'000);
    auto cues = reader.readCuesFromSeconds(0.0, 10.0);
    ASSERT_TRUE(cues.has_value());
    expectCues(*cues, {QXCaptionSubtitleCue(0.5, 1.3, "Second line")});
}

TEST(CaptionSubtitleReader, RefusesStreamsThatAreNotSubtitles) {
    const std::string path = brimlo::testing::fixturePath("h264_srt_ass.mkv").string();
    const int audio = captiontest::streamIndex(path, AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_NONE);
    // A real stream of the wrong type, a negative index and one past the last stream must all end
    // in the same error.
    for (int index : {audio, -1, 99}) {
        SCOPED_TRACE(index);
        QXCaptionSubtitleReader reader(path, index);
        EXPECT_FALSE(reader.open());
        ASSERT_TRUE(reader.lastError().has_value());
        EXPECT_EQ(reader.lastError()->code, AVERROR_STREAM_NOT_FOUND);
        EXPECT_EQ(reader.lastError()->domain, "QXCaptionSubtitleReader");
        // Final: a read repeats the error.
        EXPECT_FALSE(reader.readCuesFromSeconds(0, 1).has_value());
        EXPECT_EQ(reader.lastError()->code, AVERROR_STREAM_NOT_FOUND);
    }
}

TEST(CaptionSubtitleReader, RefusesBadWindows) {
    const Track track{"h264_movtext.mp4", AV_CODEC_ID_MOV_TEXT, 0.0};
    QXCaptionSubtitleReader reader(trackPath(track), trackIndex(track));
    const double nan = std::nan("");
    // The last pair tests overflow: in microseconds its start still fits a signed 64-bit integer,
    // but start plus 1 s gives 9223372036855000000, above the maximum of 9223372036854775807.
    const std::pair<double, double> bad[] = {{-1, 1}, {nan, 1}, {0, 0}, {0, nan}, {0, INFINITY}, {9223372036854.0, 1}};
    for (auto [start, duration] : bad) {
        SCOPED_TRACE(testing::Message() << start << "+" << duration);
        EXPECT_FALSE(reader.readCuesFromSeconds(start, duration).has_value());
        ASSERT_TRUE(reader.lastError().has_value());
        EXPECT_EQ(reader.lastError()->code, AVERROR(EINVAL));
    }
    // Unlike a wrong stream, a refused window is not final: the same reader serves the next valid
    // window, and that success clears the error.
    EXPECT_TRUE(reader.readCuesFromSeconds(0, 1).has_value());
    EXPECT_FALSE(reader.lastError().has_value());
}

}  // namespace
