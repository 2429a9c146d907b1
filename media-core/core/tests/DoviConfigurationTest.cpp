// Which Dolby Vision configurations an open refuses.
#include "core/policies/DoviConfiguration.hpp"

#include <brimlo/testing/DoviRecords.hpp>
#include <gtest/gtest.h>

namespace {

using brimlo::testing::CodecParametersPtr;
using Config = brimlo::testing::DoviConfig;

// Returns an owning pointer, so the parameters live only as long as the caller keeps it.
CodecParametersPtr withRecord(const Config& c) { return brimlo::testing::withDoviRecord(c); }

// A row gives -1 when the open may go on, otherwise the refused profile. With profile 20 and
// compatibility id 0, compression 2 and 5 are refused while 3 passes.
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
        // The temporary lives to the end of the full expression, so the raw pointer stays valid
        // during the call.
        EXPECT_EQ(qx::doviConfigurationRejected(withRecord(r.config).get()), r.rejected);
    }
    // Freshly allocated parameters carry no Dolby Vision record, which must count as nothing to
    // refuse.
    CodecParametersPtr bare(avcodec_parameters_alloc());
    EXPECT_EQ(qx::doviConfigurationRejected(bare.get()), -1);
}

}  // namespace
