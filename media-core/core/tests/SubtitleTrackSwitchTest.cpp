// Subtitle sources while a file plays: switching embedded tracks feeds the
// new track's cues (with its own header) to the renderer, off stops feeding,
// unknown indices change nothing, an external file replaces the embedded
// track, a refused file reports one error and keeps what was there, the
// generated captions track takes over and ends, and the size is clamped.
#include "CoreTestFixture.hpp"

#include "output/QXSubtitleRenderer.hpp"

#include <sys/stat.h>

#include <optional>

namespace coretest {
namespace {

using namespace std::chrono_literals;

class SubtitleTrackSwitch : public CoreTest {
protected:
    std::optional<bool> load(QXPlayerCore& core, const std::string& path, bool silent = false) {
        std::optional<bool> result;
        EXPECT_TRUE(core.tracks().loadSubtitleFile(path, silent, [&](bool ok) { result = ok; }));
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, 20s));
        return result;
    }
};

TEST_F(SubtitleTrackSwitch, SourcesWhilePlaying) {
    auto core = makeCore({}, /*preview=*/false);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_srt_ass.mkv")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& subtitleFeed = qx::subtitleFeedForTesting(*core);
    const auto& subs = qx::tracksForTesting(*core).subtitleRenderer();
    ASSERT_TRUE(subs);
    const auto& tracks = core->tracks().subtitleTrackList();
    ASSERT_EQ(tracks.size(), 2u);
    const std::int64_t srt = tracks[0].index, ass = tracks[1].index;
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), srt);

    // Every switch while playing: the new track's cues arrive from the seek it makes.
    for (std::int64_t track : {ass, srt, ass}) {
        SCOPED_TRACE(track);
        core->tracks().selectSubtitleTrackAtIndex(track);
        EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), track);
        ASSERT_TRUE(loop.runUntil([&] { return subs->trackEventCountForTesting() == 2; }, 20s));
        EXPECT_TRUE(subs->hasSubtitles());
    }
    core->tracks().selectSubtitleTrackAtIndex(99);  // not a track: nothing changes
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), ass);
    core->tracks().selectSubtitleTrackAtIndex(-1);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), -1);
    EXPECT_FALSE(subtitleFeed.snapshot().active);
    EXPECT_FALSE(subs->hasSubtitles());

    // An external file replaces the embedded subtitles.
    core->tracks().selectSubtitleTrackAtIndex(srt);
    EXPECT_EQ(load(*core, brimlo::testing::fixturePath("subs.vtt").string()), true);
    EXPECT_EQ(core->tracks().currentSubtitleTrackIndex(), -1);
    EXPECT_EQ(subs->trackEventCountForTesting(), 2);

    // A refused file: one error, the loaded track stays; a silent one reports nothing.
    brimlo::testing::ScratchDir dir;
    const std::string fifo = (dir.path() / "pipe.srt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int failuresBefore = delegate->failures();
    EXPECT_EQ(load(*core, fifo), false);
    EXPECT_EQ(load(*core, dir.path().string(), /*silent=*/true), false);
    ASSERT_EQ(delegate->failures(), failuresBefore + 1);
    EXPECT_EQ(delegate->events.back().code, -30);
    EXPECT_EQ(delegate->events.back().diagnosis, "subtitleLoad");
    EXPECT_EQ(subs->trackEventCountForTesting(), 2);

    // The generated captions track takes the display, then ends.
    core->tracks().beginGeneratedSubtitleTrackWithHeader("");
    EXPECT_TRUE(core->tracks().generatedSubtitleActive());
    core->tracks().appendGeneratedSubtitleEvent("0,0,Default,,0,0,0,,Live", 500000, 1000000);
    ASSERT_TRUE(loop.runUntil([&] { return subs->trackEventCountForTesting() == 1; }, 20s));
    core->tracks().endGeneratedSubtitleTrack();
    core->tracks().appendGeneratedSubtitleEvent("1,0,Default,,0,0,0,,Late", 900000, 1000000);
    EXPECT_FALSE(core->tracks().generatedSubtitleActive());
    EXPECT_EQ(subs->trackEventCountForTesting(), 0);

    const struct {
        double in, out;
    } scales[] = {{10, 3.0}, {0.1, 0.25}, {1.6, 1.6}, {1.6004, 1.6}};
    for (const auto& c : scales) {
        core->tracks().setSubtitleScale(c.in);
        EXPECT_DOUBLE_EQ(core->tracks().subtitleScale(), c.out) << c.in;
    }
}

}  // namespace
}  // namespace coretest
