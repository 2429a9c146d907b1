/*
 * Walks the top-level boxes from the position saved in the caller's state, pairs an mdat with the
 * last moof before it and fills in at most one plan per call. planFmp4FragmentCheck builds the
 * index on first use and hands each new pair to checkFragment, which reads the track ids of the
 * moof's trafs and picks planTfdt when one names the video track, planTrafTrack when none does.
 * Both compare with the index in the state and confirm on sample bytes through runIsNalChains
 * before they touch the plan. The patches are only described here, not written to the file.
 */
#include "repair/Fmp4FragmentCheck.hpp"

#include "io/Mp4BoxParser.hpp"
#include "repair/FragmentRunRealignment.hpp"
#include "repair/Fmp4FragmentIndex.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxresil {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Samples of each video run whose chains the decode-time check reads.
constexpr std::size_t kTfdtCheckSamples = 3;
// Bytes of a run's first sample read before the whole run is.
constexpr std::size_t kFirstSampleProbe = 64;

struct Fragment {
    Mp4Box moof;
    std::int64_t payload = 0;  // E: the mdat's payload start
    std::int64_t end = 0;      // Z: the mdat's end
};

// A traf with the track_ID from its tfhd, gathered by checkFragment so that planTfdt need not read
// the tfhd again.
struct Traf {
    Mp4Box box;
    std::uint32_t trackId = 0;
};

// Stores the low `bytes` bytes of value, highest first: value 0x0102 with 4 bytes gives 00 00 01
// 02.
Patch bePatch(std::int64_t offset, std::uint64_t value, int bytes) {
    Patch patch;
    patch.offset = offset;
    for (int i = bytes - 1; i >= 0; --i) patch.bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return patch;
}

// The total size of the first count samples, or of all when the run has fewer. The limit is tested
// after each addition, so a huge run is given up early; a total of exactly 64 MiB still passes.
std::optional<std::int64_t> runBytes(const Fmp4TrackRun& run, std::size_t count) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < count && i < run.sampleSizes.size(); ++i) {
        sum += run.sampleSizes[i];
        if (sum > kFmp4CheckMaxRunBytes) return std::nullopt;
    }
    return sum;
}

// Whether the first min(count, samples) samples of the run are closed NAL
// chains; sawPicture when a coded slice is among them.
bool runIsNalChains(const qx::PositionalReader& reader, const Fmp4TrackRun& run, std::size_t count,
                    const Fmp4TrackConfig& video, bool* sawPicture) {
    const std::optional<std::int64_t> bytes = runBytes(run, count);
    if (!bytes) return false;
    // A short read fails the test, so a chain is not judged on part of its samples.
    const Bytes data = readBytes(reader, run.dataStart, static_cast<std::size_t>(*bytes));
    if (static_cast<std::int64_t>(data.size()) != *bytes) return false;
    return runSamplesAreNalChains(data.data(), data.size(), run.dataStart, run.dataStart, run.sampleSizes, count,
                                  video.nalLengthSize, video.isHevc != 0, sawPicture);
}

// The comparisons with the index come first and the sample reads last, so a fragment whose time is
// right costs no sample data. Any doubt on the way returns with the plan untouched.
void planTfdt(const qx::PositionalReader& reader, const Fragment& f, const std::vector<Traf>& trafs,
              const Fmp4FragmentCheckState& state, const Fmp4TrackConfig& video, const AbortTest* abort,
              RecoveryPlan* out) {
    // The stored time and the anchors are compared as plain ticks, with no conversion, so the sidx
    // must use the video track's own timescale.
    if (state.sidxAnchors.empty() || state.tfraAnchors.empty() || state.sidxTimescale == 0 ||
        state.sidxTimescale != video.timescale)
        return;
    const auto sidx = std::find_if(state.sidxAnchors.begin(), state.sidxAnchors.end(),
                                   [&](const Fmp4Anchor& a) { return a.moofOffset == f.moof.offset; });
    if (sidx == state.sidxAnchors.end()) return;
    // Several tfra entries may point into one moof, one for each random access sample; the
    // earliest stands for the start of the fragment.
    std::optional<std::int64_t> tfraTime;
    for (const Fmp4Anchor& a : state.tfraAnchors)
        if (a.moofOffset == f.moof.offset && (!tfraTime || a.time < *tfraTime)) tfraTime = a.time;
    if (!tfraTime || *tfraTime != sidx->time) return;
    const auto anchor = static_cast<std::uint64_t>(*tfraTime);

    const Traf* videoTraf = nullptr;
    for (const Traf& traf : trafs) {
        if (traf.trackId != video.trackId) continue;
        // With two trafs of the video track it is unclear which one the anchor belongs to, so
        // nothing is planned.
        if (videoTraf) return;
        videoTraf = &traf;
    }
    Mp4Box tfdt;
    if (!videoTraf || !readChildBox(reader, videoTraf->box, "tfdt", tfdt, abort)) return;
    // Version and flags take 4 bytes, then the time takes 8 bytes in version 1 and 4 otherwise,
    // hence 12 bytes at most and 8 at least.
    const Bytes p = readBytes(reader, tfdt.payloadOffset(), std::min<std::int64_t>(12, tfdt.payloadSize()));
    if (p.size() < 8) return;
    const bool v1 = p[0] == 1;
    if (v1 && p.size() < 12) return;
    const std::uint64_t stored = v1 ? readBe64(p.data() + 4) : readBe32(p.data() + 4);
    // For example, anchor 90000 (0x15F90) and stored 24464 (0x05F90) differ only in bit 16 and go
    // on; equal values need no repair, and two or more differing bits are not taken as this
    // damage.
    if (stored == anchor || std::popcount(stored ^ anchor) != 1) return;
    // A 32-bit field cannot hold such an anchor, and widening it would change the box size.
    if (anchor > 0xFFFFFFFFu && !v1) return;
    // A time that is too late counts only when it reaches the next anchor. With anchors 90000 and
    // 180000, a stored 221072 (bit 17 set) goes on, while 98192 (bit 13 set) is left alone. The
    // last anchor has no successor to compare with, so it gets no plan in this direction.
    if (stored > anchor) {
        const auto next = sidx + 1;
        if (next == state.sidxAnchors.end() || stored < static_cast<std::uint64_t>(next->time)) return;
    }

    std::vector<Fmp4TrackRun> runs;
    if (!collectTrackRuns(reader, f.moof, video.trackId, runs, abort) || runs.empty()) return;
    for (const Fmp4TrackRun& run : runs) {
        // The sidx and tfra give presentation times while the tfdt gives a decode time; the two
        // can be equated only when no composition offsets shift the samples.
        if (run.hasCompositionOffsets || run.sampleSizes.empty()) return;
        bool picture = false;
        if (!runIsNalChains(reader, run, std::min(kTfdtCheckSamples, run.sampleSizes.size()), video, &picture))
            return;
    }
    // The time follows the 4 bytes of version and flags. The patch keeps the field's width, so no
    // box size or offset changes.
    out->patches.push_back(bePatch(tfdt.payloadOffset() + 4, anchor, v1 ? 8 : 4));
    out->kind = "fmp4-tfdt";
    out->evidence = "moof@" + std::to_string(f.moof.offset) + " 视频 tfdt " + std::to_string(stored) +
                    " 与 sidx/tfra 一致锚 " + std::to_string(anchor) + " 恰差一位且" +
                    (stored < anchor ? "倒退到本片之前" : "越过后片起点") + "（run 无组合偏移、样本链闭合）：改回锚值";
    // The plan's range is the mdat's payload, not the patched bytes in the moof.
    out->firstOffset = f.payload;
    out->lastOffset = f.end;
}

// Whether one run of another track holds, from its first byte to its last,
// closed chains of the video track's NAL units with a picture among them.
bool runLooksLikeVideo(const qx::PositionalReader& reader, const Fragment& f, const Fmp4TrackRun& run,
                       const Fmp4TrackConfig& video) {
    if (run.sampleSizes.empty() || run.dataStart < f.payload) return false;
    const std::optional<std::int64_t> total = runBytes(run, run.sampleSizes.size());
    // Together with the test of dataStart above, this keeps the whole run inside this fragment's
    // mdat.
    if (!total || *total > f.end - run.dataStart) return false;
    const std::uint32_t first = run.sampleSizes.front();
    const auto length = static_cast<std::size_t>(video.nalLengthSize);
    // Looks at the first NAL unit alone before up to 64 MiB are read; a run of another kind of
    // data usually fails here.
    const Bytes head = readBytes(reader, run.dataStart, std::min<std::size_t>(first, kFirstSampleProbe));
    if (length < 1 || head.size() < length + 1) return false;
    std::uint64_t nal = 0;
    for (std::size_t i = 0; i < length; ++i) nal = (nal << 8) | head[i];
    // The first unit must fit in the first sample: with 4-byte lengths and a 1000-byte sample, its
    // length is 1 to 996. The subtraction cannot wrap, since head holds more than length bytes of
    // that sample. The top bit of a NAL header must be 0 in both AVC and HEVC.
    if (nal == 0 || nal > first - length || (head[length] & 0x80) != 0) return false;
    bool picture = false;
    return runIsNalChains(reader, run, run.sampleSizes.size(), video, &picture) && picture;
}

// Tries the other tracks in moov order and stops at the first run that passes, so the plan gets a
// single patch.
void planTrafTrack(const qx::PositionalReader& reader, const Fragment& f, const Fmp4FragmentCheckState& state,
                   const Fmp4TrackConfig& video, const AbortTest* abort, RecoveryPlan* out) {
    for (const Fmp4TrackConfig& track : state.tracks) {
        if (track.trackId == video.trackId || aborting(abort)) continue;
        std::vector<Fmp4TrackRun> runs;
        if (!collectTrackRuns(reader, f.moof, track.trackId, runs, abort)) continue;
        for (const Fmp4TrackRun& run : runs) {
            if (!runLooksLikeVideo(reader, f, run, video)) continue;
            Mp4Box tfhd;
            // The track_ID is the 4 bytes after version and flags, so the tfhd needs at least 8
            // bytes of payload for the patch to stay inside it.
            if (run.tfhdOffset < 0 || !readBoxHeader(reader, run.tfhdOffset, f.moof.end(), tfhd) ||
                tfhd.payloadSize() < 8)
                continue;
            out->patches.push_back(be32Patch(tfhd.payloadOffset() + 4, video.trackId));
            out->kind = "fmp4-traf-track";
            out->evidence = "moof@" + std::to_string(f.moof.offset) + " 的 traf 声明轨 " +
                            std::to_string(track.trackId) + "（非视频）而其 " + std::to_string(run.sampleSizes.size()) +
                            " 个样本全是视频轨配置下的闭合 NAL 链，且本片无视频轨 traf：track_ID → " +
                            std::to_string(video.trackId);
            out->firstOffset = f.payload;
            out->lastOffset = f.end;
            return;
        }
    }
}

void checkFragment(const qx::PositionalReader& reader, const Fragment& f, const Fmp4FragmentCheckState& state,
                   const AbortTest* abort, RecoveryPlan* out) {
    const Fmp4TrackConfig* video = onlyVideoTrack(state);
    // readSampleEntry sets NAL length sizes of 1 to 4, so 0 means there is no configuration to
    // read the samples with.
    if (!video || video->nalLengthSize == 0 || f.moof.size > kFmp4CheckMaxMoof) return;
    std::vector<Mp4Box> children;
    if (!listChildBoxes(reader, f.moof.payloadOffset(), f.moof.end(), nullptr, &children, abort)) return;
    std::vector<Traf> trafs;
    bool namesVideo = false;
    for (const Mp4Box& box : children) {
        if (!box.is("traf")) continue;
        Mp4Box tfhd;
        // One unreadable tfhd ends the check: that traf might be the video one, and planTrafTrack
        // relies on there being none.
        if (!readChildBox(reader, box, "tfhd", tfhd, abort)) return;
        const Bytes p = readBytes(reader, tfhd.payloadOffset(), std::min<std::int64_t>(8, tfhd.payloadSize()));
        if (p.size() < 8) return;
        trafs.push_back({box, readBe32(p.data() + 4)});
        namesVideo = namesVideo || trafs.back().trackId == video->trackId;
    }
    if (namesVideo)
        planTfdt(reader, f, trafs, state, *video, abort, out);
    else
        planTrafTrack(reader, f, state, *video, abort, out);
}

}  // namespace

// Call it with the same state for one open file; each call goes on from the last. A return with an
// empty plan can mean that nothing was wrong, that the box limit was reached, or that the caller
// aborted.
void planFmp4FragmentCheck(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t packetPos,
                           Fmp4FragmentCheckState& state, const AbortTest* abort, RecoveryPlan* out) {
    *out = RecoveryPlan{};
    if (!state.indexBuilt) buildFmp4FragmentIndex(reader, fileSize, state, abort);
    if (state.tracks.empty()) {
        state.stopChecking();
        return;
    }
    for (int n = 0; n < kFmp4CheckMaxBoxesPerCall; ++n) {
        // Neither case ends checking for good: the position stays, and a later call tries again
        // from there.
        if (fileSize - state.scanPosition < 8 || aborting(abort)) return;
        Mp4Box box;
        if (!readBoxHeader(reader, state.scanPosition, fileSize, box) || box.runsToEnd() || box.size < 8 ||
            box.end() > fileSize) {
            state.stopChecking();
            return;
        }
        // A later moof replaces a pending one, while other boxes between moof and mdat leave it
        // pending.
        if (box.is("moof")) {
            state.pendingMoof = box.offset;
            state.scanPosition = box.end();
            continue;
        }
        if (!box.is("mdat") || !state.pendingMoof) {
            state.scanPosition = box.end();
            continue;
        }
        Fragment fragment;
        // Taking the moof out of the state means a second mdat after it is passed over.
        const std::int64_t moofOffset = *std::exchange(state.pendingMoof, std::nullopt);
        // The moof is marked before its check runs, so it is not checked again even if the check
        // gives up or is aborted.
        const bool fresh = state.checkedMoofs.insert(moofOffset).second;
        if (fresh && readBoxHeader(reader, moofOffset, box.offset, fragment.moof) && fragment.moof.is("moof")) {
            fragment.payload = box.payloadOffset();
            fragment.end = box.end();
            checkFragment(reader, fragment, state, abort, out);
        }
        // The position moves on before the return below, so the next call starts after this
        // fragment even when a plan was found.
        state.scanPosition = box.end();
        state.checkedUpTo = std::max(state.checkedUpTo, box.end());
        // For an mdat ending at 9000, a packet at 8999 stops the walk here, while one at 9000 lets
        // it go on to the next fragment.
        if (!out->empty() || packetPos < box.end()) return;
    }
}

}  // namespace qxresil
