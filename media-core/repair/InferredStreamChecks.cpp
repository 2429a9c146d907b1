/*
 * Decides from raw bytes whether a carved H.264 or HEVC stream has a syntax simple enough to infer
 * picture order, then reads the order count of each frame. checkInferredStream has to succeed
 * first: it collects the parameter sets and fills the info that gives the slice readers their
 * field widths and ids. readInferredPicture then walks a frame's units, and its slices all pass
 * through one SliceState, which holds them to a single picture. A unit that breaks a rule ends the
 * walk and fails the whole frame.
 */
#include "repair/InferredStreamChecks.hpp"

#include "platform/BitReader.hpp"
#include "platform/NalUnitHeader.hpp"
#include "platform/PictureParameterSet.hpp"
#include "platform/SequenceParameterSet.hpp"

#include <cstring>

namespace qxtrial {

namespace {

// The largest SEI unit whose messages are walked.
constexpr std::size_t kSeiLimit = 65536;

constexpr std::uint32_t kH264MaxRefFrames = 16;
// Bounds both the picture buffer size minus one and the number of reordered pictures in
// checkHevcSps.
constexpr std::uint32_t kHevcMaxReorder = 15;
constexpr int kHevcMaxBitDepth = 14;

enum : int {
    kH264Slice = 1,
    kH264IdrSlice = 5,
    kH264Sei = 6,
    kH264Sps = 7,
    kH264Pps = 8,
    kH264Aud = 9,
    kHevcIdrWRadl = 19,
    kHevcIdrNLp = 20,
    kHevcVps = 32,
    kHevcSps = 33,
    kHevcPps = 34,
    kHevcAud = 35,
    kHevcPrefixSei = 39,
    kHevcSuffixSei = 40,
};

// Reads only the first header byte, which holds the whole type in both codecs.
int nalType(const std::uint8_t* unit, bool hevc) {
    return hevc ? platform::hevcNalType(unit[0]) : platform::h264NalType(unit[0]);
}

// One length-prefixed unit of a frame.
struct Unit {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Walks the frame's units; each needs lengthSize + 2 bytes left and a length
// of at least 2 inside the frame.
template <typename Fn>
bool forEachUnit(const std::uint8_t* frame, std::size_t length, int lengthSize, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < length) {
        // Guarantees the length prefix and two bytes after it, so callbacks may read data[0] and
        // data[1] unchecked. Trailing bytes too few for a unit fail the frame.
        if (length - pos < static_cast<std::size_t>(lengthSize) + 2) return false;
        std::size_t n = 0;
        // The prefix is big-endian: 00 00 01 02 gives 258.
        for (int i = 0; i < lengthSize; ++i) n = (n << 8) | frame[pos + static_cast<std::size_t>(i)];
        pos += static_cast<std::size_t>(lengthSize);
        // Compared with the bytes left rather than as pos + n, so a huge length cannot wrap
        // around.
        if (n < 2 || n > length - pos) return false;
        if (!fn(Unit{frame + pos, n})) return false;
        pos += n;
    }
    return true;
}

// Keeps the first set of a kind and accepts a repeat only if it is identical. Two different sets
// of one kind in the first frame fail, since info has room for one. Units have at least two bytes,
// so an empty vector means none has been kept yet.
bool keepParameterSet(std::vector<std::uint8_t>& kept, const Unit& u) {
    if (u.size > kInferredMaxParameterSet) return false;
    if (kept.empty()) {
        kept.assign(u.data, u.data + u.size);
        return true;
    }
    return kept.size() == u.size && std::memcmp(kept.data(), u.data, u.size) == 0;
}

// Unlike keepParameterSet it never stores anything, so a set that the first frame lacked cannot
// match later.
bool sameBytes(const std::vector<std::uint8_t>& kept, const Unit& u) {
    return kept.size() == u.size && std::memcmp(kept.data(), u.data, u.size) == 0;
}

// An H.264 SPS the inferred stream can stand on: 4:2:0 or 4:2:2 frames, picture
// order type 0, at most 16 reference frames, VUI timing at a fixed frame
// rate without HRD parameters or picture structure.
bool checkH264Sps(Mp4InferredStreamInfo& info) {
    const auto& sps = info.sps;
    if (sps.size() <= 4) return false;
    const auto s = platform::parseH264SequenceParameterSet(sps);
    if (!s || s->chromaFormat > 2 || s->pocType != 0 || s->maxNumRefFrames > kH264MaxRefFrames || !s->frameMbsOnly)
        return false;
    // Counts macroblocks of 16 by 16: 1920 by 1088 gives 120 * 68 = 8160. The count later bounds
    // the first macroblock address of each slice.
    const std::uint32_t units =
        static_cast<std::uint32_t>(s->codedWidth / 16) * static_cast<std::uint32_t>(s->codedHeight / 16);
    if (units > kInferredMaxMacroblocks) return false;
    // The tick bound keeps the doubling for frameDuration below within 32 bits.
    if (!s->vuiRead || !s->timingPresent || s->numUnitsInTick > 0x7FFFFFFFu) return false;
    if (!s->fixedFrameRate || s->hrdPresent || s->picStructPresent) return false;
    info.spsId = s->spsId;
    info.log2MaxFrameNum = s->log2MaxFrameNum;
    info.log2MaxPocLsb = s->log2MaxPocLsb;
    info.pictureUnits = units;
    info.timeScale = s->timeScale;
    // An H.264 tick lasts one field, so a frame takes two. With 1001 units and a time scale of
    // 60000 the duration is 2002, about 29.97 frames per second.
    info.frameDuration = 2 * s->numUnitsInTick;
    return true;
}

// Needs info.spsId, so it must run after checkH264Sps.
bool checkH264Pps(Mp4InferredStreamInfo& info) {
    const auto& pps = info.pps;
    const auto h = platform::parseH264PictureParameterSetHeader(pps);
    if (!h || !h->flagsRead || h->spsId != static_cast<std::uint32_t>(info.spsId)) return false;
    // The first flag allows a separate bottom-field order delta in slice headers, which
    // readH264Slice does not read.
    if (h->bottomFieldPicOrderInFramePresent || h->numSliceGroupsMinus1 != 0) return false;
    info.ppsId = static_cast<std::int32_t>(h->ppsId);
    return true;
}

// An HEVC SPS the inferred stream can stand on: progressive 4:2:0 or 4:2:2
// frames of at most 14 bits, a bounded picture buffer, VUI timing without
// field coding, picture-order timing or HRD parameters, and the VPS it names.
bool checkHevcSps(Mp4InferredStreamInfo& info) {
    const auto& sps = info.sps;
    if (sps.size() <= 15) return false;
    const auto s = platform::parseHevcSequenceParameterSet(sps);
    if (!s || !s->progressiveFramesOnly(true) || s->chromaFormat > 2 || s->bitDepthLuma > kHevcMaxBitDepth ||
        s->bitDepthChroma > kHevcMaxBitDepth)
        return false;
    // Widened to 64 bits before multiplying. The limit is inclusive: 4096 by 2304 is exactly
    // 0x900000 samples.
    if (std::uint64_t(s->codedWidth) * std::uint64_t(s->codedHeight) > kInferredMaxLumaSamples) return false;
    // A zero block size is refused here because it divides the picture dimensions below.
    if (s->log2MaxPocLsb == 0 || s->ctbSize == 0 || s->maxDecPicBufferingMinus1 > kHevcMaxReorder ||
        s->maxNumReorderPics > kHevcMaxReorder)
        return false;
    if (!s->vuiRead || s->fieldSeq || s->frameFieldInfo || !s->timingPresent) return false;
    // Where order counts are tied to timing, only one tick per count step is accepted, the step
    // that frameDuration assumes.
    if ((s->pocProportionalToTiming && s->numTicksPocDiffOneMinus1 != 0) || s->hrdPresent) return false;
    if (info.vps.size() <= 2 || nalType(info.vps.data(), true) != kHevcVps) return false;
    // The VPS id is the top four bits after the two-byte unit header.
    if ((info.vps[2] >> 4) != s->vpsId) return false;
    const auto ctb = static_cast<std::uint32_t>(s->ctbSize);
    const auto width = static_cast<std::uint32_t>(s->codedWidth), height = static_cast<std::uint32_t>(s->codedHeight);
    // Partial blocks at the right and bottom edges count as whole ones. 1920 by 1080 with
    // 64-sample blocks gives 30 * 17 = 510 units, and the loop below then finds 9 address bits, as
    // 512 is the first power of two to reach 510. A single unit needs 0 bits.
    const std::uint32_t units = ((width + ctb - 1) / ctb) * ((height + ctb - 1) / ctb);
    std::int32_t addressBits = 0;
    while ((std::uint64_t{1} << addressBits) < units) ++addressBits;
    info.spsId = s->spsId;
    info.log2MaxPocLsb = s->log2MaxPocLsb;
    info.pictureUnits = units;
    info.sliceAddressBits = addressBits;
    info.timeScale = s->timeScale;
    // An HEVC tick spans a whole picture here, so it is not doubled as in checkH264Sps.
    info.frameDuration = s->numUnitsInTick;
    return true;
}

bool checkHevcPps(Mp4InferredStreamInfo& info) {
    const auto& pps = info.pps;
    if (pps.size() <= 3) return false;
    const auto h = platform::parseHevcPictureParameterSetHeader(pps);
    if (!h || !h->flagsRead || h->spsId != static_cast<std::uint32_t>(info.spsId)) return false;
    // Dependent segments would add a flag before the slice address and omit the fields after it.
    // Refusing them lets readHevcSlice use one fixed layout.
    if (h->dependentSliceSegmentsEnabled) return false;
    info.ppsId = static_cast<std::int32_t>(h->ppsId);
    // Both values change the slice header ahead of the order count. Without them readHevcSlice
    // would read pocLsb from the wrong bits.
    info.outputFlagPresent = h->outputFlagPresent;
    info.extraSliceHeaderBits = static_cast<std::int32_t>(h->numExtraSliceHeaderBits);
    return true;
}

// The SEI rule: messages until the trailing byte 0x80; no buffering period
// (0) or picture timing (1) message; every payload inside the unit.
bool seiAllowed(const Unit& u, std::size_t headerBytes) {
    // Sizes count bytes without emulation prevention, so the escapes are removed before the walk.
    const std::vector<std::uint8_t> b = platform::unescapeRbsp({u.data + headerBytes, u.size - headerBytes}, kSeiLimit);
    std::size_t pos = 0;
    for (;;) {
        if (pos >= b.size()) return false;  // ends without the trailing byte
        // Tested only where a message would start, so an 0x80 inside a payload does not end the
        // walk.
        if (b[pos] == 0x80) return true;
        // Type and size are each a run of FF bytes plus one last byte: FF 05 means 255 + 5 = 260.
        std::uint64_t type = 0, size = 0;
        while (pos < b.size() && b[pos] == 0xFF) type += b[pos++];
        if (pos >= b.size()) return false;
        type += b[pos++];
        while (pos < b.size() && b[pos] == 0xFF) size += b[pos++];
        if (pos >= b.size()) return false;
        size += b[pos++];
        if (type == 0 || type == 1) return false;
        // Compares with the bytes left, so pos never passes the end of the buffer.
        if (size > b.size() - pos) return false;
        pos += static_cast<std::size_t>(size);
    }
}

// What the slices of one frame must agree on.
struct SliceState {
    bool seen = false;
    std::uint32_t lastAddress = 0;
    std::int32_t pocLsb = 0;
    bool idr = false;
    std::uint32_t frameNum = 0;
    std::uint32_t idrPicId = 0;
    int temporalIdPlus1 = 0;
};

// The first slice must start at address 0 and sets the picture's values. Later ones must repeat
// its fields and move forward: addresses 0, 4080, 6120 pass, while a second 4080 or another 0
// fails. This is how a second picture in the frame is caught. Gaps between addresses are not
// checked.
bool acceptSlice(SliceState& s, std::uint32_t address, std::int32_t pocLsb, bool idr, std::uint32_t frameNum,
                 std::uint32_t idrPicId, int temporalIdPlus1, const Mp4InferredStreamInfo& info,
                 Mp4InferredPicture& picture) {
    if (address >= info.pictureUnits) return false;
    if (!s.seen) {
        if (address != 0) return false;
        s = SliceState{true, address, pocLsb, idr, frameNum, idrPicId, temporalIdPlus1};
        picture.pocLsb = pocLsb;
        picture.idr = idr;
        return true;
    }
    if (address <= s.lastAddress || pocLsb != s.pocLsb || idr != s.idr || frameNum != s.frameNum ||
        idrPicId != s.idrPicId || temporalIdPlus1 != s.temporalIdPlus1)
        return false;
    s.lastAddress = address;
    return true;
}

bool readH264Slice(const Unit& u, const Mp4InferredStreamInfo& info, SliceState& s, Mp4InferredPicture& picture) {
    const bool idr = (u.data[0] & 0x1F) == kH264IdrSlice;
    auto r = platform::BitReader::rbsp(u.data + 1, u.size - 1);
    const std::uint32_t firstMb = r.ue();
    // Slice types run from 0 to 9, where 5 to 9 repeat 0 to 4 and say that all slices of the
    // picture share the type.
    if (r.ue() > 9) return false;  // slice_type
    if (r.ue() != static_cast<std::uint32_t>(info.ppsId)) return false;
    // The fields can be read back to back because checkH264Sps refuses streams with separate
    // colour planes or field coding, which would insert more fields around frame_num.
    const std::uint32_t frameNum = r.bits(info.log2MaxFrameNum);
    const std::uint32_t idrPicId = idr ? r.ue() : 0;
    const auto pocLsb = static_cast<std::int32_t>(r.bits(info.log2MaxPocLsb));
    // One test covers all the reads above, so nothing read is handed on before it.
    if (r.error()) return false;
    // H.264 passes a constant 0 as temporal id, which makes that comparison hold.
    return acceptSlice(s, firstMb, pocLsb, idr, frameNum, idrPicId, 0, info, picture);
}

bool readHevcSlice(const Unit& u, int type, const Mp4InferredStreamInfo& info, SliceState& s,
                   Mp4InferredPicture& picture) {
    const bool idr = type == kHevcIdrWRadl || type == kHevcIdrNLp;
    const int temporalIdPlus1 = u.data[1] & 7;
    auto r = platform::BitReader::rbsp(u.data + 2, u.size - 2);
    const bool first = r.bit() != 0;  // first_slice_segment_in_pic_flag
    // Types 16 to 23 carry this flag, and hevcSliceType admits only the two IDR types among them,
    // so testing idr is enough.
    if (idr) r.bit();                 // no_output_of_prior_pics_flag
    if (r.ue() != static_cast<std::uint32_t>(info.ppsId)) return false;
    std::uint32_t address = 0;
    if (!first) {
        if (!s.seen) return false;  // a later segment with no earlier slice
        // An address of 0 in a later segment is refused by acceptSlice, as it does not exceed the
        // last one.
        address = r.bits(info.sliceAddressBits);
    } else if (s.seen) {
        return false;  // a second picture in the frame
    }
    r.bits(info.extraSliceHeaderBits);                         // slice_reserved_flag
    if (r.ue() > 2) return false;                              // slice_type
    if (info.outputFlagPresent && r.bit() != 1) return false;  // pic_output_flag
    // An HEVC IDR slice carries no order count bits, and its count is 0 by definition. Reading
    // them anyway would consume the fields that follow.
    const auto pocLsb = idr ? 0 : static_cast<std::int32_t>(r.bits(info.log2MaxPocLsb));
    if (r.error()) return false;
    // HEVC has neither frame_num nor idr_pic_id, so both are passed as 0 and always agree.
    return acceptSlice(s, address, pocLsb, idr, 0, 0, temporalIdPlus1, info, picture);
}

bool hevcSliceType(int type) {
    return (type >= 0 && type <= 7) || (type >= 10 && type <= 15) || type == kHevcIdrWRadl || type == kHevcIdrNLp;
}

}  // namespace

bool checkInferredStream(const qxresil::CarvedVideoTrack& track, const std::uint8_t* frame, std::size_t length,
                         Mp4InferredStreamInfo& info) {
    info = Mp4InferredStreamInfo{};  // an out value: nothing of an earlier stream survives
    info.hevc = track.codecName == "hevc";
    const auto& box = track.configBox;
    if (info.hevc) {
        if (box.size() < 31) return false;
        // The low two bits hold the length size minus one: FF gives 3 + 1 = 4 bytes.
        info.nalLengthSize = (box[29] & 3) + 1;
    } else {
        if (box.size() < 14) return false;
        info.nalLengthSize = (box[12] & 3) + 1;
    }
    if (!frame || length == 0) return false;
    const bool hevc = info.hevc;
    const bool walked = forEachUnit(frame, length, info.nalLengthSize, [&](const Unit& u) {
        const int type = nalType(u.data, hevc);
        if (type == (hevc ? kHevcSps : kH264Sps)) return keepParameterSet(info.sps, u);
        if (type == (hevc ? kHevcPps : kH264Pps)) return keepParameterSet(info.pps, u);
        if (hevc && type == kHevcVps) return keepParameterSet(info.vps, u);
        // Slices and other units are passed over here; readInferredPicture judges them, and it has
        // to be run on the first frame as well.
        return true;
    });
    if (!walked) return false;
    // The SPS check comes first in each pair because the PPS check compares against the spsId it
    // stores.
    if (hevc ? !(checkHevcSps(info) && checkHevcPps(info)) : !(checkH264Sps(info) && checkH264Pps(info)))
        return false;
    // 1 to 240 frames per second.
    const std::uint64_t scale = info.timeScale;
    // In 64 bits the product with the rate limit cannot overflow. A duration of 2002 allows time
    // scales from 2002 to 480480, so 60000 passes.
    const std::uint64_t duration = info.frameDuration;
    return duration > 0 && scale >= duration && scale <= duration * kInferredMaxFps;
}

bool readInferredPicture(const std::uint8_t* frame, std::size_t length, const Mp4InferredStreamInfo& info,
                         Mp4InferredPicture& picture) {
    if (!frame || length == 0) return false;
    // The size comes from the caller's info, so it is checked again before it drives the walk.
    if (info.nalLengthSize < 1 || info.nalLengthSize > 4) return false;
    const bool hevc = info.hevc;
    SliceState slices;
    const bool walked = forEachUnit(frame, length, info.nalLengthSize, [&](const Unit& u) {
        if (u.data[0] & 0x80) return false;  // forbidden_zero_bit
        if (!hevc) {
            switch (u.data[0] & 0x1F) {
            case kH264Slice:
            case kH264IdrSlice:
                return readH264Slice(u, info, slices, picture);
            case kH264Sps:
                return sameBytes(info.sps, u);
            case kH264Pps:
                return sameBytes(info.pps, u);
            case kH264Sei:
                return u.size <= kSeiLimit && seiAllowed(u, 1);
            case kH264Aud:
                return true;
            // Data partitions, end markers and filler units are among the H.264 types that fail
            // the frame.
            default:
                return false;
            }
        }
        if (u.data[0] > 81) return false;  // a reserved type or a layer above 0
        // The six-bit layer id is split: its top bit is the lowest bit of the first byte, the
        // other five lead the second. The last three bits hold the temporal id plus one, for which
        // 0 is forbidden.
        const int layerId = ((u.data[0] & 1) << 5) | (u.data[1] >> 3);
        if (layerId != 0 || (u.data[1] & 7) == 0) return false;
        const int type = nalType(u.data, true);
        if (hevcSliceType(type)) return readHevcSlice(u, type, info, slices, picture);
        switch (type) {
        case kHevcVps:
            return sameBytes(info.vps, u);
        case kHevcSps:
            return sameBytes(info.sps, u);
        case kHevcPps:
            return sameBytes(info.pps, u);
        case kHevcPrefixSei:
        case kHevcSuffixSei:
            return seiAllowed(u, 2);
        case kHevcAud:
            return true;
        default:
            return false;
        }
    });
    // A frame of parameter sets or SEI alone walks to the end but holds no picture, so at least
    // one accepted slice is required.
    return walked && slices.seen;
}

}  // namespace qxtrial
