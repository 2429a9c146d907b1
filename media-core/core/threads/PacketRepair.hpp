// qx::PacketRepair: the decode thread's look at each video packet before it
// reaches the decoder. Small, well-defined kinds of damage that would make a
// decoder fail slowly or show garbage are repaired in the packet itself when
// exactly one change explains them; a packet whose structure cannot be
// repaired is dropped. Every packet then goes through the demuxer's syntax
// check (qx::checkAccessUnitSyntax), which says whether its structure closes,
// how much of it can still be delivered, and which single start-code byte to
// put back.
//
// The codec checks are pure functions over one packet (PacketValidator,
// repair/PacketRepairRecord.hpp), chosen once per session by the codec; what
// they report is applied here in the order found: a drop ends the packet,
// patches are written into a writable copy, and each kind is counted, the
// first three of each kind written to the resilience log. In a dry run the
// codec checks do not run and nothing is written or dropped; the structure
// verdict is still given so the damage is noted.
//
// Threads: the decode thread's data only (the video pipeline owns it); the
// session start sets it up before the thread exists.
#pragma once

#include "core/policies/BitstreamLayoutFromCodec.hpp"
#include "io/AccessUnitSyntax.hpp"
#include "repair/PacketRepairRecord.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVPacket;

namespace qx {

// The codecs with packet checks of their own.
enum class RepairCodec : std::uint8_t { other, prores, mjpeg, vp8, vp9, av1 };
// From FFmpeg's AVCodecID value.
RepairCodec repairCodecFor(int codecId);
const char* repairCodecName(RepairCodec codec);

// What the structure check says of a packet.
struct PacketStructureVerdict {
    enum : std::uint8_t { kUnchecked = 0, kIntact = 1, kAllZero = 2, kNotClosed = 3 };
    std::uint8_t structure = kUnchecked;
    std::int64_t keepLength = 0;  // leading bytes that are intact
    std::int64_t cutEnd = 0;      // not closed: the bytes from keepLength up to here are lost (0: none)
    bool truncate = false;        // not closed, no cut end: deliver keepLength bytes only
    bool deliverable = true;      // what is left of the packet can still be decoded
    bool damaged() const { return structure == kAllZero || structure == kNotClosed; }
};

// The verdict of one checkAccessUnitSyntax answer.
PacketStructureVerdict structureVerdictFrom(const AccessUnitVerdict& verdict);

// Cuts a deliverable damaged packet as its verdict says (a cut end inside
// the packet removes [keepLength, cutEnd); a truncate keeps keepLength
// bytes). False when the packet could not be made writable (it stays whole).
bool cutPacketToVerdict(AVPacket& packet, const PacketStructureVerdict& verdict);

struct PacketRepairOutcome {
    bool dropped = false;  // a check dropped the packet: it must not be decoded
    PacketStructureVerdict structure;
};

// Per-session counts of what the repairs did.
struct PacketRepairCounters {
    std::int64_t proresGeomFixes = 0;
    std::int64_t proresGeomDropped = 0;
    std::int64_t jpegCountFixes = 0;
    std::int64_t jpegLengthFixes = 0;
    std::int64_t vpSyncFixes = 0;
    std::int64_t vp9MarkerFixes = 0;
    std::int64_t startCodePrefixFixes = 0;
    std::int64_t av1SeqReplaced = 0;
    std::int64_t av1SeqTrials = 0;
};

class PacketRepair {
public:
    // ProRes drops after which the ProRes checks stop for the session.
    static constexpr std::int64_t kMaxProResDrops = 16;
    // Findings of each kind written to the resilience log.
    static constexpr std::int64_t kLoggedPerKind = 3;

    struct Setup {
        RepairCodec codec = RepairCodec::other;
        BitstreamLayout layout;  // how the packets frame their units
        bool dryRun = false;
        // AV1: an intact sequence header OBU the open found ahead in the
        // file (header byte included; empty: none) and its frame size.
        std::vector<std::uint8_t> av1Candidate;
        std::int32_t av1CandidateW = 0, av1CandidateH = 0;
    };
    // AV1 sequence-header verdicts remembered, and private trial decodes a session may run.
    static constexpr std::size_t kAv1MemoEntries = 8;
    static constexpr std::int64_t kAv1Trials = 16;
    enum Av1Verdict : std::int32_t { kAv1Leave = 0, kAv1LegalSwitch = 1, kAv1Replace = 2 };
    struct Av1MemoEntry {
        std::vector<std::uint8_t> inBand, candidate;
        std::int32_t verdict = kAv1Leave;
        std::int32_t count = 0;
    };
    // A trial decode of one packet (tests put their own in).
    using Av1Trial = std::function<std::uint8_t(const std::uint8_t*, std::size_t)>;
    // A line for the session's resilience log (written only in debug mode).
    using LogSink = std::function<void(const std::string&)>;

    // Session start: counters cleared, the codec's check chosen.
    void resetForSession(const Setup& setup, LogSink log, std::uint32_t logId = 0);

    // One packet (its time in µs, key flag and the demuxer's all-zero hint:
    // 1, 0 or -1 unknown): repairs, drop and the structure verdict.
    PacketRepairOutcome process(AVPacket& packet, std::int64_t ptsUs, bool key, std::int8_t allZero);

    // Applies a check's records to the packet in order; true when the packet was dropped.
    bool applyRecords(AVPacket& packet, const PacketRepairRecords& records, std::int64_t ptsUs);
    // The structure check alone, with the start-code repair (not in a dry run).
    PacketStructureVerdict checkStructure(AVPacket& packet, std::int64_t ptsUs, std::int8_t allZero);

    // The AV1 sequence header guard of a packet: an in-band header that
    // is not intact is replaced by the accepted one of the same length; one
    // that is intact but gives another frame size is judged by trial decodes
    // (remembered) as a legal switch, a replacement or left alone.
    void guardAv1SequenceHeader(AVPacket& packet, std::int64_t ptsUs);

    const PacketRepairCounters& counters() const { return counters_; }
    const std::vector<std::uint8_t>& av1Candidate() const { return setup_.av1Candidate; }
    const std::vector<Av1MemoEntry>& av1Memo() const { return av1Memo_; }
    // Tests, after the reset: the trial decode (its answer as qxresil::Av1TrialResult).
    void setAv1TrialForTesting(Av1Trial trial) { av1Trial_ = std::move(trial); }
    const Setup& setup() const { return setup_; }
    // The codec's packet check (null: none).
    static PacketValidator validatorFor(RepairCodec codec);
    // Tests, after the reset: another check in place of the codec's.
    void setValidatorForTesting(PacketValidator validator) { validator_ = validator; }

private:
    std::int32_t av1Verdict(const std::vector<std::uint8_t>& inBand, AVPacket& packet, std::size_t offset,
                            std::int64_t ptsUs, std::int32_t width, std::int32_t height);
    std::int64_t* counterFor(PacketRepairKind kind);
    void log(const std::string& line) const;

    Setup setup_;
    LogSink log_;
    PacketValidator validator_ = nullptr;
    PacketRepairCounters counters_;
    PacketRepairRecords records_;  // reused per packet
    std::vector<Av1MemoEntry> av1Memo_;
    Av1Trial av1Trial_;
    std::uint32_t logId_ = 0;
};

}  // namespace qx
