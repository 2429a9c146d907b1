// The fragment run realignment of a fragmented MP4 ("fmp4-realign"). Each
// movie fragment describes, per track, runs of samples (trun) whose bytes lie
// in the mdat that follows. A run whose data_offset is wrong, or one of whose
// sample_size entries has a flipped bit, makes the demultiplexer cut every
// later video packet of the run at the wrong place. From the fragment whose
// mdat holds the broken packet on, planFmp4Realign checks every video run
// against the bytes of its mdat and either
//  - re-anchors a run whose declared start does not hold valid access units
//    at the one position of the mdat where the whole run validates, or
//  - repairs the one sample_size whose single-bit correction makes the run
//    end exactly where the next run (of any track) or the mdat ends.
// Ambiguity never patches: two positions or two bit flips fail the run, and
// a failure in the fragment holding the packet gives no plan at all.
//
// Pure functions of the reader; any thread. Reads are bounded: 1 MiB per run
// start check, each mdat payload at most 64 MiB and read once, 256 MiB of
// mdat boxes and 64 fragments per plan, moof boxes 64 MiB, tfhd payloads
// 4 KiB, trun payloads 16 MiB + 64 bytes. The abort test is asked before
// every top-level box and every 64 KiB of the position scan; an abort gives
// the empty plan.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxresil {

inline constexpr std::int64_t kFmp4RealignMaxMoof = 64LL << 20;
inline constexpr std::int64_t kFmp4RealignMaxTfhdPayload = 4096;
inline constexpr std::int64_t kFmp4RealignMaxTrunPayload = (16LL << 20) + 64;
inline constexpr std::uint32_t kFmp4RealignMaxRunSamples = 1u << 20;
inline constexpr std::int64_t kFmp4RealignStartCheckBytes = 1LL << 20;
inline constexpr std::int64_t kFmp4RealignMaxMdatPayload = 64LL << 20;
inline constexpr std::int64_t kFmp4RealignMdatBudget = 256LL << 20;
inline constexpr int kFmp4RealignMaxFragments = 64;
inline constexpr int kFmp4RealignMaxTopLevelBoxes = 65536;

// One trun of the wanted track, with where its fields lie in the file.
struct Fmp4TrackRun {
    std::int64_t trunOffset = 0;
    std::int32_t trunHeaderSize = 8;
    std::int64_t baseDataOffset = 0;
    std::int64_t dataStart = 0;  // base data offset + data_offset: the first sample
    std::vector<std::uint32_t> sampleSizes;
    std::int64_t tfhdOffset = 0;
    std::int64_t firstSizeFieldOffset = -1;  // -1 when the trun carries no sizes
    std::int64_t sampleRecordSize = 0;       // bytes per sample record in the trun
    bool hasCompositionOffsets = false;      // some sample has a non-zero offset
};

// The runs of trackId in the moof, in order; false when the moof, a traf or a
// tfhd or trun of the track does not parse, a run of the track has no base,
// or its start does not fit 64 bits.
bool collectTrackRuns(const qx::PositionalReader& reader, const Mp4Box& moof, std::uint32_t trackId,
                      std::vector<Fmp4TrackRun>& out, const AbortTest* abort);

// Whether the first min(count, sizes) samples, laid one after another from
// runOffset, each lie inside the buffer (which holds the file from
// bufferOffset on) and are a legal length-prefixed NAL chain; sawPicture
// tells whether a coded slice was among them. Zero samples succeed.
bool runSamplesAreNalChains(const std::uint8_t* buffer, std::size_t length, std::int64_t bufferOffset,
                            std::int64_t runOffset, const std::vector<std::uint32_t>& sizes, std::size_t count,
                            int nalLengthSize, bool isHevc, bool* sawPicture);

// The realignment from the fragment whose mdat holds packetPos on, for the
// video track trackId (NAL length fields of nalLengthSize bytes).
RecoveryPlan planFmp4Realign(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t packetPos,
                             std::uint32_t trackId, int nalLengthSize, bool isHevc, const AbortTest* abort);

}  // namespace qxresil
