// The composition-offset trial: the window it decodes, how it judges the
// decoder's output order, its slot's cancellation, the private decode of a
// B-frame fixture with one damaged ctts entry, and that copy played through
// the demuxer, whose read path applies the verified patch.
#include "repair/CompositionOffsetTrial.hpp"
#include "repair/ContainerRepairs.hpp"

#include "CttsFixture.hpp"
#include "PlayThrough.hpp"
#include "demux/tests/DemuxDriver.hpp"
#include "repair/tests/DecodedVideo.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qxresil::CttsTrialWindow;
using qxresil::Mp4CttsPlan;

Mp4CttsPlan planWithRun(std::int64_t samples, std::int64_t first, std::int64_t last,
                        const std::vector<std::int64_t>& sync) {
    Mp4CttsPlan plan;
    plan.found = true;
    plan.runFirstSample = first;
    plan.runLastSample = last;
    plan.sampleLocations.resize(static_cast<std::size_t>(samples));
    if (!sync.empty()) {
        plan.syncFlags.assign(static_cast<std::size_t>(samples), 0);
        for (const std::int64_t s : sync) plan.syncFlags[static_cast<std::size_t>(s)] = 1;
    }
    return plan;
}

TEST(CompositionOffsetTrial, WindowAroundTheRun) {
    struct Case {
        const char* what;
        Mp4CttsPlan plan;
        std::int64_t first, last;
        bool tried;
    };
    const Case cases[] = {
        {"no sync flags: 64 each side", planWithRun(1000, 100, 101, {}), 36, 165, true},
        {"near the start", planWithRun(1000, 10, 10, {}), 0, 74, true},
        {"near the end", planWithRun(100, 90, 90, {}), 26, 99, true},
        {"run at 70, nearest sync 0", planWithRun(1000, 70, 70, {0, 300}), 0, 299, true},
        {"run at 64 keeps its margin", planWithRun(1000, 64, 64, {0, 30, 300}), 0, 299, true},
        {"512 samples tried", planWithRun(1000, 100, 100, {0, 512}), 0, 511, true},
        {"513 samples not tried", planWithRun(1000, 100, 100, {0, 513}), 0, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CttsTrialWindow w;
        EXPECT_EQ(qxresil::chooseCttsTrialWindow(c.plan, w), c.tried);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.last, c.last);
    }
    CttsTrialWindow w;
    EXPECT_FALSE(qxresil::chooseCttsTrialWindow(Mp4CttsPlan{}, w));
}

TEST(CompositionOffsetTrial, JudgesTheOutputOrder) {
    // Four samples; run = sample 1. Stored times put sample 1 last, the
    // candidate's between 0 and 2.
    Mp4CttsPlan plan = planWithRun(4, 1, 1, {});
    plan.storedCompositionTimes = {0, 900, 20, 30};
    plan.repairedCompositionTimes = {0, 10, 20, 30};
    struct Case {
        const char* what;
        std::vector<std::int64_t> order;
        std::int32_t damaged;
        qxtrial::Verdict verdict;
        bool judged, accepted;
    };
    const Case cases[] = {
        {"the decoder's order proves the candidate", {0, 1, 2, 3}, 0, qxtrial::Verdict::insufficient, true, true},
        {"the stored order already increasing", {0, 2, 3, 1}, 0, qxtrial::Verdict::insufficient, true, false},
        {"one damaged frame", {0, 1, 2, 3}, 1, qxtrial::Verdict::insufficient, true, false},
        {"the run never came out", {0, 2, 3}, 0, qxtrial::Verdict::insufficient, true, false},
        {"a single frame", {1}, 0, qxtrial::Verdict::insufficient, true, false},
        {"over budget", {0, 1, 2, 3}, 0, qxtrial::Verdict::budgetExhausted, false, false},
        {"cancelled", {0, 1, 2, 3}, 0, qxtrial::Verdict::cancelled, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxresil::CttsTrialDecode decode;
        decode.outputOrder = c.order;
        decode.damagedFrames = c.damaged;
        decode.stats.setVerdict(c.verdict);
        const qxresil::CttsTrialJudgement j = qxresil::judgeCttsTrial(plan, decode);
        EXPECT_EQ(j.judged, c.judged);
        EXPECT_EQ(j.accepted, c.accepted);
    }
}

TEST(CompositionOffsetTrial, ATrialLeavingItsSlotUntakenIsCancelled) {
    auto first = std::make_shared<qxresil::Mp4CttsTrial>();
    auto second = std::make_shared<qxresil::Mp4CttsTrial>();
    {
        qxresil::Mp4RepairState state;
        state.cttsTrial.put(first);
        EXPECT_EQ(state.cttsTrial.takeIfDone(), nullptr);  // still running
        state.cttsTrial.put(second);                       // replaced
        EXPECT_TRUE(first->cancel.load());
        state = qxresil::Mp4RepairState{};  // reset at a new open
        EXPECT_TRUE(second->cancel.load());
        EXPECT_TRUE(state.cttsTrial.empty());
        auto third = std::make_shared<qxresil::Mp4CttsTrial>();
        state.cttsTrial.put(third);
        third->done.store(true);
        EXPECT_EQ(state.cttsTrial.takeIfDone(), third);  // taken: not cancelled
        EXPECT_FALSE(third->cancel.load());
        EXPECT_TRUE(state.cttsTrial.empty());
        state.cttsTrial.put(first = std::make_shared<qxresil::Mp4CttsTrial>());
    }
    EXPECT_TRUE(first->cancel.load());  // destroyed with the state
}

class CompositionOffsetTrialPlay : public ::testing::Test {
protected:
    void SetUp() override {
        qxresil::installContainerRepairs();
        intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.mp4"));
        damaged = qxtest::cttsDamagedCopy(intact);
        path = (dir.path() / "copy.mp4").string();
        brimlo::testing::writeFile(path, damaged);
    }
    std::shared_ptr<const Mp4CttsPlan> planOf() const {
        return std::make_shared<const Mp4CttsPlan>(qxtest::planCttsOver(damaged));
    }
    brimlo::testing::ScratchDir dir;
    Bytes intact, damaged;
    std::string path;
};

TEST_F(CompositionOffsetTrialPlay, ThePrivateDecodeProvesTheCandidate) {
    const auto plan = planOf();
    ASSERT_TRUE(plan->found);
    qxresil::CttsTrialInput input;
    input.plan = plan;
    input.path = path;
    input.streamIndex = 0;
    input.codecId = AV_CODEC_ID_H264;
    ASSERT_TRUE(qxresil::chooseCttsTrialWindow(*plan, input.window));
    input.patchOffset = plan->patchOffset;
    input.value = plan->repairedOffset;
    input.evidence = plan->evidence;

    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "running");
        input.trial = std::make_shared<qxresil::Mp4CttsTrial>();
        input.trial->cancel.store(cancelled);
        const auto trial = input.trial;
        qxresil::runCttsTrial(input);
        EXPECT_TRUE(trial->done.load());
        EXPECT_EQ(trial->accepted, !cancelled);
        if (cancelled) {
            EXPECT_TRUE(trial->patches.empty());
            continue;
        }
        ASSERT_EQ(trial->patches.size(), 1u);
        EXPECT_EQ(trial->patches[0], qxresil::be32Patch(plan->patchOffset, 2048));
        EXPECT_EQ(trial->evidence, plan->evidence + "，私有试解按真实出图顺序验证 50 帧");
    }
}

// Waits for the trial the open started; the trial ends within its own 5 s budget.
bool trialFinished(qx::Demuxer& demuxer) {
    for (int i = 0; i < 1000 && !demuxer.readRecoveryForTesting().mp4.repairs.cttsTrial.finished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return demuxer.readRecoveryForTesting().mp4.repairs.cttsTrial.finished();
}

bool strictlyIncreasing(const std::vector<std::int64_t>& v) {
    return std::adjacent_find(v.begin(), v.end(), [](std::int64_t a, std::int64_t b) { return b <= a; }) == v.end();
}

TEST_F(CompositionOffsetTrialPlay, TheDamagedCopyPlaysInOrder) {
    // What the damage does without the repair: the picture's time jumps past
    // the end of the edit, so the container has it dropped after decoding.
    qxtest::DemuxDriver plain;
    ASSERT_EQ(plain.open(path).result, 0);
    plain.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.cancel();
    const qxtest::PlayResult unrepaired = qxtest::playThrough(plain.demuxer());
    EXPECT_EQ(unrepaired.videoFrames, 49);
    plain.close();

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    ASSERT_TRUE(trialFinished(driver.demuxer()));
    const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
    ASSERT_EQ(played.events.size(), 1u);
    EXPECT_NE(played.events[0].find("MP4 ctts 组合时间偏移与出图顺序矛盾，候选恢复 mp4-ctts：ctts run#1"),
              std::string::npos);
    EXPECT_EQ(played.videoFrames, 50);
    EXPECT_EQ(played.damagedFrames + played.decodeErrors, 0);
    EXPECT_TRUE(strictlyIncreasing(played.framePts));
    EXPECT_TRUE(driver.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.empty());

    // The intact file starts no trial; a close during a trial empties the slot.
    brimlo::testing::writeFile(path, intact);
    qxtest::DemuxDriver clean;
    ASSERT_EQ(clean.open(path).result, 0);
    EXPECT_TRUE(clean.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.empty());
    brimlo::testing::writeFile(path, damaged);
    qxtest::DemuxDriver closing;
    ASSERT_EQ(closing.open(path).result, 0);
    EXPECT_FALSE(closing.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.empty());
    closing.close();
    EXPECT_TRUE(closing.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.empty());
}

// A packet as the read path delivered it.
struct Delivered {
    int stream = -1;
    std::int64_t pos = -1, pts = AV_NOPTS_VALUE, dts = AV_NOPTS_VALUE;
    bool operator==(const Delivered&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Delivered& p) {
    return os << "#" << p.stream << " @" << p.pos << " pts " << p.pts << " dts " << p.dts;
}

// Every packet the demuxer delivers to its end, those a replay marks
// discardable (delivered before) left out, as the core leaves them out.
std::vector<Delivered> readToTheEnd(qx::Demuxer& demuxer) {
    std::vector<Delivered> out;
    AVPacket* pkt = av_packet_alloc();
    for (int n = 0; n < 100000 && demuxer.readPacket(pkt) == 1; ++n) {
        if (!demuxer.lastPacketDiscarded()) out.push_back({pkt->stream_index, pkt->pos, pkt->pts, pkt->dts});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return out;
}

// Read at once after the open, as the core does, the damaged copy is read
// faster than the trial decodes: the pictures of the window the trial judges
// wait for its verdict, so that every packet reaches the player once, in the
// file's order, with the composition time the repair gives it: the intact
// file's.
TEST_F(CompositionOffsetTrialPlay, TheWindowWaitsForTheVerdictAndIsDeliveredOnceRepaired) {
    qxtest::DemuxDriver reference;
    ASSERT_EQ(reference.open(brimlo::testing::fixturePath("h264_aac.mp4").string()).result, 0);
    const std::vector<Delivered> expected = readToTheEnd(reference.demuxer());
    ASSERT_GT(expected.size(), 50u);

    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    ASSERT_FALSE(driver.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.empty());
    const std::vector<Delivered> delivered = readToTheEnd(driver.demuxer());
    EXPECT_EQ(delivered, expected);
    const std::vector<qx::RecoveryEvent> events = driver.demuxer().takeRecoveryEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].text.find("候选恢复 mp4-ctts"), std::string::npos) << events[0].text;
}

// A close while the trial decodes cancels it; the thread ends on its own and
// its verdict, whatever it was, reaches no session: the same demuxer opened
// again (with its own trial stopped) plays the copy as damaged.
TEST_F(CompositionOffsetTrialPlay, ACloseDuringTheTrialLeavesNoPatchBehind) {
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    const std::shared_ptr<const qxresil::Mp4CttsTrial> trial =
        driver.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.current();
    ASSERT_NE(trial, nullptr);
    driver.close();
    EXPECT_TRUE(trial->cancel.load());
    EXPECT_TRUE(driver.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.empty());
    // The trial's own budget (5 s) ends it at the latest.
    for (int i = 0; i < 1000 && !trial->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(trial->done.load());

    ASSERT_EQ(driver.open(path).result, 0);
    EXPECT_NE(driver.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.current(), trial);
    driver.demuxer().readRecoveryForTesting().mp4.repairs.cttsTrial.cancel();
    const qxtest::PlayResult played = qxtest::playThrough(driver.demuxer());
    EXPECT_TRUE(played.events.empty());
    EXPECT_EQ(played.videoFrames, 49);
}

// The open chain's note on the check: the candidate, or the planner's outcome.
TEST(CompositionOffsetTrial, PlanNoteNamesTheOutcome) {
    Mp4CttsPlan plan;
    const std::pair<std::uint32_t, const char*> outcomes[] = {
        {qxresil::kCttsNotApplicable, "不适用"}, {qxresil::kCttsCoarsePass, "粗筛放行"},
        {qxresil::kCttsPrescreenPass, "预筛放行"}, {qxresil::kCttsExamined, "全量无矛盾"}, {9, "全量无矛盾"}};
    for (const auto& [verdict, note] : outcomes) {
        plan.verdict = verdict;
        EXPECT_EQ(qxresil::cttsPlanNote(plan), note) << verdict;
    }
    plan.found = true;
    EXPECT_EQ(qxresil::cttsPlanNote(plan), "候选");
}

}  // namespace
