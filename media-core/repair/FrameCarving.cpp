// planMoovLostCarve: the open-failure step for an MP4 or MOV file whose movie
// box is lost. It walks the top-level boxes to the mdat, carves the frames of
// its payload, and plans two patches: the mdat's length where it runs past the
// end of the file, and the synthetic movie box laid over whatever follows the
// mdat (padded with a free box to the end of the file) or after the end.
#include "repair/FrameCarving.hpp"

#include "io/PatternSearch.hpp"
#include "repair/MovieBoxCheck.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace qxresil {

namespace {

constexpr std::int64_t kMinCarvedRange = 32;
constexpr int kMaxTopLevelBoxes = 64;
constexpr std::int64_t kProResSearchSpan = 8 << 20;
constexpr std::uint8_t kIcpf[4] = {'i', 'c', 'p', 'f'};

bool isPlainBox(const Mp4Box& box) { return box.is("ftyp") || box.is("free") || box.is("skip") || box.is("wide"); }

// The carvers in their fixed order over [start, end); the first that finds
// frames describes the track.
bool carveTrack(const qx::PositionalReader& reader, std::int64_t start, std::int64_t end, bool endIsCut,
                const AbortTest& abort, CarvedVideoTrack& track, bool& aborted) {
    const auto stop = [&] { return abort && abort(); };
    std::uint8_t head[8];
    track.clear();
    if (reader(start, head, sizeof head) == static_cast<std::int64_t>(sizeof head) &&
        std::memcmp(head + 4, kIcpf, 4) == 0 && carveProResFrames(reader, start, end, track, abort))
        return true;
    if (stop()) return aborted = true, false;
    track.clear();
    if (carveNalVideoFrames(reader, start, end, track, abort, false, kCarveMaxFrames, nullptr, endIsCut)) return true;
    if (stop()) return aborted = true, false;
    track.clear();
    std::int64_t hit = -1;
    PatternSearchCache cache;
    if (findPatternForward(reader, start, std::min(start + kProResSearchSpan, end), kIcpf, hit, &abort, &cache) &&
        hit - 4 >= start && carveProResFrames(reader, hit - 4, end, track, abort))
        return true;
    if (stop()) return aborted = true, false;
    track.clear();
    bool stopped = false;
    if (carveMotionJpegFrames(reader, start, end, track, abort, &stopped)) return true;
    aborted = stopped;
    return false;
}

}  // namespace

RecoveryPlan planMoovLostCarve(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest& abort) {
    RecoveryPlan none;
    if (!reader || fileSize < 8) return none;

    // The top-level walk to the mdat and what follows it.
    Mp4Box mdat;
    bool haveMdat = false;
    std::int64_t replaced = -1;  // the box the synthetic movie box is laid over
    std::int64_t lastEnd = -1;   // end of the last box walked
    std::string reason = "moov 丢失";
    std::int64_t pos = 0;
    for (int boxes = 1;; ++boxes) {
        if (abort && abort()) return none;
        Mp4Box box;
        if (!readBoxHeader(reader, pos, fileSize, box)) {
            if (!haveMdat) return none;
            replaced = pos;
            break;
        }
        const bool runsToEnd = box.sizeRunsToEnd || box.largeSizeRunsToEnd;
        if (isPlainBox(box)) {
            if (runsToEnd || box.size > fileSize - pos) return none;
        } else if (box.is("moof")) {
            return none;
        } else if (box.is("mdat")) {
            if (haveMdat) return none;
            mdat = box;
            haveMdat = true;
            if (runsToEnd || box.size >= fileSize - pos) {
                lastEnd = box.end();
                break;
            }
        } else if (box.is("moov")) {
            if (moovIsComplete(reader, pos, fileSize, &abort)) return none;
            if (!haveMdat) return none;
            reason = "moov 残片不可用";
            replaced = pos;
            break;
        } else {
            if (!haveMdat) return none;
            replaced = pos;
            break;
        }
        pos = box.end();
        lastEnd = pos;
        if (boxes >= kMaxTopLevelBoxes || fileSize - pos < 8) break;
    }
    if (!haveMdat) return none;

    const bool mdatRunsToEnd = mdat.sizeRunsToEnd || mdat.largeSizeRunsToEnd;
    const bool mdatCut = !mdatRunsToEnd && mdat.size > fileSize - mdat.offset;
    const std::int64_t payload = mdat.payloadOffset();
    const std::int64_t carvedEnd = mdatRunsToEnd ? fileSize : std::min(mdat.end(), fileSize);
    if (carvedEnd - payload < kMinCarvedRange) return none;

    std::int64_t moovAt = fileSize;
    if (replaced >= 0) {
        moovAt = replaced;
    } else if (!mdatRunsToEnd && mdat.end() < fileSize && lastEnd >= 0 && fileSize - lastEnd >= 1 &&
               fileSize - lastEnd < 8) {
        moovAt = lastEnd;
    }

    CarvedVideoTrack track;
    bool aborted = false;
    // The file ends inside the mdat, or the mdat runs to the end: the
    // recording may have been cut off in the middle of its last frame.
    const bool endIsCut = carvedEnd == fileSize && (mdatCut || mdatRunsToEnd);
    if (!carveTrack(reader, payload, carvedEnd, endIsCut, abort, track, aborted) || aborted || track.frames.size() < 2)
        return none;

    RecoveryPlan plan;
    if (mdatCut || mdatRunsToEnd) {
        const std::int64_t size = fileSize - mdat.offset;
        Patch p{mdat.headerSize == 16 ? mdat.offset + 8 : mdat.offset, {}};
        if (mdat.headerSize == 16) {
            appendBe64(p.bytes, static_cast<std::uint64_t>(size));
        } else {
            if (size > 0xFFFFFFFFLL) return none;
            appendBe32(p.bytes, static_cast<std::uint32_t>(size));
        }
        plan.patches.push_back(std::move(p));
    }

    std::vector<std::uint8_t> moov;
    writeSyntheticMoov(moov, track);
    if (moov.empty()) return none;
    const auto moovEnd = moovAt + static_cast<std::int64_t>(moov.size());
    if (moovEnd < fileSize) {
        const std::int64_t rest = fileSize - moovEnd;
        if (rest > 0xFFFFFFFFLL) return none;
        // Only the free box's header is laid: what it covers is skipped by
        // every reader, so the stale bytes stay and the patch stays small
        // however much of the file follows.
        appendBe32(moov, static_cast<std::uint32_t>(std::max<std::int64_t>(rest, 8)));
        moov.insert(moov.end(), {'f', 'r', 'e', 'e'});
    }
    plan.appends = moovAt + static_cast<std::int64_t>(moov.size()) > fileSize;
    plan.patches.push_back({moovAt, std::move(moov)});

    plan.kind = "mp4-carve-" + track.codecName;
    std::string e = reason;
    if (mdatCut) e += "、mdat 在媒体区内截断";
    e += "：从 mdat 提取 " + std::to_string(track.frames.size()) + " 个 " + track.codecName + " 帧（" +
         std::to_string(track.width) + "×" + std::to_string(track.height);
    if (!track.syncFrames.empty()) e += "，关键帧 " + std::to_string(track.syncFrames.size());
    e += "），合成 moov 虚拟追加；帧率 " + std::to_string(track.frameRateNum) + "/" +
         std::to_string(track.frameRateDen);
    e += track.frameRateFromStream ? "（码流给出）" : "（无帧率信息，估计值）";
    e += "；音轨未恢复";
    plan.evidence = std::move(e);
    plan.firstOffset = std::min(carvedEnd, moovAt);
    plan.lastOffset = fileSize;
    return plan;
}

}  // namespace qxresil
