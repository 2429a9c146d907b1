// Windows of the corpus's audio as 16 kHz mono: how many samples, where they
// sit on the time line, and the windows that reach past the audio.
#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "CaptionTestMedia.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

using captiontest::kRate;

namespace {

struct Case {
    const char* fixture;
    // How far, in 16 kHz samples, the tone may sit from its time: WebM's
    // millisecond clock puts each Opus stretch up to 0.5 ms off.
    int slack;
};

class WindowTest : public ::testing::TestWithParam<Case> {};

TEST_P(WindowTest, WindowsAtStartMiddleAndPastTheEnd) {
    const Case c = GetParam();
    QXCaptionAudioReader reader(brimlo::testing::fixturePath(c.fixture).string(), -1);
    ASSERT_TRUE(reader.open()) << reader.lastError()->localizedDescription;
    EXPECT_EQ(reader.sampleRate(), 16000);
    EXPECT_GT(reader.fileSize(), 0);

    struct Window {
        double start, duration;
        std::size_t minSamples, maxSamples;
    };
    const Window windows[] = {
        {0.0, 0.5, 8000, 8000},        // at the start: no pre-roll before 0
        {1.0, 0.5, 8000, 8000},        // in the middle: decoded from 0 s, placed at 1 s
        {0.25, 1.0, 16000, 16000},     // pre-roll clamped at the start
        {1.5, 1.0, 7000, 9000},        // crosses the end of the 2 s audio: cut there
        {3.0, 1.0, 0, 0},              // past the end: empty
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(testing::Message() << c.fixture << " window " << w.start << "+" << w.duration);
        auto pcm = reader.readMonoPCMFromSeconds(w.start, w.duration);
        ASSERT_TRUE(pcm.has_value()) << reader.lastError()->localizedDescription;
        EXPECT_GE(pcm->size(), w.minSamples);
        EXPECT_LE(pcm->size(), w.maxSamples);
        if (pcm->size() < 4000) continue;
        // Away from the file's first and last 40 ms (encoder ramps), the
        // samples follow the tone at their own time.
        const std::size_t from = w.start < 0.04 ? 640 : 0;
        const std::size_t to = std::min<std::size_t>(pcm->size(), static_cast<std::size_t>((1.96 - w.start) * kRate));
        const int lag = captiontest::bestLag(*pcm, w.start, from, to);
        EXPECT_LE(std::abs(lag), c.slack);
        EXPECT_GT(captiontest::correlation(*pcm, w.start, lag, from, to), 0.95);
    }
    EXPECT_FALSE(reader.lastError().has_value());
    EXPECT_GT(reader.bytesRead(), 0);
}

INSTANTIATE_TEST_SUITE_P(Corpus, WindowTest,
                         ::testing::Values(Case{"pcm.wav", 0}, Case{"flac.flac", 0}, Case{"h264_aac.mp4", 0},
                                           Case{"h264_flac.mkv", 0}, Case{"mp3.mp3", 0}, Case{"vp9_opus.webm", 8},
                                           Case{"h264_ac3.mov", 0}, Case{"vorbis.ogg", 0}),
                         [](const auto& info) {
                             std::string name = info.param.fixture;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(CaptionAudioReader, CoarseContainerClocksDoNotTearTheStream) {
    // FLV and ASF store times in milliseconds: 1024-sample AAC frames and
    // 2048-sample WMA frames do not fall on them. Frames that follow each
    // other stay joined, so the tone keeps one phase across every window.
    for (const char* fixture : {"h264_aac.flv", "wmv2_wmav2.asf"}) {
        SCOPED_TRACE(fixture);
        QXCaptionAudioReader reader(brimlo::testing::fixturePath(fixture).string(), -1);
        int lag = 0;
        for (double start : {0.5, 1.0}) {
            auto pcm = reader.readMonoPCMFromSeconds(start, 0.5);
            ASSERT_TRUE(pcm.has_value());
            ASSERT_EQ(pcm->size(), 8000u);
            const int here = captiontest::bestLag(*pcm, start, 0, pcm->size(), 36);
            EXPECT_GT(captiontest::correlation(*pcm, start, here, 0, pcm->size()), 0.95);
            if (start > 0.5) {
                EXPECT_NEAR(here, lag, 1);
            }
            lag = here;
        }
    }
}

TEST(CaptionAudioReader, TimelineOriginShiftsTheWindows) {
    // File time 1.0 s counts as 0.5 s on the caller's time line.
    QXCaptionAudioReader reader(brimlo::testing::fixturePath("pcm.wav").string(), -1);
    reader.setTimelineOriginUs(500'000);
    auto pcm = reader.readMonoPCMFromSeconds(0.5, 0.5);
    ASSERT_TRUE(pcm.has_value());
    ASSERT_EQ(pcm->size(), 8000u);
    EXPECT_EQ(captiontest::bestLag(*pcm, 1.0, 0, pcm->size()), 0);
    // The caller's 0 s lies before the file's first second is over: the
    // window holds file time 0.5 s to 1.5 s.
    auto early = reader.readMonoPCMFromSeconds(0.0, 1.0);
    ASSERT_TRUE(early.has_value());
    ASSERT_EQ(early->size(), 16000u);
    EXPECT_EQ(captiontest::bestLag(*early, 0.5, 0, early->size()), 0);
}

TEST(CaptionAudioReader, RefusesBadWindows) {
    QXCaptionAudioReader reader(brimlo::testing::fixturePath("pcm.wav").string(), -1);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const std::pair<double, double> bad[] = {{-1, 1},  {nan, 1},  {inf, 1},       {0, 0},
                                             {0, -1},  {0, nan},  {0, inf},       {0, 134217.73},
                                             {9223372036854.0, 1}};
    for (auto [start, duration] : bad) {
        SCOPED_TRACE(testing::Message() << start << "+" << duration);
        EXPECT_FALSE(reader.readMonoPCMFromSeconds(start, duration).has_value());
        ASSERT_TRUE(reader.lastError().has_value());
        EXPECT_EQ(reader.lastError()->code, AVERROR(EINVAL));
        EXPECT_EQ(reader.lastError()->domain, "QXCaptionAudioReader");
    }
    // The reader was never opened by a refused window.
    EXPECT_EQ(reader.bytesRead(), 0);
    EXPECT_TRUE(reader.readMonoPCMFromSeconds(0, 0.1).has_value());
    EXPECT_FALSE(reader.lastError().has_value());
}

TEST(CaptionAudioReader, ChoosesTheAudioStreamWhenTheIndexIsNotAudio) {
    const std::string path = brimlo::testing::fixturePath("h264_aac.mp4").string();
    const int video = captiontest::streamIndex(path, AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE);
    ASSERT_GE(video, 0);
    for (int index : {video, -1, 99}) {
        QXCaptionAudioReader reader(path, index);
        auto pcm = reader.readMonoPCMFromSeconds(0.5, 0.25);
        ASSERT_TRUE(pcm.has_value()) << index;
        EXPECT_EQ(pcm->size(), 4000u);
    }
}

TEST(CaptionAudioReader, FailedOpenIsFinalAndTouchesNothingAgain) {
    brimlo::testing::ScratchDir dir;
    const auto path = dir.path() / "later.wav";
    QXCaptionAudioReader reader(path.string(), -1);
    EXPECT_FALSE(reader.open());
    ASSERT_TRUE(reader.lastError().has_value());
    EXPECT_EQ(reader.lastError()->code, AVERROR(ENOENT));
    EXPECT_FALSE(reader.lastError()->localizedDescription.empty());
    // The file appears: the reader keeps its verdict.
    std::filesystem::copy_file(brimlo::testing::fixturePath("pcm.wav"), path);
    EXPECT_FALSE(reader.readMonoPCMFromSeconds(0, 1).has_value());
    ASSERT_TRUE(reader.lastError().has_value());
    EXPECT_EQ(reader.lastError()->code, AVERROR(ENOENT));
    EXPECT_EQ(reader.bytesRead(), 0);
}

TEST(CaptionAudioReader, RefusesWhatIsNotARegularFileOrHasNoAudio) {
    brimlo::testing::ScratchDir dir;
    const auto fifo = dir.path() / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto text = dir.path() / "notes.wav";
    brimlo::testing::writeFile(text, std::vector<std::uint8_t>(4096, 'x'));
    // A wave file whose audio is in a format no decoder knows (tag 0x7777).
    const auto unknown = dir.path() / "unknown.wav";
    {
        std::vector<std::uint8_t> wav;
        auto put = [&](std::initializer_list<int> bytes) {
            for (int b : bytes) wav.push_back(static_cast<std::uint8_t>(b));
        };
        const int dataBytes = 16000;
        const int riffBytes = 36 + dataBytes;
        put({'R', 'I', 'F', 'F', riffBytes & 0xFF, (riffBytes >> 8) & 0xFF, 0, 0, 'W', 'A', 'V', 'E'});
        put({'f', 'm', 't', ' ', 16, 0, 0, 0, 0x77, 0x77, 1, 0, 0x80, 0x3E, 0, 0, 0x80, 0x3E, 0, 0, 1, 0, 8, 0});
        put({'d', 'a', 't', 'a', dataBytes & 0xFF, (dataBytes >> 8) & 0xFF, 0, 0});
        wav.resize(wav.size() + dataBytes, 0x80);
        brimlo::testing::writeFile(unknown, wav);
    }
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {fifo.string(), AVERROR(EINVAL)},          // would block waiting for a writer
        {dir.path().string(), AVERROR(EISDIR)},
        {text.string(), AVERROR_INVALIDDATA},      // no container
        {brimlo::testing::fixturePath("h264.h264").string(), AVERROR_STREAM_NOT_FOUND},
        // Said as it is: a missing decoder is not exhausted memory.
        {unknown.string(), AVERROR_DECODER_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        QXCaptionAudioReader reader(c.path, -1);
        EXPECT_FALSE(reader.open());
        ASSERT_TRUE(reader.lastError().has_value());
        EXPECT_EQ(reader.lastError()->code, c.code);
    }
}

}  // namespace
