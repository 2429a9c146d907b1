// Which Dolby Vision configurations play, and which an open refuses.
#include "core/policies/DoviConfiguration.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dovi_meta.h>
}

#include <cstring>
#include <memory>

namespace {

struct ParFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using ParPtr = std::unique_ptr<AVCodecParameters, ParFree>;

struct Config {
    AVCodecID codec;
    int profile, compat;
    bool el, rpu;
    int compression;
};

ParPtr withRecord(const Config& c) {
    ParPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = c.codec;
    AVDOVIDecoderConfigurationRecord r{};
    r.dv_version_major = 1;
    r.dv_profile = static_cast<std::uint8_t>(c.profile);
    r.dv_level = 6;
    r.rpu_present_flag = c.rpu;
    r.el_present_flag = c.el;
    r.bl_present_flag = 1;
    r.dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(c.compat);
    r.dv_md_compression = static_cast<std::uint8_t>(c.compression);
    AVPacketSideData* sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DOVI_CONF, sizeof r, 0);
    std::memcpy(sd->data, &r, sizeof r);
    return par;
}

TEST(DoviConfigurationTest, SupportedConfigurationsByCodecAndProfile) {
    struct Row {
        Config config;
        bool supported;
    } rows[] = {
        {{AV_CODEC_ID_H264, 9, 2, false, true, 0}, true},
        {{AV_CODEC_ID_H264, 9, 2, true, true, 0}, false},  // no enhancement layer on H.264
        {{AV_CODEC_ID_HEVC, 4, 2, true, true, 0}, true},
        {{AV_CODEC_ID_HEVC, 4, 2, false, true, 0}, false},  // profile 4 is dual-layer
        {{AV_CODEC_ID_HEVC, 3, 0, true, true, 0}, true},
        {{AV_CODEC_ID_HEVC, 3, 2, true, true, 0}, false},
        {{AV_CODEC_ID_HEVC, 3, 0, true, true, 1}, false},  // compressed metadata
        {{AV_CODEC_ID_HEVC, 6, 1, true, true, 0}, true},
        {{AV_CODEC_ID_HEVC, 5, 0, false, true, 0}, true},
        {{AV_CODEC_ID_HEVC, 7, 6, true, true, 2}, true},
        {{AV_CODEC_ID_HEVC, 8, 1, false, true, 0}, true},
        {{AV_CODEC_ID_HEVC, 8, 0, false, true, 0}, false},
        {{AV_CODEC_ID_HEVC, 20, 4, false, true, 3}, true},
        {{AV_CODEC_ID_HEVC, 20, 0, false, true, 2}, false},
        {{AV_CODEC_ID_AV1, 10, 1, false, true, 0}, true},
        {{AV_CODEC_ID_AV1, 10, 3, false, true, 0}, false},
        {{AV_CODEC_ID_VP9, 10, 1, false, true, 0}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << avcodec_get_name(r.config.codec) << " P" << r.config.profile << " compat "
                                        << r.config.compat << " el " << r.config.el << " mdc " << r.config.compression);
        EXPECT_EQ(qx::doviConfigSupported(withRecord(r.config).get()), r.supported);
    }
    ParPtr bare(avcodec_parameters_alloc());
    EXPECT_FALSE(qx::doviConfigSupported(bare.get()));
    EXPECT_FALSE(qx::doviConfigSupported(nullptr));
}

TEST(DoviConfigurationTest, AnOpenRefusesUnplayableProfile20And3Metadata) {
    struct Row {
        Config config;
        int rejected;
    } rows[] = {
        {{AV_CODEC_ID_HEVC, 20, 0, false, true, 2}, 20},
        {{AV_CODEC_ID_HEVC, 20, 0, false, true, 5}, 20},
        {{AV_CODEC_ID_HEVC, 20, 0, false, true, 3}, -1},
        {{AV_CODEC_ID_HEVC, 20, 4, false, true, 2}, -1},  // the rule covers a compatibility id 0 base only
        {{AV_CODEC_ID_HEVC, 3, 2, true, true, 0}, 3},
        {{AV_CODEC_ID_HEVC, 3, 0, false, true, 0}, 3},
        {{AV_CODEC_ID_HEVC, 3, 0, true, true, 0}, -1},
        {{AV_CODEC_ID_HEVC, 8, 0, false, true, 0}, -1},  // other profiles play what they can
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "P" << r.config.profile << " compat " << r.config.compat << " mdc "
                                        << r.config.compression);
        EXPECT_EQ(qx::doviConfigurationRejected(withRecord(r.config).get()), r.rejected);
    }
    ParPtr bare(avcodec_parameters_alloc());
    EXPECT_EQ(qx::doviConfigurationRejected(bare.get()), -1);
}

}  // namespace
