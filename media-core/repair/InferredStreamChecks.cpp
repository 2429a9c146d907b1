#include "repair/InferredStreamChecks.hpp"

#include "io/HevcSps.hpp"
#include "io/HevcSpsTiming.hpp"
#include "io/RbspBitReader.hpp"
#include "io/SpsSyntax.hpp"

#include <cstring>

namespace qxtrial {

namespace {

using qx::RbspBitReader;

// RBSP bytes read from each kind of unit.
constexpr std::size_t kH264SpsRbspLimit = 1024;
constexpr std::size_t kHevcSpsRbspLimit = 2048;
constexpr std::size_t kPpsRbspLimit = 64;
constexpr std::size_t kSliceRbspLimit = 256;
constexpr std::size_t kSeiLimit = 65536;

constexpr std::uint32_t kMaxLog2Minus4 = 12;
constexpr std::uint32_t kH264MaxRefFrames = 16;
constexpr std::uint32_t kH264MaxDimensionMinus1 = 1023;
constexpr std::uint32_t kH264MaxSpsId = 31;
constexpr std::uint32_t kH264MaxPpsId = 255;
constexpr std::uint32_t kHevcMaxSpsId = 15;
constexpr std::uint32_t kHevcMaxPpsId = 63;
constexpr std::uint32_t kHevcMaxReorder = 15;
constexpr int kHevcMaxSubLayerEntries = 7;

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

int nalType(const std::uint8_t* unit, bool hevc) { return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F; }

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
        if (length - pos < static_cast<std::size_t>(lengthSize) + 2) return false;
        std::size_t n = 0;
        for (int i = 0; i < lengthSize; ++i) n = (n << 8) | frame[pos + static_cast<std::size_t>(i)];
        pos += static_cast<std::size_t>(lengthSize);
        if (n < 2 || n > length - pos) return false;
        if (!fn(Unit{frame + pos, n})) return false;
        pos += n;
    }
    return true;
}

bool keepParameterSet(std::vector<std::uint8_t>& kept, const Unit& u) {
    if (u.size > kInferredMaxParameterSet) return false;
    if (kept.empty()) {
        kept.assign(u.data, u.data + u.size);
        return true;
    }
    return kept.size() == u.size && std::memcmp(kept.data(), u.data, u.size) == 0;
}

bool sameBytes(const std::vector<std::uint8_t>& kept, const Unit& u) {
    return kept.size() == u.size && std::memcmp(kept.data(), u.data, u.size) == 0;
}

// H.264 seq_parameter_set_data() and vui_parameters() as far as the timing
// and picture-structure flags.
bool checkH264Sps(Mp4InferredStreamInfo& info) {
    const auto& sps = info.sps;
    if (sps.size() <= 4 || (sps[0] & 0x1F) != kH264Sps) return false;
    RbspBitReader r(sps.data() + 1, sps.size() - 1, kH264SpsRbspLimit);
    const std::uint32_t profile = r.readBits(8);
    r.readBits(16);  // constraint flags, level_idc
    const std::uint32_t spsId = r.readUe();
    if (qx::h264HighProfile(profile)) {
        if (r.readUe() > 2) return false;  // chroma_format_idc: 4:4:4 is refused
        if (r.readUe() > 6 || r.readUe() > 6) return false;  // bit depths minus 8
        r.readBits(1);  // qpprime_y_zero_transform_bypass_flag
        if (r.readBits(1)) {  // seq_scaling_matrix_present_flag
            for (int i = 0; i < 8 && !r.overrun(); ++i)
                if (r.readBits(1)) qx::skipH264ScalingList(r, i < 6 ? 16 : 64);
        }
    }
    const std::uint32_t log2FrameNumMinus4 = r.readUe();
    if (log2FrameNumMinus4 > kMaxLog2Minus4) return false;
    if (r.readUe() != 0) return false;  // pic_order_cnt_type
    const std::uint32_t log2PocMinus4 = r.readUe();
    if (log2PocMinus4 > kMaxLog2Minus4) return false;
    if (r.readUe() > kH264MaxRefFrames) return false;  // max_num_ref_frames
    r.readBits(1);  // gaps_in_frame_num_value_allowed_flag
    const std::uint32_t widthMinus1 = r.readUe();
    const std::uint32_t heightMinus1 = r.readUe();
    if (widthMinus1 > kH264MaxDimensionMinus1 || heightMinus1 > kH264MaxDimensionMinus1) return false;
    const std::uint32_t units = (widthMinus1 + 1) * (heightMinus1 + 1);
    if (units > kInferredMaxMacroblocks) return false;
    if (r.readBits(1) != 1) return false;  // frame_mbs_only_flag
    r.readBits(1);                          // direct_8x8_inference_flag
    if (r.readBits(1)) {                    // frame_cropping_flag
        for (int i = 0; i < 4; ++i) r.readUe();
    }
    if (r.readBits(1) != 1) return false;  // vui_parameters_present_flag
    qx::skipVuiDisplayFields(r);
    if (r.readBits(1) != 1) return false;  // timing_info_present_flag
    const std::uint32_t unitsInTick = r.readBits(32);
    const std::uint32_t timeScale = r.readBits(32);
    if (unitsInTick < 1 || unitsInTick > 0x7FFFFFFFu || timeScale == 0) return false;
    if (r.readBits(1) != 1) return false;  // fixed_frame_rate_flag
    if (r.readBits(1) != 0 || r.readBits(1) != 0) return false;  // NAL and VCL HRD parameters
    if (r.readBits(1) != 0) return false;                        // pic_struct_present_flag
    if (r.overrun() || spsId > kH264MaxSpsId) return false;
    info.spsId = static_cast<std::int32_t>(spsId);
    info.log2MaxFrameNum = static_cast<std::int32_t>(log2FrameNumMinus4 + 4);
    info.log2MaxPocLsb = static_cast<std::int32_t>(log2PocMinus4 + 4);
    info.pictureUnits = units;
    info.timeScale = timeScale;
    info.frameDuration = 2 * unitsInTick;
    return true;
}

bool checkH264Pps(Mp4InferredStreamInfo& info) {
    const auto& pps = info.pps;
    if (pps.size() <= 1 || (pps[0] & 0x1F) != kH264Pps) return false;
    RbspBitReader r(pps.data() + 1, pps.size() - 1, kPpsRbspLimit);
    const std::uint32_t ppsId = r.readUe();
    if (ppsId > kH264MaxPpsId) return false;
    if (r.readUe() != static_cast<std::uint32_t>(info.spsId)) return false;
    r.readBits(1);                          // entropy_coding_mode_flag
    if (r.readBits(1) != 0) return false;  // bottom_field_pic_order_in_frame_present_flag
    if (r.readUe() != 0) return false;     // num_slice_groups_minus1
    if (r.overrun()) return false;
    info.ppsId = static_cast<std::int32_t>(ppsId);
    return true;
}

// HEVC seq_parameter_set_rbsp() and vui_parameters() as far as the HRD flag.
bool checkHevcSps(Mp4InferredStreamInfo& info) {
    const auto& sps = info.sps;
    if (sps.size() <= 15 || nalType(sps.data(), true) != kHevcSps) return false;
    RbspBitReader r(sps.data() + 2, sps.size() - 2, kHevcSpsRbspLimit);
    const std::uint32_t vpsId = r.readBits(4);
    const int maxSubLayersMinus1 = static_cast<int>(r.readBits(3));
    r.readBits(1);  // sps_temporal_id_nesting_flag
    std::uint8_t general[12] = {};
    qx::readHevcProfileTierLevel(r, maxSubLayersMinus1, general);
    // general_progressive_source_flag, general_interlaced_source_flag,
    // general_non_packed_constraint_flag, general_frame_only_constraint_flag
    const std::uint8_t sourceFlags = general[5];
    if (!(sourceFlags & 0x80) || (sourceFlags & 0x40) || !(sourceFlags & 0x10)) return false;
    const std::uint32_t spsId = r.readUe();
    if (r.readUe() > 2) return false;  // chroma_format_idc: 4:4:4 is refused
    const std::uint32_t width = r.readUe();
    const std::uint32_t height = r.readUe();
    if (width < 1 || height < 1 || width > static_cast<std::uint32_t>(qx::kHevcMaxCodedDimension) ||
        height > static_cast<std::uint32_t>(qx::kHevcMaxCodedDimension) ||
        std::uint64_t{width} * height > kInferredMaxLumaSamples)
        return false;
    if (r.readBits(1)) {  // conformance_window_flag
        for (int i = 0; i < 4; ++i) r.readUe();
    }
    if (r.readUe() > 6 || r.readUe() > 6) return false;  // bit depths minus 8
    const std::uint32_t log2PocMinus4 = r.readUe();
    if (log2PocMinus4 > kMaxLog2Minus4) return false;
    const bool orderingForEach = r.readBits(1) != 0;  // sps_sub_layer_ordering_info_present_flag
    if (maxSubLayersMinus1 > kHevcMaxSubLayerEntries - 1) return false;
    for (int i = orderingForEach ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1 && !r.overrun(); ++i) {
        if (r.readUe() > kHevcMaxReorder || r.readUe() > kHevcMaxReorder) return false;
        r.readUe();  // sps_max_latency_increase_plus1
    }
    const std::uint32_t log2MinCbMinus3 = r.readUe();
    const std::uint32_t log2DiffCb = r.readUe();
    if (log2MinCbMinus3 > 3 || log2DiffCb > 3 || log2MinCbMinus3 + log2DiffCb > 3) return false;
    const std::uint32_t ctbSize = 8u << (log2MinCbMinus3 + log2DiffCb);
    const std::uint32_t units = ((width + ctbSize - 1) / ctbSize) * ((height + ctbSize - 1) / ctbSize);
    std::int32_t addressBits = 0;
    while ((std::uint64_t{1} << addressBits) < units) ++addressBits;
    for (int i = 0; i < 4; ++i) r.readUe();  // transform block sizes and hierarchy depths
    if (!qx::skipHevcSpsCodingTools(r, log2PocMinus4)) return false;
    if (r.readBits(1) != 1) return false;  // vui_parameters_present_flag
    qx::skipVuiDisplayFields(r);
    r.readBits(1);                          // neutral_chroma_indication_flag
    if (r.readBits(1) != 0) return false;  // field_seq_flag
    if (r.readBits(1) != 0) return false;  // frame_field_info_present_flag
    if (r.readBits(1)) {                    // default_display_window_flag
        for (int i = 0; i < 4; ++i) r.readUe();
    }
    if (r.readBits(1) != 1) return false;  // vui_timing_info_present_flag
    const std::uint32_t unitsInTick = r.readBits(32);
    const std::uint32_t timeScale = r.readBits(32);
    if (r.readBits(1) && r.readUe() != 0) return false;  // poc_proportional_to_timing, num_ticks_poc_diff_one_minus1
    if (r.readBits(1) != 0) return false;               // vui_hrd_parameters_present_flag
    if (r.overrun() || unitsInTick == 0 || timeScale == 0 || spsId > kHevcMaxSpsId) return false;
    if (info.vps.size() <= 2 || nalType(info.vps.data(), true) != kHevcVps) return false;
    if ((info.vps[2] >> 4) != vpsId) return false;
    info.spsId = static_cast<std::int32_t>(spsId);
    info.log2MaxPocLsb = static_cast<std::int32_t>(log2PocMinus4 + 4);
    info.pictureUnits = units;
    info.sliceAddressBits = addressBits;
    info.timeScale = timeScale;
    info.frameDuration = unitsInTick;
    return true;
}

bool checkHevcPps(Mp4InferredStreamInfo& info) {
    const auto& pps = info.pps;
    if (pps.size() <= 3 || nalType(pps.data(), true) != kHevcPps) return false;
    RbspBitReader r(pps.data() + 2, pps.size() - 2, kPpsRbspLimit);
    const std::uint32_t ppsId = r.readUe();
    if (ppsId > kHevcMaxPpsId) return false;
    if (r.readUe() != static_cast<std::uint32_t>(info.spsId)) return false;
    if (r.readBits(1) != 0) return false;  // dependent_slice_segments_enabled_flag
    const bool outputFlag = r.readBits(1) != 0;
    const std::uint32_t extraBits = r.readBits(3);
    if (r.overrun()) return false;
    info.ppsId = static_cast<std::int32_t>(ppsId);
    info.outputFlagPresent = outputFlag;
    info.extraSliceHeaderBits = static_cast<std::int32_t>(extraBits);
    return true;
}

// The SEI rule: messages until the trailing byte 0x80; no buffering period
// (0) or picture timing (1) message; every payload inside the unit.
bool seiAllowed(const Unit& u, std::size_t headerBytes) {
    RbspBitReader r(u.data + headerBytes, u.size - headerBytes, kSeiLimit);
    const std::vector<std::uint8_t>& b = r.bytes();
    std::size_t pos = 0;
    for (;;) {
        if (pos >= b.size()) return false;  // ends without the trailing byte
        if (b[pos] == 0x80) return true;
        std::uint64_t type = 0, size = 0;
        while (pos < b.size() && b[pos] == 0xFF) type += b[pos++];
        if (pos >= b.size()) return false;
        type += b[pos++];
        while (pos < b.size() && b[pos] == 0xFF) size += b[pos++];
        if (pos >= b.size()) return false;
        size += b[pos++];
        if (type == 0 || type == 1) return false;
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
    RbspBitReader r(u.data + 1, u.size - 1, kSliceRbspLimit);
    const std::uint32_t firstMb = r.readUe();
    if (r.readUe() > 9) return false;  // slice_type
    if (r.readUe() != static_cast<std::uint32_t>(info.ppsId)) return false;
    const std::uint32_t frameNum = r.readBits(info.log2MaxFrameNum);
    const std::uint32_t idrPicId = idr ? r.readUe() : 0;
    const auto pocLsb = static_cast<std::int32_t>(r.readBits(info.log2MaxPocLsb));
    if (r.overrun()) return false;
    return acceptSlice(s, firstMb, pocLsb, idr, frameNum, idrPicId, 0, info, picture);
}

bool readHevcSlice(const Unit& u, int type, const Mp4InferredStreamInfo& info, SliceState& s,
                   Mp4InferredPicture& picture) {
    const bool idr = type == kHevcIdrWRadl || type == kHevcIdrNLp;
    const int temporalIdPlus1 = u.data[1] & 7;
    RbspBitReader r(u.data + 2, u.size - 2, kSliceRbspLimit);
    const bool first = r.readBits(1) != 0;  // first_slice_segment_in_pic_flag
    if (idr) r.readBits(1);                 // no_output_of_prior_pics_flag
    if (r.readUe() != static_cast<std::uint32_t>(info.ppsId)) return false;
    std::uint32_t address = 0;
    if (!first) {
        if (!s.seen) return false;  // a later segment with no earlier slice
        address = r.readBits(info.sliceAddressBits);
    } else if (s.seen) {
        return false;  // a second picture in the frame
    }
    r.readBits(info.extraSliceHeaderBits);  // slice_reserved_flag
    if (r.readUe() > 2) return false;       // slice_type
    if (info.outputFlagPresent && r.readBits(1) != 1) return false;  // pic_output_flag
    const auto pocLsb = idr ? 0 : static_cast<std::int32_t>(r.readBits(info.log2MaxPocLsb));
    if (r.overrun()) return false;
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
        return true;
    });
    if (!walked) return false;
    if (hevc ? !(checkHevcSps(info) && checkHevcPps(info)) : !(checkH264Sps(info) && checkH264Pps(info)))
        return false;
    // 1 to 240 frames per second.
    const std::uint64_t scale = info.timeScale;
    const std::uint64_t duration = info.frameDuration;
    return duration > 0 && scale >= duration && scale <= duration * kInferredMaxFps;
}

bool readInferredPicture(const std::uint8_t* frame, std::size_t length, const Mp4InferredStreamInfo& info,
                         Mp4InferredPicture& picture) {
    if (!frame || length == 0) return false;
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
            default:
                return false;
            }
        }
        if (u.data[0] > 81) return false;  // a reserved type or a layer above 0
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
    return walked && slices.seen;
}

}  // namespace qxtrial
