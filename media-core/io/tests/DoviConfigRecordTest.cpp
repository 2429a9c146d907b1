// A stream's Dolby Vision configuration record and which configurations play.
#include "io/DoviConfigRecord.hpp"

#include <brimlo/testing/DoviRecords.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using brimlo::testing::CodecParametersPtr;
using brimlo::testing::withDoviRecord;
using Config = brimlo::testing::DoviConfig;

TEST(DoviConfigRecordTest, SupportedConfigurationsByCodecAndProfile) {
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
        EXPECT_EQ(qx::doviConfigSupported(withDoviRecord(r.config).get()), r.supported);
    }
    CodecParametersPtr bare(avcodec_parameters_alloc());
    EXPECT_FALSE(qx::doviConfigSupported(bare.get()));
    EXPECT_FALSE(qx::doviConfigSupported(nullptr));
}

TEST(DoviConfigRecordTest, ARecordIsUsableFromNineBytes) {
    CodecParametersPtr par = withDoviRecord({AV_CODEC_ID_HEVC, 8, 1, false, true, 0});
    ASSERT_NE(qx::doviConfigRecord(par.get()), nullptr);
    EXPECT_EQ(qx::doviConfigRecord(par.get())->dv_profile, 8);
    brimlo::testing::setDoviRecord(par.get(), {AV_CODEC_ID_HEVC, 8, 1, false, true, 0}, 8);
    EXPECT_EQ(qx::doviConfigRecord(par.get()), nullptr);
    EXPECT_FALSE(qx::doviConfigSupported(par.get()));
    EXPECT_EQ(qx::doviConfigRecord(nullptr), nullptr);
}

}  // namespace
