// The audio recovery's trial machinery: the FLAC STREAMINFO candidate from
// the frame chain of damaged copies of the fixture FLAC file and over
// hand-made header runs, the audio trial decode of clean, damaged and
// corrected streams, the trial executor's queue and cancellation, and the
// identity of a file at a path.
#include "io/SourceIdentity.hpp"
#include "repair/AudioTrialDecode.hpp"
#include "repair/FlacFrameHeader.hpp"
#include "repair/FlacStreamInfoCandidate.hpp"
#include "repair/TrialExecutor.hpp"

#include "FlacFixtureEdits.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using brimlo::testing::fixturePath;
using brimlo::testing::patchFile;
using brimlo::testing::readFile;
using brimlo::testing::ScratchDir;
using qxtest::damageFlacFrame;
using qxtest::kFlacStreamInfoAt;
using qxtest::patchFlacStreamInfo;

// Trials here run to their budget: nothing interrupts them.
const qxtrial::InterruptCtx kNoInterrupt{};

// Each case patches its own copy of the fixture, asks for a candidate, then holds the result
// against the untouched fixture. The repair therefore has to bring back the exact original bytes,
// and an accepted trial decode confirms that they work.
TEST(FlacCandidateTest, FrameHeadersCorrectWhatTheStoredStreamInfoGetsWrong) {
    struct Case {
        const char* name;
        // Zero leaves the stored field as it is: the case with 0 and 16 reports only a bps
        // correction, and the case with both zero reports nothing to correct.
        std::uint32_t maxBlock, bps;
        // Counted from zero, so 2 damages the third frame.
        int damagedFrame;  // -1 none
        bool candidate;
        const char* reason;
    };
    const Case cases[] = {
        {"16-bit over 24-bit frames", 0, 16, -1, true, "bps 16→24"},
        {"16-bit, third frame damaged", 0, 16, 2, false, ""},
        {"max block 4096 over 4608", 4096, 0, -1, true, "max_blocksize 4096→4608"},
        {"both, in order", 4096, 16, -1, true, "max_blocksize 4096→4608，bps 16→24"},
        {"nothing to correct", 0, 0, -1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one case's patches from reaching the next.
        ScratchDir dir;
        const auto path = dir.copyOf("flac.flac");
        patchFlacStreamInfo(path, c.maxBlock, c.bps);
        if (c.damagedFrame >= 0) damageFlacFrame(path, static_cast<std::uint64_t>(c.damagedFrame));
        std::vector<std::uint8_t> candidate;
        std::string reason;
        qxtrial::Stats stats;
        const bool made =
            qxtrial::flacConfigCandidateForStream(path.string(), 0, candidate, reason, kNoInterrupt, stats);
        EXPECT_EQ(made, c.candidate);
        // The reason lists just the corrected fields, stored value first, with max_blocksize ahead
        // of bps. It stays empty when no candidate is made.
        EXPECT_EQ(reason, c.reason);
        if (!made) continue;
        // STREAMINFO is 34 bytes long. A wrong size must stop the test here, because the
        // comparison and the trial below both rely on that length.
        ASSERT_EQ(candidate.size(), 34u);
        // The candidate reads back as the frames say; the rest is the stored block's.
        const std::vector<std::uint8_t> original = readFile(fixturePath("flac.flac"));
        // All 34 bytes are compared, so a candidate that fixed the wrong field but disturbed
        // another one would fail too.
        EXPECT_TRUE(std::equal(candidate.begin(), candidate.end(), original.begin() + kFlacStreamInfoAt));
        // A trial with the candidate decodes the copy cleanly.
        const qxtrial::Stats trial = qxtrial::audioTrialDecode(path.string(), 0, candidate.data(), 34,
                                                               qxtrial::kFlacCandidateTrialBudget, kNoInterrupt);
        EXPECT_TRUE(qxtrial::audioTrialAccepted(trial)) << qxtrial::describeTrialStats(trial);
        // The untouched fixture gives the same 16 packets, so the trial got through the whole
        // stream instead of accepting a part of it.
        EXPECT_EQ(trial.streamPackets, 16);
    }
}

TEST(FlacCandidateTest, OnlyAFixedBlockRunWithConsecutiveNumbersAndOneFormatGivesACandidate) {
    std::vector<std::uint8_t> stored = readFile(fixturePath("flac.flac"));
    // Keeps only the 34-byte block. The new vector is complete before it replaces the old one, so
    // the iterators stay valid while they are read.
    stored = std::vector<std::uint8_t>(stored.begin() + kFlacStreamInfoAt, stored.begin() + kFlacStreamInfoAt + 34);
    // STREAMINFO stores bits per sample minus one in five bits: the lowest bit of byte 12, then
    // the top four of byte 13. For 16 bits that is 15, or 0 1111, so byte 13 gets 0xF0 on top and
    // keeps its low half.
    stored[13] = static_cast<std::uint8_t>((stored[13] & 0x0F) | (15 << 4));  // 16 bits stored
    // Clears the fifth, highest bit of the sample size. Left set, as it is for 24 bits (23 is 1
    // 0111), the field would read 32 instead of 16.
    stored[12] &= 0xFE;
    // Builds n headers that agree with each other and are numbered from 0. Their 24 bits
    // contradict the 16 stored above, which gives the intact run something to correct; without a
    // difference no candidate would be due.
    const auto run = [](int n) {
        std::vector<qx::FlacFrameHeader> headers;
        for (int i = 0; i < n; ++i) {
            qx::FlacFrameHeader h;
            h.blockSize = 4608;
            h.sampleRate = 48000;
            h.channels = 2;
            h.bitsPerSample = 24;
            h.codedNumber = static_cast<std::uint64_t>(i);
            headers.push_back(h);
        }
        return headers;
    };
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*change)(std::vector<qx::FlacFrameHeader>&);
        bool candidate;
    };
    const Case cases[] = {
        {"intact run", [](std::vector<qx::FlacFrameHeader>&) {}, true},
        {"shorter last block", [](std::vector<qx::FlacFrameHeader>& h) { h.back().blockSize = 1000; }, true},
        {"variable block size", [](std::vector<qx::FlacFrameHeader>& h) { h[1].variableBlockSize = true; }, false},
        {"skipped frame number", [](std::vector<qx::FlacFrameHeader>& h) { h[2].codedNumber = 3; }, false},
        {"block size changes midway", [](std::vector<qx::FlacFrameHeader>& h) { h[1].blockSize = 4096; }, false},
        {"sample size changes", [](std::vector<qx::FlacFrameHeader>& h) { h[3].bitsPerSample = 16; }, false},
        {"sample size deferred", [](std::vector<qx::FlacFrameHeader>& h) {
             // A zero sample size in a FLAC frame header refers the reader back to STREAMINFO, so
             // such frames offer no evidence against the stored value.
             for (auto& x : h) x.bitsPerSample = 0;
         }, false},
        {"no headers", [](std::vector<qx::FlacFrameHeader>& h) { h.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case edits a fresh run. Five headers cover the highest index used, h[3], and leave
        // a frame after it, so that a change there is not in the last block.
        auto headers = run(5);
        c.change(headers);
        std::vector<std::uint8_t> candidate;
        std::string reason;
        EXPECT_EQ(qxtrial::buildFlacStreamInfoCandidate(stored.data(), stored.size(), headers, candidate, reason),
                  c.candidate);
        // A refusal must leave the output empty, so a caller can't pick up a half-built block.
        EXPECT_EQ(candidate.empty(), !c.candidate);
    }
    std::vector<std::uint8_t> candidate;
    std::string reason;
    // One byte short of a full block, with headers that agree, so the length alone is the ground
    // for refusal.
    EXPECT_FALSE(qxtrial::buildFlacStreamInfoCandidate(stored.data(), 33, run(3), candidate, reason));
}

TEST(AudioTrialDecodeTest, CleanStreamsGiveEvidenceAndDamageOrAMissingStreamDoesNot) {
    ScratchDir dir;
    // With a null pointer and zero length no replacement block is supplied, and the decoder works
    // from the file's own STREAMINFO.
    const auto clean = qxtrial::audioTrialDecode(fixturePath("flac.flac").string(), 0, nullptr, 0,
                                                 qxtrial::kFlacCandidateTrialBudget, kNoInterrupt);
    EXPECT_TRUE(qxtrial::audioTrialAccepted(clean)) << qxtrial::describeTrialStats(clean);
    EXPECT_EQ(clean.streamPackets, 16);
    EXPECT_EQ(clean.samples, clean.cleanSamples);

    // The stored STREAMINFO contradicting the frames: the decoder refuses them.
    const auto lying = dir.copyOf("flac.flac");
    // Says 16 bits over the fixture's 24-bit frames, the same contradiction that the candidate
    // test repairs.
    patchFlacStreamInfo(lying, 0, 16);
    const auto refused = qxtrial::audioTrialDecode(lying.string(), 0, nullptr, 0,
                                                   qxtrial::kFlacCandidateTrialBudget, kNoInterrupt);
    EXPECT_TRUE(refused.is(qxtrial::Verdict::rejected)) << qxtrial::describeTrialStats(refused);
    EXPECT_FALSE(qxtrial::audioTrialAccepted(refused));

    // The file has no stream with index 3. That must be told apart from a stream that opens but
    // fails to decode, hence openFailed and not rejected.
    const auto noStream = qxtrial::audioTrialDecode(fixturePath("flac.flac").string(), 3, nullptr, 0,
                                                    qxtrial::kFlacCandidateTrialBudget, kNoInterrupt);
    EXPECT_TRUE(noStream.is(qxtrial::Verdict::openFailed));
    // A set cancel flag ends the trial before it reads.
    std::atomic<bool> cancel{true};
    qxtrial::InterruptCtx cancelled;
    // The context holds only a pointer to the flag, so the flag has to outlive the trial.
    cancelled.cancelFlag = &cancel;
    const auto stopped = qxtrial::audioTrialDecode(fixturePath("flac.flac").string(), 0, nullptr, 0,
                                                   qxtrial::kFlacCandidateTrialBudget, cancelled);
    EXPECT_TRUE(stopped.is(qxtrial::Verdict::cancelled));
    EXPECT_NE(qxtrial::describeTrialStats(clean).find("evidence"), std::string::npos);
}

// The atomics sit outside the inner scope because jobs hold references to them, and the executor's
// destructor, which waits for a running job, ends that scope before they go away.
TEST(TrialExecutorTest, HoldsFourJobsRunsThemInOrderAndCancelsWaitingAndRunningOnes) {
    std::atomic<bool> release{false};
    std::atomic<bool> runningSawCancel{false};
    std::atomic<bool> started{false};
    std::atomic<int> ran{0};
    {
        qxtrial::Executor executor(4);
        auto first = executor.submit([&](const std::atomic<bool>& cancelled) {
            // Tells the test thread that this job has left the queue. Without that wait, cancelAll
            // could find it still waiting and drop it, and the counts below would not hold.
            started = true;
            while (!release.load() && !cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            runningSawCancel = cancelled.load();
            ++ran;
        });
        ASSERT_TRUE(first);
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<qxtrial::Executor::CancelFlag> waiting;
        // The running job counts towards the limit of four, so three waiting jobs fill the
        // executor.
        for (int i = 0; i < 3; ++i) waiting.push_back(executor.submit([&](const std::atomic<bool>&) { ++ran; }));
        for (const auto& flag : waiting) EXPECT_TRUE(flag);
        // A refused submit returns an empty flag, which is how a caller learns that the job will
        // not run.
        EXPECT_FALSE(executor.submit([&](const std::atomic<bool>&) { ++ran; })) << "a fifth job is refused";
        executor.cancelAll();
        // The flags of waiting jobs are set as well, so their submitters can see the cancellation
        // although the jobs never start.
        for (const auto& flag : waiting) EXPECT_TRUE(flag->load());
        EXPECT_TRUE(first->load());
        EXPECT_TRUE(executor.waitIdleFor(std::chrono::seconds(10)));
        EXPECT_TRUE(runningSawCancel.load());
        // Only the first job reached its increment; any waiting job that still ran would raise the
        // count to between 2 and 4.
        EXPECT_EQ(ran.load(), 1) << "waiting jobs are dropped unrun";
        // Room again: later jobs run in order.
        std::vector<int> order;
        std::atomic<int> done{0};
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(executor.submit([&order, &done, i](const std::atomic<bool>&) {
                // The vector has no lock: this relies on jobs running one at a time and on the
                // test reading it only once the executor is idle. The index is captured by value,
                // as the loop variable has moved on by the time a job runs.
                order.push_back(i);
                ++done;
            }));
        ASSERT_TRUE(executor.waitIdleFor(std::chrono::seconds(10)));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        // The destructor cancels a running job and waits for it.
        started = false;
        ASSERT_TRUE(executor.submit([&](const std::atomic<bool>& cancelled) {
            started = true;
            while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Reached only after the destructor sets the flag. The wait below makes sure the job
            // is running by then, since a job still in the queue could be dropped uncounted.
            ++ran;
        }));
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One from the first job and one from the last. Reading 2 right after the scope shows that the
    // destructor waited for the final increment.
    EXPECT_EQ(ran.load(), 2);
}

// The first reading stays in a as the reference, while b is read again after each change to the
// file.
TEST(SourceIdentityTest, OnlyARegularFileHasAnIdentityAndAChangeShows) {
    ScratchDir dir;
    const auto path = dir.copyOf("flac.flac");
    qx::SourceIdentity a, b;
    ASSERT_TRUE(qx::readSourceIdentity(path.string(), a));
    ASSERT_TRUE(qx::readSourceIdentity(path.string(), b));
    EXPECT_TRUE(a.sameAs(b));
    EXPECT_EQ(a.size, static_cast<std::int64_t>(std::filesystem::file_size(path)));
    // Rewriting the head with the same size and time still shows.
    const auto written = std::filesystem::last_write_time(path);
    patchFile(path, 100, {0x00, 0x01});
    // Puts the old modification time back, so size and time both match the first reading and the
    // difference has to come from something else.
    std::filesystem::last_write_time(path, written);
    ASSERT_TRUE(qx::readSourceIdentity(path.string(), b));
    EXPECT_FALSE(a.sameAs(b));
    // Replaced by another file at the same path.
    std::filesystem::remove(path);
    // The content is the fixture's again, as it was for the first reading, so equal bytes at the
    // same path are not enough to count as the same file.
    std::filesystem::copy_file(fixturePath("flac.flac"), path);
    ASSERT_TRUE(qx::readSourceIdentity(path.string(), b));
    EXPECT_FALSE(a.sameAs(b));

    qx::SourceIdentity none;
    EXPECT_FALSE(qx::readSourceIdentity(dir.path().string(), none)) << "a directory";
    EXPECT_FALSE(none.valid);
    EXPECT_FALSE(qx::readSourceIdentity((dir.path() / "missing").string(), none));
    // A FIFO with no writer neither blocks nor has an identity.
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // On POSIX a plain blocking open of a FIFO for reading waits until a writer appears, so a
    // reader that did this would hang the test here instead of failing it.
    EXPECT_FALSE(qx::readSourceIdentity(fifo.string(), none));
    EXPECT_FALSE(none.valid);
}

}  // namespace
