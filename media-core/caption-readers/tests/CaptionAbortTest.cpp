// Pause and abort: a paused read holds its thread until the caller lets go or
// another thread aborts; an abort ends the call without an error and every
// later call at once.
#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "BrimloPlayerZovudArod/QXCaptionSubtitleReader.hpp"
#include "CaptionTestMedia.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

// A pause test that holds the reader from its n-th question on and says so.
struct HoldAt {
    // Waits until the reader is held; false when the call ended first.
    bool waitHeld(std::future<void>& held, const std::atomic<bool>& finished) {
        while (held.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            if (finished.load()) return false;
        return true;
    }
    explicit HoldAt(int n) : remaining(n) {}
    std::atomic<int> remaining;
    std::promise<void> holding;
    std::atomic<bool> told{false};
    bool operator()() {
        if (remaining.fetch_sub(1) > 1) return false;
        if (!told.exchange(true)) holding.set_value();
        return true;
    }
};

// Runs the read on a thread of its own, held from its n-th question on,
// aborts the reader once it is held and gives what the read returned
// (something other than none when it was never assigned).
template <class Reader, class Read>
auto abortWhileHeld(Reader& reader, int n, const Read& read) {
    HoldAt hold(n);
    auto held = hold.holding.get_future();
    using Result = decltype(read(std::function<bool()>()));
    Result result{typename Result::value_type{}};
    std::atomic<bool> finished{false};
    std::thread reading([&] {
        result = read(std::ref(hold));
        finished = true;
    });
    EXPECT_TRUE(hold.waitHeld(held, finished)) << "the read never asked " << n << " times";
    reader.abort();
    reading.join();
    return result;
}

TEST(CaptionAbort, AbortFromAnotherThreadEndsAPausedAudioRead) {
    // Held at several depths: before the open, inside libavformat's reads,
    // inside the decoding loop.
    for (int n : {1, 3, 20, 60}) {
        SCOPED_TRACE(n);
        QXCaptionAudioReader reader(brimlo::testing::fixturePath("h264_aac.mp4").string(), -1);
        const auto result = abortWhileHeld(reader, n, [&](const std::function<bool()>& pause) {
            return reader.readMonoPCMFromSeconds(0.0, 2.0, pause);
        });
        EXPECT_FALSE(result.has_value());
        EXPECT_FALSE(reader.lastError().has_value());
        // Every later call ends at once, without an error.
        EXPECT_FALSE(reader.open());
        EXPECT_FALSE(reader.readMonoPCMFromSeconds(0.0, 1.0).has_value());
        EXPECT_FALSE(reader.lastError().has_value());
    }
}

TEST(CaptionAbort, AbortFromAnotherThreadEndsAPausedSubtitleRead) {
    const std::string path = brimlo::testing::fixturePath("h264_srt_ass.mkv").string();
    const int srt = captiontest::streamIndex(path, AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP);
    ASSERT_GE(srt, 0);
    for (int n : {1, 5}) {
        SCOPED_TRACE(n);
        QXCaptionSubtitleReader reader(path, srt);
        const auto result = abortWhileHeld(reader, n, [&](const std::function<bool()>& pause) {
            return reader.readCuesFromSeconds(0.0, 10.0, pause);
        });
        EXPECT_FALSE(result.has_value());
        EXPECT_FALSE(reader.lastError().has_value());
        EXPECT_FALSE(reader.readCuesFromSeconds(0.0, 10.0).has_value());
    }
}

TEST(CaptionAbort, APauseThatEndsLetsTheReadFinish) {
    QXCaptionAudioReader reader(brimlo::testing::fixturePath("pcm.wav").string(), -1);
    // Paused for the first two questions: two steps of waiting, then reading.
    int questions = 0;
    auto pcm = reader.readMonoPCMFromSeconds(0.5, 0.5, [&] { return ++questions <= 2; });
    ASSERT_TRUE(pcm.has_value());
    EXPECT_EQ(pcm->size(), 8000u);
    EXPECT_GT(questions, 2);
}

TEST(CaptionAbort, AbortWhileAnotherCallWaitsForTheReader) {
    // One thread is held inside a read; a second call queues behind it. The
    // abort ends both.
    QXCaptionAudioReader reader(brimlo::testing::fixturePath("pcm.wav").string(), -1);
    HoldAt hold(1);
    auto held = hold.holding.get_future();
    std::atomic<bool> secondOk{true}, finished{false};
    std::thread first([&] {
        reader.readMonoPCMFromSeconds(0.0, 1.0, std::ref(hold));
        finished = true;
    });
    EXPECT_TRUE(hold.waitHeld(held, finished));
    std::thread second([&] { secondOk = reader.readMonoPCMFromSeconds(0.0, 1.0).has_value(); });
    reader.abort();
    first.join();
    second.join();
    EXPECT_FALSE(secondOk.load());
}

}  // namespace
