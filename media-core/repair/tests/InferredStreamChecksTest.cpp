// The stream and picture checks of the inferred-order recovery over H.264
// and HEVC units written bit by bit: each case changes one syntax element of
// an otherwise eligible stream and the check must refuse (or accept) it.
#include "repair/InferredStreamChecks.hpp"

#include "brimlo/testing/NalWriter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

using brimlo::testing::NalWriter;

// ---- H.264 ------------------------------------------------------------------

struct H264Options {
    // The defaults describe a stream the check accepts, so a case that changes one field shows the
    // effect of that field alone. h264Sps, h264Pps and checkH264 all read the same set of options.
    std::uint32_t profile = 100;
    std::uint32_t pocType = 0;
    // Gives a 6-bit pic_order_cnt_lsb, the width h264Slice writes. The two have to change together
    // wherever slices are read.
    std::uint32_t log2PocMinus4 = 2;
    std::uint32_t widthMbsMinus1 = 19;  // 320 × 240
    std::uint32_t heightMbsMinus1 = 14;
    bool frameMbsOnly = true;
    bool vui = true;
    bool timing = true;
    std::uint32_t unitsInTick = 1;
    std::uint32_t timeScale = 50;  // 25 frames per second
    bool fixedRate = true;
    bool nalHrd = false;
    bool vclHrd = false;
    bool picStruct = false;
    std::uint32_t ppsSpsId = 0;
    bool bottomFieldPoc = false;
    std::uint32_t sliceGroupsMinus1 = 0;
};

Bytes h264Sps(const H264Options& o) {
    // The fields must be written in exact syntax order, because the reader finds each one only by
    // parsing those before it. One missing or extra bit shifts the rest, and a case would then
    // fail for the wrong reason.
    NalWriter w;
    w.bits(o.profile, 8);
    w.bits(0, 8);
    w.bits(30, 8);
    w.ue(0);  // seq_parameter_set_id
    // Chroma format, bit depths and the scaling matrix flag exist only for the high profiles. The
    // main profile case (77) must leave them out, or the fields after them would be misread.
    if (o.profile == 100) {
        w.ue(1);  // chroma_format_idc
        w.ue(0);
        w.ue(0);
        w.flag(false);
        w.flag(false);
    }
    // Zero here makes frame_num 4 bits wide, which h264Slice relies on.
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(o.pocType);
    if (o.pocType == 0) w.ue(o.log2PocMinus4);
    // Type 1 carries its own offsets and an empty reference cycle, while type 2 has no further
    // fields, so nothing is written for it.
    if (o.pocType == 1) {
        w.flag(false);
        w.se(0);
        w.se(0);
        w.ue(0);
    }
    w.ue(4);  // max_num_ref_frames
    w.flag(false);
    w.ue(o.widthMbsMinus1);
    w.ue(o.heightMbsMinus1);
    w.flag(o.frameMbsOnly);
    // mb_adaptive_frame_field_flag is present only when frame_mbs_only_flag is 0.
    if (!o.frameMbsOnly) w.flag(false);
    w.flag(true);   // direct_8x8_inference_flag
    w.flag(false);  // frame_cropping_flag
    w.flag(o.vui);
    if (o.vui) {
        w.flag(true);  // aspect_ratio_info_present_flag
        // The value 255 means an explicit sample aspect ratio, so two 16-bit numbers follow, here
        // 1:1. With these and the colour description below, the reader has to step over optional
        // VUI parts before it reaches the timing.
        w.bits(255, 8);
        w.bits(1, 16);
        w.bits(1, 16);
        w.flag(false);  // overscan
        w.flag(true);   // video_signal_type_present_flag
        w.bits(5, 3);
        w.flag(false);
        w.flag(true);
        w.bits(0x010101, 24);
        w.flag(false);  // chroma_loc_info_present_flag
        w.flag(o.timing);
        if (o.timing) {
            w.bits(o.unitsInTick, 32);
            w.bits(o.timeScale, 32);
            w.flag(o.fixedRate);
        }
        w.flag(o.nalHrd);
        // One HRD entry in full: counts and scales, one rate and size pair, then four 5-bit field
        // lengths.
        if (o.nalHrd) {
            w.ue(0);
            w.bits(0, 4);
            w.bits(0, 4);
            w.ue(1000);
            w.ue(1000);
            w.flag(false);
            w.bits(23, 5);
            w.bits(23, 5);
            w.bits(23, 5);
            w.bits(24, 5);
        }
        w.flag(o.vclHrd);
        // low_delay_hrd_flag exists only if at least one of the two HRD flags is set.
        if (o.nalHrd || o.vclHrd) w.flag(false);
        w.flag(o.picStruct);
        w.flag(false);  // bitstream_restriction_flag
    }
    return w.unit({0x67});
}

Bytes h264Pps(const H264Options& o) {
    // The unit ends after the two default reference counts. The eligible case passes with it, so
    // the check decides from the fields written here.
    NalWriter w;
    w.ue(0);  // pic_parameter_set_id
    w.ue(o.ppsSpsId);
    w.flag(true);  // entropy_coding_mode_flag
    w.flag(o.bottomFieldPoc);
    w.ue(o.sliceGroupsMinus1);
    w.ue(0);
    w.ue(0);
    return w.unit({0x68});
}

struct H264Slice {
    bool idr = true;
    std::uint32_t firstMb = 0;
    std::uint32_t pocLsb = 0;
    std::uint32_t frameNum = 0;
    std::uint32_t ppsId = 0;
};

Bytes h264Slice(const H264Slice& s) {
    // The field widths are fixed to the default SPS: 4 bits of frame_num and 6 bits of picture
    // order count. idr_pic_id sits between them for an IDR slice only, so the count starts at a
    // different bit in the two kinds of slice.
    NalWriter w;
    w.ue(s.firstMb);
    w.ue(s.idr ? 7 : 5);
    w.ue(s.ppsId);
    w.bits(s.frameNum, 4);
    if (s.idr) w.ue(0);
    w.bits(s.pocLsb, 6);
    w.bits(0x2A5, 10);  // the rest of the slice
    return w.unit({static_cast<std::uint8_t>(s.idr ? 0x65 : 0x41)});
}

// Builds an SEI unit with one 4-byte payload. Type and size take one byte each, which holds only
// for values below 255. header1 is used for HEVC alone, where the unit header has two bytes;
// trailing = false leaves out the closing 0x80 for the refusal case.
Bytes sei(std::uint8_t header0, std::uint8_t header1, bool hevc, int payloadType, bool trailing = true) {
    Bytes out = {header0};
    if (hevc) out.push_back(header1);
    out.push_back(static_cast<std::uint8_t>(payloadType));
    out.push_back(4);
    out.insert(out.end(), {0x11, 0x22, 0x33, 0x44});
    if (trailing) out.push_back(0x80);
    return out;
}

Bytes frameOf(const std::vector<Bytes>& units) {
    Bytes f;
    for (const Bytes& u : units) {
        const auto n = static_cast<std::uint32_t>(u.size());
        // The length is big-endian and excludes its own four bytes: a 300-byte unit is preceded by
        // 00 00 01 2C.
        f.insert(f.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        f.insert(f.end(), u.begin(), u.end());
    }
    return f;
}

qxresil::CarvedVideoTrack trackOf(bool hevc) {
    qxresil::CarvedVideoTrack t;
    t.codecName = hevc ? "hevc" : "h264";
    // The box is zero apart from the length-size byte, so the parameter sets can come only from
    // the frame. Counting the 8-byte box header, that byte is at 8 + 4 for avcC and 8 + 21 for
    // hvcC; its low two bits hold the length size minus one.
    t.configBox.assign(hevc ? 40 : 20, 0);
    t.configBox[hevc ? 29 : 12] = 0xFF;  // 4-byte lengths
    return t;
}

bool checkH264(const H264Options& o, qxtrial::Mp4InferredStreamInfo* out = nullptr) {
    // SPS and PPS come from the same options and the slice is a default IDR, so a refusal can be
    // traced to the changed option.
    const Bytes f = frameOf({h264Sps(o), h264Pps(o), h264Slice({})});
    qxtrial::Mp4InferredStreamInfo info;
    const bool ok = qxtrial::checkInferredStream(trackOf(false), f.data(), f.size(), info);
    // Copied out whatever the result, so a caller should read it only after checking the return
    // value.
    if (out) *out = info;
    return ok;
}

TEST(InferredStreamCheck, H264RefusalsAndLimits) {
    struct Case {
        const char* name;
        std::function<void(H264Options&)> change;
        bool passes;
    };
    // An H.264 frame lasts two ticks, so the rate is time_scale / (2 * num_units_in_tick): 480
    // gives 240 and passes, 600 gives 300, and 1 gives one half. Doubling 2^31 ticks gives 2^32,
    // which no longer fits 32 bits. The size limit lies between 256 x 144 = 36864 macroblocks,
    // exactly 0x900000 samples, and 256 x 145.
    const Case cases[] = {
        {"eligible", [](H264Options&) {}, true},
        {"main profile", [](H264Options& o) { o.profile = 77; }, true},
        {"pic_order_cnt_type 1", [](H264Options& o) { o.pocType = 1; }, false},
        {"pic_order_cnt_type 2", [](H264Options& o) { o.pocType = 2; }, false},
        {"interlaced (frame_mbs_only_flag 0)", [](H264Options& o) { o.frameMbsOnly = false; }, false},
        {"no VUI", [](H264Options& o) { o.vui = false; }, false},
        {"VUI without timing", [](H264Options& o) { o.timing = false; }, false},
        {"no fixed frame rate", [](H264Options& o) { o.fixedRate = false; }, false},
        {"NAL HRD parameters", [](H264Options& o) { o.nalHrd = true; }, false},
        {"VCL HRD parameters", [](H264Options& o) { o.vclHrd = true; }, false},
        {"pic_struct present", [](H264Options& o) { o.picStruct = true; }, false},
        {"300 frames per second", [](H264Options& o) { o.timeScale = 600; }, false},
        {"240 frames per second", [](H264Options& o) { o.timeScale = 480; }, true},
        {"below 1 frame per second", [](H264Options& o) { o.timeScale = 1; }, false},
        {"num_units_in_tick 2^31", [](H264Options& o) { o.unitsInTick = 0x80000000u; o.timeScale = 0xFFFFFFFFu; }, false},
        {"time_scale 0", [](H264Options& o) { o.timeScale = 0; }, false},
        {"log2_max_pic_order_cnt_lsb_minus4 13", [](H264Options& o) { o.log2PocMinus4 = 13; }, false},
        {"1920 x 1088", [](H264Options& o) { o.widthMbsMinus1 = 119; o.heightMbsMinus1 = 67; }, true},
        {"4096 x 2304", [](H264Options& o) { o.widthMbsMinus1 = 255; o.heightMbsMinus1 = 143; }, true},
        {"4096 x 2320", [](H264Options& o) { o.widthMbsMinus1 = 255; o.heightMbsMinus1 = 144; }, false},
        {"PPS naming another SPS", [](H264Options& o) { o.ppsSpsId = 1; }, false},
        {"bottom field POC in PPS", [](H264Options& o) { o.bottomFieldPoc = true; }, false},
        {"slice groups", [](H264Options& o) { o.sliceGroupsMinus1 = 1; }, false},
    };
    for (const Case& c : cases) {
        H264Options o;
        c.change(o);
        EXPECT_EQ(checkH264(o), c.passes) << c.name;
    }
    qxtrial::Mp4InferredStreamInfo info;
    ASSERT_TRUE(checkH264({}, &info));
    EXPECT_FALSE(info.hevc);
    EXPECT_EQ(info.nalLengthSize, 4);
    EXPECT_EQ(info.timeScale, 50u);
    // Two ticks of 1/50 second make one frame, hence a duration of 2 in a time scale of 50.
    EXPECT_EQ(info.frameDuration, 2u);
    EXPECT_EQ(info.log2MaxFrameNum, 4);
    EXPECT_EQ(info.log2MaxPocLsb, 6);
    // Picture units are macroblocks for H.264: 20 x 15 = 300. The larger size below gives 120 x 68
    // = 8160.
    EXPECT_EQ(info.pictureUnits, 300u);
    ASSERT_TRUE(checkH264([] { H264Options o; o.widthMbsMinus1 = 119; o.heightMbsMinus1 = 67; return o; }(), &info));
    EXPECT_EQ(info.pictureUnits, 8160u);
}

TEST(InferredStreamCheck, FramingAndConfigurationRefusals) {
    const H264Options o;
    const Bytes f = frameOf({h264Sps(o), h264Pps(o), h264Slice({})});
    qxtrial::Mp4InferredStreamInfo info;
    qxresil::CarvedVideoTrack shortBox = trackOf(false);
    // Thirteen bytes still include the length-size byte at index 12, so the box is refused for
    // being short and not because that byte cannot be read.
    shortBox.configBox.resize(13);
    EXPECT_FALSE(qxtrial::checkInferredStream(shortBox, f.data(), f.size(), info));
    qxresil::CarvedVideoTrack twoByte = trackOf(false);
    twoByte.configBox[12] = 0xFD;  // 2-byte lengths: the 4-byte frame no longer walks
    EXPECT_FALSE(qxtrial::checkInferredStream(twoByte, f.data(), f.size(), info));
    // a second, different SPS in the first frame
    H264Options other;
    // A time scale of 60 means 30 frames per second, which is within the limits by itself. The
    // frame is refused because its two SPS units disagree, whereas an identical repeat is accepted
    // below.
    other.timeScale = 60;
    const Bytes twoSps = frameOf({h264Sps(o), h264Sps(other), h264Pps(o), h264Slice({})});
    EXPECT_FALSE(qxtrial::checkInferredStream(trackOf(false), twoSps.data(), twoSps.size(), info));
    const Bytes sameTwice = frameOf({h264Sps(o), h264Sps(o), h264Pps(o), h264Slice({})});
    EXPECT_TRUE(qxtrial::checkInferredStream(trackOf(false), sameTwice.data(), sameTwice.size(), info));
    // no parameter sets at all
    const Bytes bare = frameOf({h264Slice({})});
    EXPECT_FALSE(qxtrial::checkInferredStream(trackOf(false), bare.data(), bare.size(), info));
    // a frame cut inside its last unit
    Bytes cut = f;
    // The last unit now declares one byte more than the frame holds.
    cut.pop_back();
    EXPECT_FALSE(qxtrial::checkInferredStream(trackOf(false), cut.data(), cut.size(), info));
}

TEST(InferredPictureCheck, H264Pictures) {
    const H264Options o;
    const Bytes sps = h264Sps(o), pps = h264Pps(o);
    qxtrial::Mp4InferredStreamInfo info;
    {
        // The first frame fills info, and each picture below is read against it: its field widths,
        // its picture size and its parameter sets. This step must therefore succeed before the
        // table means anything.
        const Bytes first = frameOf({sps, pps, h264Slice({})});
        ASSERT_TRUE(qxtrial::checkInferredStream(trackOf(false), first.data(), first.size(), info));
    }
    Bytes changedSps = sps;
    // Flips the last bit only, so the length stays the same and just a comparison of the bytes can
    // tell the two apart.
    changedSps.back() ^= 0x01;
    const H264Slice b{false, 0, 4, 1, 0};
    struct Case {
        const char* name;
        Bytes frame;
        bool passes;
        std::int32_t poc;
        bool idr;
    };
    // Parameter sets may come back only unchanged. The slices of one picture must start at
    // macroblock 0, use different addresses below 300 and agree on order count and frame_num;
    // address 300 is the first one outside. User data SEI is tolerated, but buffering period and
    // picture timing SEI are refused, as are filler units and a header with its top bit set.
    const Case cases[] = {
        {"IDR with its parameter sets", frameOf({sps, pps, h264Slice({})}), true, 0, true},
        {"B picture", frameOf({h264Slice(b)}), true, 4, false},
        {"access unit delimiter", frameOf({{0x09, 0x10}, h264Slice(b)}), true, 4, false},
        {"SPS repeated byte for byte", frameOf({sps, pps, h264Slice(b)}), true, 4, false},
        {"SPS one byte off", frameOf({changedSps, pps, h264Slice(b)}), false, 0, false},
        {"user data SEI with trailing byte", frameOf({sei(0x06, 0, false, 5), h264Slice(b)}), true, 4, false},
        {"SEI without trailing byte", frameOf({sei(0x06, 0, false, 5, false), h264Slice(b)}), false, 0, false},
        {"buffering period SEI", frameOf({sei(0x06, 0, false, 0), h264Slice(b)}), false, 0, false},
        {"picture timing SEI", frameOf({sei(0x06, 0, false, 1), h264Slice(b)}), false, 0, false},
        {"two slices at 0 and 0", frameOf({h264Slice(b), h264Slice(b)}), false, 0, false},
        {"two slices at 0 and 40", frameOf({h264Slice(b), h264Slice({false, 40, 4, 1, 0})}), true, 4, false},
        {"second slice with another POC", frameOf({h264Slice(b), h264Slice({false, 40, 6, 1, 0})}), false, 0, false},
        {"second slice with another frame_num", frameOf({h264Slice(b), h264Slice({false, 40, 4, 2, 0})}), false, 0,
         false},
        {"first slice not at 0", frameOf({h264Slice({false, 40, 4, 1, 0})}), false, 0, false},
        {"slice address past the picture", frameOf({h264Slice(b), h264Slice({false, 300, 4, 1, 0})}), false, 0,
         false},
        {"slice naming another PPS", frameOf({h264Slice({false, 0, 4, 1, 1})}), false, 0, false},
        {"no slice", frameOf({sps, pps}), false, 0, false},
        {"filler data unit", frameOf({h264Slice(b), {0x0C, 0xFF, 0x80}}), false, 0, false},
        {"forbidden bit", frameOf({{0xE1, 0x80, 0x80}}), false, 0, false},
    };
    for (const Case& c : cases) {
        qxtrial::Mp4InferredPicture picture;
        const bool ok = qxtrial::readInferredPicture(c.frame.data(), c.frame.size(), info, picture);
        EXPECT_EQ(ok, c.passes) << c.name;
        // Order count and IDR flag are compared only for accepted pictures; in the refused rows
        // the 0 and false are fillers.
        if (ok && c.passes) {
            EXPECT_EQ(picture.pocLsb, c.poc) << c.name;
            EXPECT_EQ(picture.idr, c.idr) << c.name;
        }
    }
    qxtrial::Mp4InferredPicture picture;
    // The pointer leads to a good frame but the size is zero, so the size alone must cause the
    // refusal.
    EXPECT_FALSE(qxtrial::readInferredPicture(cases[0].frame.data(), 0, info, picture));
}

// ---- HEVC -------------------------------------------------------------------

struct HevcOptions {
    // As with the H.264 options, the defaults are accepted and each case changes what it names.
    // HEVC timing counts whole frames, so 25 / 1 is 25 frames per second without the factor of
    // two.
    bool progressive = true;
    bool interlaced = false;
    bool frameOnly = true;
    std::uint32_t width = 320;
    std::uint32_t height = 240;
    bool fieldSeq = false;
    bool frameFieldInfo = false;
    bool timing = true;
    std::uint32_t unitsInTick = 1;
    std::uint32_t timeScale = 25;
    bool hrd = false;
    std::uint32_t reorder = 2;
    std::uint32_t vpsIdInSps = 0;
    bool dependentSlices = false;
    // Setting this or extraBits adds fields to the slice header that hevcSlice does not write, so
    // both must keep their defaults wherever such a slice is to be read.
    bool outputFlagPresent = false;
    std::uint32_t extraBits = 0;
};

Bytes hevcVps() {
    // The id in the first four bits is what the SPS refers to, and it is fixed at 0; the
    // vpsIdInSps option creates the mismatch from the other side.
    NalWriter w;
    w.bits(0, 4);  // vps_video_parameter_set_id
    w.bits(3, 2);
    w.bits(0, 6);
    w.bits(0, 3);
    w.flag(true);
    w.bits(0xFFFF, 16);
    w.bits(0x01600000, 32);  // a profile-tier-level, not read by the check
    w.bits(0x00B0, 16);
    w.bits(0, 32);
    w.bits(0, 32);
    return w.unit({0x40, 0x01});
}

Bytes hevcSps(const HevcOptions& o) {
    NalWriter w;
    w.bits(o.vpsIdInSps, 4);
    w.bits(0, 3);  // sps_max_sub_layers_minus1
    w.flag(true);
    // profile_tier_level: space, tier, profile; compatibility flags
    w.bits(1, 8);
    w.bits(0x60000000, 32);
    // The four source flags follow the compatibility flags in this order: progressive, interlaced,
    // non-packed, frame only. The 44 zero bits after them complete the general profile part before
    // the level.
    w.flag(o.progressive);
    w.flag(o.interlaced);
    w.flag(false);
    w.flag(o.frameOnly);
    w.bits(0, 32);
    w.bits(0, 12);
    w.bits(93, 8);  // general_level_idc
    w.ue(0);        // sps_seq_parameter_set_id
    w.ue(1);        // chroma_format_idc
    w.ue(o.width);
    w.ue(o.height);
    w.flag(false);  // conformance_window_flag
    w.ue(0);
    w.ue(0);
    w.ue(4);        // log2_max_pic_order_cnt_lsb_minus4
    // With a single sub-layer exactly one triple follows: buffer size minus one, reordered
    // pictures and latency.
    w.flag(true);   // sps_sub_layer_ordering_info_present_flag
    w.ue(4);
    w.ue(o.reorder);
    w.ue(0);
    w.ue(0);  // log2_min_luma_coding_block_size_minus3
    // The smallest coding block is 8 and two doublings make the tree block 32. Picture units and
    // the width of slice addresses both follow from this size.
    w.ue(2);  // log2_diff_max_min_luma_coding_block_size: CTB 32
    w.ue(0);
    w.ue(3);
    w.ue(1);
    w.ue(1);
    w.flag(false);  // scaling_list_enabled_flag
    w.flag(false);  // amp
    w.flag(true);   // sao
    w.flag(false);  // pcm
    // The reader must parse both reference picture sets correctly to reach the VUI timing behind
    // them. Set 0 is written out in full and has no prediction flag, being the first. Set 1 is
    // predicted from it, so it needs one flag for set 0's single picture and one more for the
    // added delta, which are the last two flags.
    w.ue(2);        // num_short_term_ref_pic_sets
    w.ue(1);        // set 0: one negative picture
    w.ue(0);
    w.ue(0);
    w.flag(true);
    w.flag(true);   // set 1: predicted from set 0
    w.flag(false);  // delta_rps_sign
    w.ue(0);
    w.flag(true);
    w.flag(true);
    w.flag(false);  // long_term_ref_pics_present_flag
    w.flag(true);   // sps_temporal_mvp_enabled_flag
    w.flag(true);   // strong_intra_smoothing_enabled_flag
    w.flag(true);   // vui_parameters_present_flag
    w.flag(false);  // aspect_ratio_info_present_flag
    w.flag(false);
    w.flag(false);
    w.flag(false);
    w.flag(false);  // neutral_chroma_indication_flag
    w.flag(o.fieldSeq);
    w.flag(o.frameFieldInfo);
    w.flag(false);  // default_display_window_flag
    // The timing block ends with an HRD flag of its own, so the hrd option has an effect only
    // while timing is on.
    w.flag(o.timing);
    if (o.timing) {
        w.bits(o.unitsInTick, 32);
        w.bits(o.timeScale, 32);
        w.flag(false);
        w.flag(o.hrd);
    }
    w.flag(false);  // bitstream_restriction_flag
    w.flag(false);  // sps_extension_present_flag
    return w.unit({0x42, 0x01});
}

Bytes hevcPps(const HevcOptions& o) {
    NalWriter w;
    w.ue(0);
    w.ue(0);
    // Dependent segments would put another flag into each slice segment header after the first.
    // The check refuses the stream for this flag, so hevcSlice never has to write one.
    w.flag(o.dependentSlices);
    w.flag(o.outputFlagPresent);
    w.bits(o.extraBits, 3);
    w.flag(false);
    w.flag(false);
    return w.unit({0x44, 0x01});
}

struct HevcSlice {
    int type = 20;  // IDR_N_LP
    bool first = true;
    std::uint32_t address = 0;
    std::uint32_t pocLsb = 0;
    int temporalIdPlus1 = 1;
};

Bytes hevcSlice(const HevcSlice& s) {
    // The header depends on the unit type. Types 16 to 23 carry an extra flag after the
    // first-segment flag, a later segment carries its address, and the two IDR types 19 and 20
    // have no order count. The count is 8 bits wide, following the SPS above.
    NalWriter w;
    w.flag(s.first);
    if (s.type >= 16 && s.type <= 23) w.flag(false);
    w.ue(0);
    if (!s.first) w.bits(s.address, 7);  // 80 coding tree blocks: 7 bits
    w.ue(s.type >= 16 ? 2 : 0);
    if (s.type != 19 && s.type != 20) w.bits(s.pocLsb, 8);
    w.bits(0x2A5, 10);
    // The type sits above the lowest bit of the first header byte and the second holds the
    // temporal id plus one, so the default IDR starts with 28 01.
    return w.unit({static_cast<std::uint8_t>(s.type << 1), static_cast<std::uint8_t>(s.temporalIdPlus1)});
}

bool checkHevc(const HevcOptions& o, qxtrial::Mp4InferredStreamInfo* out = nullptr) {
    // The VPS comes first and stays the same in each case; only the SPS and PPS depend on the
    // options.
    const Bytes f = frameOf({hevcVps(), hevcSps(o), hevcPps(o), hevcSlice({})});
    qxtrial::Mp4InferredStreamInfo info;
    const bool ok = qxtrial::checkInferredStream(trackOf(true), f.data(), f.size(), info);
    if (out) *out = info;
    return ok;
}

TEST(InferredStreamCheck, HevcRefusalsAndLimits) {
    struct Case {
        const char* name;
        std::function<void(HevcOptions&)> change;
        bool passes;
    };
    // Width 16385 is paired with height 64, about one million samples, so the sample limit cannot
    // be what refuses it. The last row does the opposite: 4096 is a permitted width, but 4096 x
    // 2320 = 9502720 samples exceeds 0x900000 = 9437184.
    const Case cases[] = {
        {"eligible", [](HevcOptions&) {}, true},
        {"field_seq_flag", [](HevcOptions& o) { o.fieldSeq = true; }, false},
        {"frame_field_info_present_flag", [](HevcOptions& o) { o.frameFieldInfo = true; }, false},
        {"interlaced source", [](HevcOptions& o) { o.interlaced = true; }, false},
        {"not progressive", [](HevcOptions& o) { o.progressive = false; }, false},
        {"not frame only", [](HevcOptions& o) { o.frameOnly = false; }, false},
        {"no VUI timing", [](HevcOptions& o) { o.timing = false; }, false},
        {"VUI HRD parameters", [](HevcOptions& o) { o.hrd = true; }, false},
        {"300 frames per second", [](HevcOptions& o) { o.timeScale = 300; }, false},
        {"16 reordered pictures", [](HevcOptions& o) { o.reorder = 16; }, false},
        {"SPS naming another VPS", [](HevcOptions& o) { o.vpsIdInSps = 1; }, false},
        {"dependent slice segments", [](HevcOptions& o) { o.dependentSlices = true; }, false},
        {"width 0", [](HevcOptions& o) { o.width = 0; }, false},
        {"width 16385", [](HevcOptions& o) { o.width = 16385; o.height = 64; }, false},
        {"above 0x900000 samples", [](HevcOptions& o) { o.width = 4096; o.height = 2320; }, false},
    };
    for (const Case& c : cases) {
        HevcOptions o;
        c.change(o);
        EXPECT_EQ(checkHevc(o), c.passes) << c.name;
    }
    qxtrial::Mp4InferredStreamInfo info;
    ASSERT_TRUE(checkHevc({}, &info));
    EXPECT_TRUE(info.hevc);
    EXPECT_EQ(info.timeScale, 25u);
    // One tick is one frame here, unlike the two ticks of H.264.
    EXPECT_EQ(info.frameDuration, 1u);
    EXPECT_EQ(info.log2MaxPocLsb, 8);
    EXPECT_EQ(info.pictureUnits, 80u);  // 10 × 8 blocks of 32
    // 80 blocks need addresses 0 to 79. Six bits reach only 63, so seven are required.
    EXPECT_EQ(info.sliceAddressBits, 7);
    // without the VPS the SPS cannot be matched to it
    const HevcOptions o;
    const Bytes noVps = frameOf({hevcSps(o), hevcPps(o), hevcSlice({})});
    EXPECT_FALSE(qxtrial::checkInferredStream(trackOf(true), noVps.data(), noVps.size(), info));
}

TEST(InferredPictureCheck, HevcPictures) {
    const HevcOptions o;
    const Bytes vps = hevcVps(), sps = hevcSps(o), pps = hevcPps(o);
    qxtrial::Mp4InferredStreamInfo info;
    {
        const Bytes first = frameOf({vps, sps, pps, hevcSlice({})});
        ASSERT_TRUE(qxtrial::checkInferredStream(trackOf(true), first.data(), first.size(), info));
    }
    // A type 1 trailing picture at order count 3, the base for most non-IDR rows below.
    const HevcSlice trail{1, true, 0, 3, 1};
    struct Case {
        const char* name;
        Bytes frame;
        bool passes;
        std::int32_t poc;
        bool idr;
    };
    // Both IDR types, trailing and RADL pictures are accepted, while CRA, BLA and RASL are
    // refused. Later segments need a first segment before them, an address within the picture and
    // the same temporal layer. Address 100 fits the 7 bits but exceeds the 80 blocks, so the range
    // check has to catch it. In the unit starting 03 09 the layer bits read 33, so it does not
    // belong to the base layer.
    const Case cases[] = {
        {"IDR_N_LP with parameter sets", frameOf({vps, sps, pps, hevcSlice({})}), true, 0, true},
        {"IDR_W_RADL", frameOf({hevcSlice({19, true, 0, 0, 1})}), true, 0, true},
        {"trailing picture", frameOf({hevcSlice(trail)}), true, 3, false},
        {"RADL picture", frameOf({hevcSlice({7, true, 0, 3, 1})}), true, 3, false},
        {"prefix and suffix SEI", frameOf({sei(0x4E, 0x01, true, 5), hevcSlice(trail), sei(0x50, 0x01, true, 5)}),
         true, 3, false},
        {"picture timing SEI", frameOf({sei(0x4E, 0x01, true, 1), hevcSlice(trail)}), false, 0, false},
        {"CRA picture", frameOf({hevcSlice({21, true, 0, 0, 1})}), false, 0, false},
        {"BLA picture", frameOf({hevcSlice({16, true, 0, 0, 1})}), false, 0, false},
        {"RASL picture", frameOf({hevcSlice({8, true, 0, 3, 1})}), false, 0, false},
        {"second segment at 40", frameOf({hevcSlice(trail), hevcSlice({1, false, 40, 3, 1})}), true, 3, false},
        {"second first segment", frameOf({hevcSlice(trail), hevcSlice(trail)}), false, 0, false},
        {"segment before any slice", frameOf({hevcSlice({1, false, 40, 3, 1})}), false, 0, false},
        {"segment past the picture", frameOf({hevcSlice(trail), hevcSlice({1, false, 100, 3, 1})}), false, 0, false},
        {"segments of two temporal layers", frameOf({hevcSlice(trail), hevcSlice({1, false, 40, 3, 2})}), false, 0,
         false},
        {"temporal id plus 1 of 0", frameOf({hevcSlice({1, true, 0, 3, 0})}), false, 0, false},
        {"a layer above 0", frameOf({{0x03, 0x09, 0x80}}), false, 0, false},
        {"end of sequence unit", frameOf({hevcSlice(trail), {0x48, 0x01}}), false, 0, false},
    };
    for (const Case& c : cases) {
        qxtrial::Mp4InferredPicture picture;
        const bool ok = qxtrial::readInferredPicture(c.frame.data(), c.frame.size(), info, picture);
        EXPECT_EQ(ok, c.passes) << c.name;
        // A wrongly accepted row has already failed above, so its filler values are not compared
        // as well.
        if (ok && c.passes) {
            EXPECT_EQ(picture.pocLsb, c.poc) << c.name;
            EXPECT_EQ(picture.idr, c.idr) << c.name;
        }
    }
}

}  // namespace
