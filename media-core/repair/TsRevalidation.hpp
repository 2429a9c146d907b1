// The transport stream lanes' revalidation: before a lane's plan is laid over
// a local file, the plan is derived again inside a window of the file that
// carries its own PAT and PMT, read once into memory under a transaction
// with a byte and a time budget, and its program description must be the one
// the session trusts. The result also keeps the bytes the patches replace, so
// the caller can check that the file still holds them.
//
// Pure functions of their arguments; any thread. A transaction is used by
// one thread at a time.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/TsPsiMap.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qxresil {

// The three repairs that patch bytes inside transport packets.
enum class TsRecoveryLane { transportHeader = 0, adts = 1, pesHeader = 2 };

// A revalidation reads at most this much and lasts at most this long,
// the final re-read of the replaced bytes included.
inline constexpr std::int64_t kTsRevalidationByteBudget = 4LL << 20;
inline constexpr std::int64_t kTsRevalidationTimeBudgetUs = 250000;
// The window begins this far before the first patched packet (to find a PAT
// and PMT there), and is read in pieces of at most kTsRevalidationPiece.
inline constexpr std::int64_t kTsRevalidationLead = 256LL << 10;
inline constexpr std::int64_t kTsRevalidationPiece = 64LL << 10;
// Packets past the plan's end the PES header lane's window also holds.
inline constexpr std::int64_t kTsRevalidationPesTailPackets = 40;

// How far past its last patched packet a lane's plan rests on the file, and
// so how far the window of its revalidation reaches (never past the end the
// planner examined): the transport header and video PES header planners
// judge each packet from its own bytes and what came before it (the PES
// header lane's window also holds its tail of packets); the ADTS planner's
// frame chain runs on to the end it examined.
std::int64_t tsRevalidationLookahead(TsRecoveryLane lane, std::int64_t examinedEnd, std::int64_t lastPatchedPacketEnd);

struct TsPsiTransaction {
    qx::PositionalReader reader;
    std::function<bool()> sourceValid;
    std::function<bool()> aborted;
    std::function<std::int64_t()> clock;  // monotonic microseconds
    std::int64_t startUs = 0;
    std::int64_t bytesUsed = 0;
    std::int64_t byteBudget = kTsRevalidationByteBudget;
    std::int64_t timeBudgetUs = kTsRevalidationTimeBudgetUs;
    bool failed = false;  // set once, never cleared

    // Not failed, not aborted, the source valid and the time budget left;
    // the first check that fails marks the transaction failed.
    bool alive();
    // Reads exactly length bytes at offset within the byte budget; any
    // refusal or short read marks the transaction failed.
    bool read(std::int64_t offset, std::uint8_t* buffer, std::int64_t length);
};

struct TsRevalidation {
    RecoveryPlan plan;     // in file offsets
    PatchList priorBytes;  // per patch of plan: the bytes the file held there
    TsPsiMap psiMap;       // the window's own program description
    std::int64_t windowStart = 0;
    std::int64_t windowEnd = 0;
    std::int64_t outValue = -1;
    std::shared_ptr<TsPsiTransaction> transaction;  // null: no plan

    bool empty() const { return !transaction || plan.empty(); }
};

// Re-derives the candidate plan of a lane in a window of the source (see the
// file comment). reference is the session's trusted program description;
// budget counts the revalidations of the session (one more when this one
// runs; none runs once kTsPsiMaxRevalidations were spent). The empty result
// rejects the candidate.
TsRevalidation tsRevalidateTsPlan(const qx::PositionalReader& reader, std::int64_t sourceSize,
                                  const std::function<bool()>& sourceValid, const AbortTest& aborted,
                                  const TsPsiMap& reference, const RecoveryPlan& candidate, TsRecoveryLane lane,
                                  std::int64_t examinedEnd, std::int32_t pid, int& budget,
                                  const std::function<std::int64_t()>& clock);

// The final check of a revalidation: the file still holds, under every
// patch, the bytes the window showed there (read within the transaction's
// budget). False marks the transaction failed.
bool tsPriorBytesHold(TsRevalidation& revalidation);

namespace tspsi_detail {

// A positional reader over a byte vector (borrowed: it must outlive the
// reader): -1 for a negative offset or one past its end.
qx::PositionalReader memoryReader(const std::vector<std::uint8_t>& bytes);

}  // namespace tspsi_detail

}  // namespace qxresil
