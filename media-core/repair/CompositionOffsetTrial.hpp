// The composition-offset trial: the proof of a composition-offset repair
// (CompositionOffsetRepair.hpp). The sample tables alone cannot tell which
// reading of a damaged ctts entry is right; the decoder can: with the right
// offsets, the order in which it outputs the pictures around the run gives
// strictly increasing composition times. The open-time check "mp4-ctts"
// plans, chooses a window of samples around the run and starts a private
// decode of it on the detached thread "qx.ctts-trial" while the session
// already plays; the read path then takes the finished trial and, when it
// was accepted, reopens in place with the 4-byte patch (kind "mp4-ctts").
// The read path holds the first packet of the window back until the verdict
// (at most the trial's time budget and the time its thread takes to start,
// and never past a stop or a seek), so that every picture the trial judges is
// delivered once, with the composition time the verdict leaves it; a short
// clip is otherwise read to its end before the trial is done, and a replay
// would then take the repaired pictures for ones already delivered.
//
// Threads: the check and the apply step run on the demux owner's thread; the
// trial thread holds only its input record (the shared trial and plan, the
// path) and opens the file privately, so a close during a trial (which
// cancels it) leaves no patch and touches nothing freed. Bounded: 512
// samples, 1,024 decoded packets, 16,384 packets and 128 MiB read, 5 s.
#pragma once

#include "io/Mp4RepairState.hpp"
#include "io/TrialTypes.hpp"
#include "repair/CompositionOffsetRepair.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

inline constexpr std::int64_t kCttsTrialMaxWindow = 512;
inline constexpr std::int32_t kCttsTrialMaxDecoded = 1024;
inline constexpr qxtrial::Budget kCttsTrialBudget{std::numeric_limits<std::int32_t>::max(), 0x4000, 0x8000000,
                                                  5'000'000};
// What the read path allows the trial thread to start in, on top of its budget.
inline constexpr std::int64_t kCttsTrialStartUs = 250'000;

// The open chain's note on the check: "候选" when the planner found a
// candidate, else the text of its outcome code.
std::string cttsPlanNote(const Mp4CttsPlan& plan);

// The samples the trial decodes, first to last; empty when last < first.
struct CttsTrialWindow {
    std::int64_t first = 0;
    std::int64_t last = -1;
    std::int64_t size() const { return last - first + 1; }
};

// The window around the plan's run: 64 samples each side, widened to the
// sync samples around it when they are known. False without a found plan or
// when the window exceeds 512 samples (window still set).
bool chooseCttsTrialWindow(const Mp4CttsPlan& plan, CttsTrialWindow& window);

// What the decoder made of the window.
struct CttsTrialDecode {
    std::vector<std::int64_t> outputOrder;  // sample indices in output order
    std::int32_t damagedFrames = 0;
    std::int32_t sendErrors = 0;
    qxtrial::Stats stats;  // packets, bytes and how reading ended
};

struct CttsTrialJudgement {
    bool judged = false;  // the trial read within budget and was not cancelled
    bool covered = false;
    bool storedIncreasing = false;
    bool candidateIncreasing = false;
    bool accepted = false;
};

// The verdict: accepted when every sample of the run came out, nothing was
// damaged or refused, at least two pictures came out, and the candidate's
// composition times increase strictly in output order where the stored ones
// do not.
CttsTrialJudgement judgeCttsTrial(const Mp4CttsPlan& plan, const CttsTrialDecode& decode);

// The trial thread's input.
struct CttsTrialInput {
    std::shared_ptr<Mp4CttsTrial> trial;
    std::shared_ptr<const Mp4CttsPlan> plan;
    std::string path;
    std::int32_t streamIndex = -1;
    std::int32_t codecId = 0;
    CttsTrialWindow window;
    std::int64_t patchOffset = -1;
    std::uint32_t value = 0;
    std::string evidence;
};

// Decodes the window from a private open of the path (our FFmpeg build, no
// nested opens, the interrupt asked from the open on); false when it could
// not open or decode at all.
bool decodeCttsTrialWindow(const CttsTrialInput& input, const qxtrial::InterruptCtx& interrupt,
                           CttsTrialDecode& out);

// The trial thread's body: decodes, judges, fills the trial and sets done.
void runCttsTrial(CttsTrialInput input);

// The open-time check "mp4-ctts": plans and starts the trial; never reopens.
bool tryMp4CttsRecovery(qx::RecoveryHost& host);

// The read path's step: true when a finished, accepted trial was applied by
// reopening in place.
bool applyMp4CttsTrial(qx::RecoveryHost& host);

}  // namespace qxresil
