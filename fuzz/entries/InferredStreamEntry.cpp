// The inferred-order stream and picture checks: the first byte chooses the
// codec and the NAL length size of the track, the next picks the field widths
// of a slice-parsing context to use when the stream check refuses; then
// come frames, each as a 2-byte big-endian length and its bytes. The first
// frame goes through the stream check, every frame through the picture
// check. Whatever the input, an accepted stream carries the context's
// documented ranges and an accepted picture a picture order count that fits
// its field.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/InferredStreamChecks.hpp"

#include <vector>

namespace brimlo::fuzz {

namespace {

constexpr int kMaxFrames = 16;

void checkStreamInfo(const qxtrial::Mp4InferredStreamInfo& info) {
    BRIMLO_FUZZ_CHECK(info.nalLengthSize >= 1 && info.nalLengthSize <= 4);
    BRIMLO_FUZZ_CHECK(info.log2MaxPocLsb >= 4 && info.log2MaxPocLsb <= 16);
    BRIMLO_FUZZ_CHECK(info.frameDuration > 0 && info.timeScale >= info.frameDuration);
    BRIMLO_FUZZ_CHECK(std::uint64_t{info.timeScale} <= std::uint64_t{info.frameDuration} * qxtrial::kInferredMaxFps);
    BRIMLO_FUZZ_CHECK(info.pictureUnits >= 1);
    BRIMLO_FUZZ_CHECK(!info.sps.empty() && !info.pps.empty());
    BRIMLO_FUZZ_CHECK(info.sps.size() <= qxtrial::kInferredMaxParameterSet);
    if (info.hevc) {
        BRIMLO_FUZZ_CHECK(!info.vps.empty());
        BRIMLO_FUZZ_CHECK(info.ppsId <= 63 && info.spsId <= 15);
        BRIMLO_FUZZ_CHECK((std::uint64_t{1} << info.sliceAddressBits) >= info.pictureUnits);
    } else {
        BRIMLO_FUZZ_CHECK(info.log2MaxFrameNum >= 4 && info.log2MaxFrameNum <= 16);
        BRIMLO_FUZZ_CHECK(info.pictureUnits <= qxtrial::kInferredMaxMacroblocks);
        BRIMLO_FUZZ_CHECK(info.ppsId <= 255 && info.spsId <= 31);
    }
}

}  // namespace

void inferredStream(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const std::uint8_t widths = cursor.byte();
    const bool hevc = flags & 1;
    qxresil::CarvedVideoTrack track;
    track.codecName = hevc ? "hevc" : "h264";
    track.configBox.assign(hevc ? 31 : 14, 0);
    track.configBox[hevc ? 29 : 12] = static_cast<std::uint8_t>((flags >> 1) & 3);

    std::vector<std::vector<std::uint8_t>> frames;
    const std::uint8_t* p = cursor.rest();
    std::size_t left = cursor.restSize();
    while (left >= 2 && frames.size() < kMaxFrames) {
        const std::size_t n = std::min<std::size_t>((std::size_t{p[0]} << 8) | p[1], left - 2);
        frames.emplace_back(p + 2, p + 2 + n);
        p += 2 + n;
        left -= 2 + n;
    }
    if (frames.empty()) return;

    qxtrial::Mp4InferredStreamInfo info;
    if (qxtrial::checkInferredStream(track, frames[0].data(), frames[0].size(), info)) {
        BRIMLO_FUZZ_CHECK(info.hevc == hevc);
        checkStreamInfo(info);
    } else {
        // A context of the widths asked for, so the picture check is reached
        // whatever the first frame held.
        info = qxtrial::Mp4InferredStreamInfo{};
        info.hevc = hevc;
        info.nalLengthSize = ((flags >> 1) & 3) + 1;
        info.log2MaxFrameNum = 4 + (widths & 7);
        info.log2MaxPocLsb = 4 + ((widths >> 3) & 7);
        info.pictureUnits = 1u << (widths >> 5);
        info.sliceAddressBits = widths >> 5;
        info.outputFlagPresent = flags & 8;
        info.extraSliceHeaderBits = (flags >> 4) & 7;
    }
    for (const auto& frame : frames) {
        qxtrial::Mp4InferredPicture picture;
        if (!qxtrial::readInferredPicture(frame.data(), frame.size(), info, picture)) continue;
        BRIMLO_FUZZ_CHECK(!frame.empty());
        BRIMLO_FUZZ_CHECK(picture.pocLsb >= 0 && picture.pocLsb < (1 << info.log2MaxPocLsb));
        if (hevc && picture.idr) BRIMLO_FUZZ_CHECK(picture.pocLsb == 0);
    }
}

}  // namespace brimlo::fuzz
