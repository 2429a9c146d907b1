/*
 * Exercises three layers that decide whether a file is still being written. The verdict is fed as
 * plain data, so its table needs no file or clock. The name hint is tried on bare strings and then
 * on a scratch directory, where neighbouring files count too. The writer lookup runs against a
 * real child process, with pipes fixing the order of open, lookup and exit.
 */
#include "demux/SourceGrowth.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

using qx::GrowthVerdictInput;
using qx::qxGrowthVerdict;

constexpr std::int64_t kS = 1'000'000;  // one second in µs

// A file opened at wall time 1000 s, 10 MB at open, modified at 999 s.
GrowthVerdictInput base() {
    GrowthVerdictInput in;
    in.baselineSize = 10'000'000;
    // One second before both wall times below, which the rows treat as recently modified. Rows
    // that need an old file move this and currentMtimeNs to 1 together, because moving only one
    // would read as a change.
    in.baselineMtimeNs = 999'000'000'000;
    in.currentSize = in.baselineSize;
    in.currentMtimeNs = in.baselineMtimeNs;
    // The reader has consumed everything, so any size increase puts data past it (action 1), while
    // a new mtime alone only makes it wait (action 2).
    in.position = in.baselineSize;
    in.wallNowNs = 1'000'000'000'000;
    in.openWallNs = 1'000'000'000'000;
    // 100 s leaves room to subtract the longest timeout, 30 s, without going negative. With
    // lastChangeUs equal to it, a row starts with no quiet time elapsed.
    in.nowUs = 100 * kS;
    in.lastChangeUs = 100 * kS;
    return in;
}

TEST(GrowthVerdict, TableOfSituations) {
    struct Case {
        const char* what;
        std::function<void(GrowthVerdictInput&)> set;
        // As the rows use them, mode is 0 not growing, 1 grace, 2 growing, 3 settled; action is 0
        // deliver, 1 read again, 2 wait.
        int mode, action;
    };
    // Timeouts are pinned from both sides: grace holds at 2 s and is over at 3 s, an unknown
    // writer settles at 30 s but not 29 s, an absent one at 1 s but not 0.5 s. Rows that don't set
    // writer rely on the struct's default counting as unknown.
    const std::vector<Case> cases = {
        {"failed status query keeps the mode and delivers", [](auto& in) { in.mode = 2; in.currentSize = -1; }, 2, 0},
        {"complete old file: true end of file",
         [](auto& in) { in.currentMtimeNs = in.baselineMtimeNs = 1; in.writer = 0; }, 0, 0},
        {"recently modified, writer unknown: grace",
         [](auto& in) { in.writer = -1; }, 1, 2},
        {"recently modified with a writer: growing",
         [](auto& in) { in.writer = 1; }, 2, 2},
        {"recently modified, no writer: end", [](auto& in) { in.writer = 0; }, 0, 0},
        {"partial name, writer unknown: growing", [](auto& in) { in.writer = -1; in.nameHint = true; }, 2, 2},
        {"grace over after 3 s", [](auto& in) { in.mode = 1; in.graceStartUs = in.nowUs - 3 * kS; }, 0, 0},
        {"grace still on", [](auto& in) { in.mode = 1; in.graceStartUs = in.nowUs - 2 * kS; }, 1, 2},
        {"grew past the position: read again",
         [](auto& in) { in.currentSize += 4096; in.currentMtimeNs += 1; }, 2, 1},
        {"changed but not past the position: wait",
         [](auto& in) { in.currentMtimeNs += 1; in.writer = 0; }, 2, 2},
        {"growing, writer holds it", [](auto& in) { in.mode = 2; in.writer = 1; in.lastChangeUs = 0; }, 2, 2},
        {"growing, no writer, changed 0.5 s ago", [](auto& in) { in.mode = 2; in.writer = 0; in.lastChangeUs -= kS / 2; }, 2, 2},
        {"growing, no writer, unchanged 1 s: settled", [](auto& in) { in.mode = 2; in.writer = 0; in.lastChangeUs -= kS; }, 3, 0},
        {"growing, writer unknown, 29 s", [](auto& in) { in.mode = 2; in.lastChangeUs -= 29 * kS; }, 2, 2},
        {"growing, writer unknown, 30 s: settled", [](auto& in) { in.mode = 2; in.lastChangeUs -= 30 * kS; }, 3, 0},
        {"download hint settles after 1 s",
         [](auto& in) { in.mode = 2; in.downloadHint = true; in.lastChangeUs -= kS; }, 3, 0},
        {"settled stays settled", [](auto& in) { in.mode = 3; in.writer = 1; }, 3, 0},
        {"settled file that grows again", [](auto& in) { in.mode = 3; in.currentSize += 1; }, 2, 1},
        {"sparse download read to its end", [](auto& in) { in.mode = 2; in.sparse = true; in.writer = 1; }, 2, 0},
        {"hole wait with a writer", [](auto& in) { in.holeWait = true; in.writer = 1;
             // The same old timestamps end the complete file above; here the hole wait and the
             // live writer keep it growing.
             in.currentMtimeNs = in.baselineMtimeNs = 1; }, 2, 2},
    };
    for (const Case& c : cases) {
        // A fresh base for each row keeps one row's edits out of the next.
        GrowthVerdictInput in = base();
        c.set(in);
        const qx::GrowthVerdict v = qxGrowthVerdict(in);
        EXPECT_EQ(v.mode, c.mode) << c.what;
        EXPECT_EQ(v.action, c.action) << c.what;
    }
}

TEST(GrowthVerdict, PartialDownloadNames) {
    struct Case {
        const char* path;
        bool partial;
    };
    // The suffix matches in either case but must be whole: "partial.mkv" and "x.parts" are both
    // refused.
    for (const Case& c : {Case{"/d/movie.mkv.part", true}, Case{"/d/movie.mkv.PART", true},
                          Case{"/d/x.crdownload", true}, Case{"/d/x.!qb", true}, Case{"/d/x.!ut", true},
                          Case{"/d/x.xltd", true}, Case{"/d/x.Download", true}, Case{"/d/movie.mkv", false},
                          Case{"/d/partial.mkv", false}, Case{"/d/x.parts", false}})
        EXPECT_EQ(qx::qxHasPartialDownloadName(c.path), c.partial) << c.path;

    brimlo::testing::ScratchDir dir;
    const auto file = dir.path() / "movie.mkv";
    brimlo::testing::writeFile(file, {1, 2, 3});
    // Must run before a sibling exists, since the name alone gives no hint.
    EXPECT_FALSE(qx::qxPartialDownloadHint(file.string()));
    // A browser that keeps an empty placeholder under the final name writes a sibling.
    for (const char* sibling : {".part", ".crdownload", ".aria2"}) {
        const auto side = dir.path() / (std::string("movie.mkv") + sibling);
        // The sibling is empty, so its presence is enough.
        brimlo::testing::writeFile(side, {});
        EXPECT_TRUE(qx::qxPartialDownloadHint(file.string())) << sibling;
        // Without the removal, the next suffix would pass on this one's file.
        std::filesystem::remove(side);
    }
    // Neither directory nor file is created; the hint comes from the parent directory's name.
    EXPECT_TRUE(qx::qxPartialDownloadHint((dir.path() / "a.download" / "movie.mkv").string()));
}

// A child process holds the file open for writing until told to go.
TEST(WriterLookup, FindsAnotherProcessWritingTheFile) {
    brimlo::testing::ScratchDir dir;
    const auto file = dir.path() / "recording.ts";
    brimlo::testing::writeFile(file, std::vector<std::uint8_t>(4096, 7));
    EXPECT_EQ(qx::qxFindWriterProcess(file.string()), qx::kWriterAbsent);

    // The child reports on ready once its open is done, then blocks on release, so the parent's
    // lookup falls while the descriptor is held.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing is written: holding a descriptor open for writing is what counts.
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        // A failed open is still reported, so the parent's read returns and the check on 'y' fails
        // instead of hanging.
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        // Skips the exit handlers and stdio buffers copied from the test process by fork.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(qx::qxFindWriterProcess(file.string()), qx::kWriterPresent);
    (void)!write(release[1], "x", 1);
    int status = 0;
    // Waiting for the exit guarantees the child's descriptor is closed before the next lookup
    // expects no writer.
    waitpid(child, &status, 0);
    EXPECT_EQ(qx::qxFindWriterProcess(file.string()), qx::kWriterAbsent);
    // A file that can't be found gives unknown, not absent.
    EXPECT_EQ(qx::qxFindWriterProcess((dir.path() / "missing").string()), qx::kWriterUnknown);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
