// The whole program, headless, on a recording still being written: a
// fragmented MP4 that the test appends to more slowly than it plays, as a
// screen recorder or a capture tool writes it. Playback waits at the write
// front each time it gets there and goes on to the end of what is written.
#include "program/ChildProgram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr double kFilmSeconds = 24;
constexpr int kSteps = 105;
// The writer adds 0.8 s of film per second.
constexpr auto kStepEvery = std::chrono::duration<double>(kFilmSeconds / 0.8 / kSteps);

// Five runs in a row: the film is written at 0.8x real time in 105 steps
// (each step ends wherever its share of the bytes ends, mostly inside a
// fragment), the player is started 1 s after the writer, and each run plays
// past 23 s of the 24.
TEST(ProgramGrowingRecording, AFragmentedRecordingPlaysToItsEndWhileWritten) {
    brimlo::testing::ScratchDir scratch;
    const auto film = scratch.path() / "film.mp4";
    // A key picture every 2 s: twelve fragments, so twelve fragment headers
    // for the writer's steps to cut.
    ASSERT_TRUE(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24:duration=24", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=48000:duration=24", "-c:v", "libx264", "-preset", "veryfast",
                           "-g", "48", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags",
                           "+frag_keyframe+empty_moov+default_base_moof", film.string()}));
    const auto bytes = brimlo::testing::readFile(film);
    ASSERT_GT(bytes.size(), 100'000u);

    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const auto recording = scratch.path() / ("recording-" + std::to_string(run) + ".mp4");
        const auto config = scratch.path() / ("config-" + std::to_string(run));
        const auto log = scratch.path() / ("player-" + std::to_string(run) + ".log");
        std::atomic<bool> stop{false};
        // The writer holds the file open from the first step to the last, as a recorder does.
        std::ofstream out(recording, std::ios::binary);
        ASSERT_TRUE(out.good());
        std::thread writer([&] {
            for (int i = 0; i < kSteps && !stop.load(); ++i) {
                const std::size_t from = bytes.size() * i / kSteps, to = bytes.size() * (i + 1) / kSteps;
                out.write(reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::streamsize>(to - from));
                out.flush();
                std::this_thread::sleep_for(kStepEvery);
            }
            out.close();
        });
        std::this_thread::sleep_for(1s);
        ChildProgram player(config, log, {recording.string()},
                            {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                             {"QX_NO_COLORMATCH", "1"},
                             {"QX_UI_DUST", "0"}});
        const bool started = player.started();
        // Past 23 s, or the end of playback (which must not come earlier).
        const bool reached = started && player.waitUntil(
                                            [&] {
                                                const std::string text = fileText(log);
                                                return loggedPositionSeconds(text) > 23.0 ||
                                                       text.find("[Core] Ended") != std::string::npos;
                                            },
                                            3 * ChildProgram::kHangGuard);
        const std::string text = fileText(log);
        stop = true;
        writer.join();
        ASSERT_TRUE(started);
        std::printf("run %d: played to %.2f s of %.0f\n", run + 1, loggedPositionSeconds(text), kFilmSeconds);
        EXPECT_TRUE(reached) << text;
        EXPECT_GT(loggedPositionSeconds(text), 23.0) << text;
        player.signal(SIGTERM);
        EXPECT_TRUE(player.waitForExit()) << fileText(log);
    }
}

}  // namespace
