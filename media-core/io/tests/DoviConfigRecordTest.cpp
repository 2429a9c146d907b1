// A stream's Dolby Vision configuration record and which configurations play.
#include "io/DoviConfigRecord.hpp"

#include <brimlo/testing/DoviRecords.hpp>
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using brimlo::testing::CodecParametersPtr;
using brimlo::testing::withDoviRecord;
using Config = brimlo::testing::DoviConfig;

// Rows go from record to verdict: withDoviRecord builds codec parameters holding the row's
// configuration, and the support check must reach the row's answer from those parameters alone.
// Neighbouring rows mostly differ in one value, so a failure points at one rule: HEVC profile 8
// passes with compatibility id 1 and fails with 0.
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
        // EXPECT_EQ lets the loop run on after a mismatch and prints two booleans, so the trace is
        // what tells which row failed.
        SCOPED_TRACE(testing::Message() << avcodec_get_name(r.config.codec) << " P" << r.config.profile << " compat "
                                        << r.config.compat << " el " << r.config.el << " mdc " << r.config.compression);
        // The temporary parameters live until the call has returned, so the raw pointer stays
        // valid for the check.
        EXPECT_EQ(qx::doviConfigSupported(withDoviRecord(r.config).get()), r.supported);
    }
    // Newly allocated parameters carry no side data, so this covers a missing record, as opposed
    // to one that is refused.
    CodecParametersPtr bare(avcodec_parameters_alloc());
    EXPECT_FALSE(qx::doviConfigSupported(bare.get()));
    EXPECT_FALSE(qx::doviConfigSupported(nullptr));
}

// The record is read from the bytes stored: nine (what the containers hold)
// or more read alike, field for field; fewer are no record.
TEST(DoviConfigRecordTest, ARecordIsUsableFromNineBytes) {
    const Config config{AV_CODEC_ID_HEVC, 8, 1, false, true, 0};
    // Nine is the smallest accepted size; 12 and 64 show that extra bytes change no field.
    for (const std::size_t bytes : {std::size_t{9}, std::size_t{12}, std::size_t{64}}) {
        SCOPED_TRACE(bytes);
        CodecParametersPtr par = withDoviRecord(config);
        brimlo::testing::setDoviRecord(par.get(), config, bytes);
        const auto record = qx::doviConfigRecord(par.get());
        // A fatal check, because the lines below dereference the result.
        ASSERT_TRUE(record);
        // The initialiser of `config` spells out neither a version nor a level; the 1 and the 6
        // come from the testing helpers.
        EXPECT_EQ(record->dv_version_major, 1);
        EXPECT_EQ(record->dv_profile, 8);
        EXPECT_EQ(record->dv_level, 6);
        EXPECT_EQ(record->rpu_present_flag, 1);
        EXPECT_EQ(record->el_present_flag, 0);
        EXPECT_EQ(record->bl_present_flag, 1);
        EXPECT_EQ(record->dv_bl_signal_compatibility_id, 1);
        EXPECT_EQ(record->dv_md_compression, 0);
        EXPECT_TRUE(qx::doviConfigSupported(par.get()));
    }
    CodecParametersPtr par = withDoviRecord(config);
    // One byte under the minimum: the reader must give no record, and the support check must
    // follow it.
    brimlo::testing::setDoviRecord(par.get(), config, 8);
    EXPECT_FALSE(qx::doviConfigRecord(par.get()));
    EXPECT_FALSE(qx::doviConfigSupported(par.get()));
    EXPECT_FALSE(qx::doviConfigRecord(nullptr));
}

// A record added to parameters is stored whole, so readers of the side data
// that take the full record type stay inside it, and reads back alike.
TEST(DoviConfigRecordTest, AnAddedRecordIsStoredWhole) {
    CodecParametersPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_HEVC;
    // Compression is 2, not 0, so that a last field lost in storage would show up in the byte
    // comparison below.
    const AVDOVIDecoderConfigurationRecord record = brimlo::testing::doviRecord({AV_CODEC_ID_HEVC, 7, 6, true, true, 2});
    ASSERT_TRUE(qx::addDoviConfigRecord(par.get(), record));
    // The entry belongs to `par` and must not be freed here.
    const AVPacketSideData* sd =
        av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF);
    ASSERT_NE(sd, nullptr);
    EXPECT_GE(sd->size, sizeof(AVDOVIDecoderConfigurationRecord));
    const auto back = qx::doviConfigRecord(par.get());
    ASSERT_TRUE(back);
    // The record consists of single-byte fields, so there is no padding to upset memcmp.
    EXPECT_EQ(std::memcmp(&*back, &record, sizeof record), 0);
}

}  // namespace
