/*
 * Checks what a subtitle session holds right after it is prepared, first from bare streams and
 * then through a running player. The first test opens each fixture with libavformat and hands one
 * of its subtitle streams to prepareSubtitleSession, with no player involved. The second reads the
 * session from the player's subtitle feed after a file with subtitles, then after an audio-only
 * one on the same player.
 */
#include "core/tracks/SubtitleSession.hpp"

#include "CoreTestFixture.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace qx;

struct Input {
    AVFormatContext* ctx = nullptr;
    // A failed open leaves ctx null, which subtitle() and the destructor both accept, so a missing
    // fixture shows up as a null stream in the test.
    explicit Input(const std::string& path) {
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) == 0) avformat_find_stream_info(ctx, nullptr);
    }
    ~Input() { avformat_close_input(&ctx); }
    // The n-th subtitle stream (0-based), or null.
    const AVStream* subtitle(int n) const {
        for (unsigned i = 0; ctx && i < ctx->nb_streams; ++i)
            if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && n-- == 0) return ctx->streams[i];
        return nullptr;
    }
};

TEST(SubtitleSession, EachTextFormatIsRecognisedAndOnlyScriptedTracksCarryAHeader) {
    struct Case { const char* file; int nth; bool srt, movText, vtt, header; };
    const Case cases[] = {
        {"h264_srt_ass.mkv", 0, true, false, false, false},
        {"h264_srt_ass.mkv", 1, false, false, false, true},
        {"h264_movtext.mp4", 0, false, true, false, false},
        {"vp9_webvtt.webm", 0, false, false, true, false},
    };
    for (const auto& c : cases) {
        Input in(brimlo::testing::fixturePath(c.file).string());
        // The stream belongs to the context in `in`, so it is valid only until this pass of the
        // loop ends.
        const AVStream* st = in.subtitle(c.nth);
        ASSERT_NE(st, nullptr) << c.file;
        const SubtitleSession s = prepareSubtitleSession(st);
        EXPECT_TRUE(s.active) << c.file;
        EXPECT_EQ(s.isSRT, c.srt) << c.file << " #" << c.nth;
        EXPECT_EQ(s.isMovText, c.movText) << c.file;
        EXPECT_EQ(s.isVTT, c.vtt) << c.file;
        EXPECT_EQ(av_cmp_q(s.timeBase, st->time_base), 0) << c.file;
        EXPECT_EQ(s.readOrder, 0);
        EXPECT_EQ(s.cueBytes, 0);
        EXPECT_EQ(s.cueCount, 0);
        EXPECT_FALSE(s.capExceeded);
        EXPECT_TRUE(s.seenEvents.empty());
        EXPECT_EQ(!s.codecPrivate.empty(), c.header) << c.file << " #" << c.nth;
        if (c.header) {
            const std::string text(s.codecPrivate.begin(), s.codecPrivate.end());
            EXPECT_NE(text.find("[Script Info]"), std::string::npos);
        }
    }
    EXPECT_FALSE(prepareSubtitleSession(nullptr).active);
}

using coretest::CoreTest;
using coretest::S;

TEST_F(CoreTest, ASessionStartPreparesTheSelectedSubtitleTrackAndAnAudioOnlyOneNone) {
    auto core = makeCore({}, /*preview=*/false);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_srt_ass.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const SubtitleSession& s = qx::subtitleFeedForTesting(*core).snapshot();
    EXPECT_TRUE(s.active);
    EXPECT_TRUE(s.isSRT);
    // 2 is the track's own index, not its place in the subtitle list.
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), 2);
    core->stop();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("flac.flac")));
    EXPECT_FALSE(qx::subtitleFeedForTesting(*core).snapshot().active);
    core->stop();
}

}  // namespace
