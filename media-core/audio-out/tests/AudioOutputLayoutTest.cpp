// Layout negotiation from device channel labels, and reading the labels of
// the default device in each of the forms a device gives them.
#include "audio-out/AudioOutputLayout.hpp"

#include "platform/AudioHardware.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Checks how a device's channel count and labels turn into the layout to feed it and a map from
// device channels to fed channels. The table cases call the negotiation directly and compare mask,
// counts and map. The fixture further down installs a fake default device in the shared hardware
// object, so the same negotiation runs on labels read from a bitmap or a layout tag. Whenever the
// labels do not give a full 5.1 or 7.1 set, the expected result is stereo without a map.
struct NegotiationCase {
    const char* name;
    int deviceChannels;
    std::vector<std::int64_t> labels;
    // Layout to feed, with label n at bit n - 1: 63 is labels 1 to 6, and 1599 = 63 + 512 + 1024
    // adds 10 and 11. It need not repeat the device's own labels, as the 7.1 cases with 33 and 34
    // show.
    std::uint64_t mask;
    std::vector<std::int32_t> map;  // first deviceChannels entries; empty: no map
};
// GoogleTest finds this by argument type and prints the case name on a failure instead of raw
// bytes.
void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }

class LayoutNegotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(LayoutNegotiation, ChoosesLayoutAndMap) {
    const auto& c = GetParam();
    const AudioOutputLayout l = qx::negotiateOutputLayout(c.deviceChannels, c.labels);
    EXPECT_EQ(l.mask, c.mask);
    EXPECT_EQ(l.channels, c.mask == 3 ? 2 : c.mask == 63 ? 6 : 8);
    EXPECT_EQ(l.deviceChannels, c.deviceChannels);
    EXPECT_EQ(l.useMap, !c.map.empty());
    for (std::size_t i = 0; i < c.map.size(); ++i) EXPECT_EQ(l.map[i], c.map[i]) << "device channel " << i;
}

// Entry i of a map is the fed channel that device channel i plays, -1 for silence. Labels 33 and
// 34 take fed channels 4 and 5 when present; 5 and 6 then move to 6 and 7, or get -1 if 10 and 11
// already hold those.
INSTANTIATE_TEST_SUITE_P(
    Devices, LayoutNegotiation,
    ::testing::Values(
        NegotiationCase{"FiveOneSurround", 6, {1, 2, 3, 4, 5, 6}, 63, {0, 1, 2, 3, 4, 5}},
        NegotiationCase{"FiveOneRear", 6, {1, 2, 3, 4, 33, 34}, 63, {0, 1, 2, 3, 4, 5}},
        NegotiationCase{"AlsaOrderFiveOne", 6, {1, 2, 5, 6, 3, 4}, 63, {0, 1, 4, 5, 2, 3}},
        NegotiationCase{"SevenOneSurroundAndSide", 8, {1, 2, 3, 4, 5, 6, 10, 11}, 1599, {0, 1, 2, 3, 4, 5, 6, 7}},
        NegotiationCase{"SevenOneRearTakesBack", 10, {1, 2, 3, 4, 5, 6, 10, 11, 33, 34}, 1599,
                        {0, 1, 2, 3, -1, -1, 6, 7, 4, 5}},
        NegotiationCase{"SevenOneSurroundAndRear", 8, {1, 2, 3, 4, 5, 6, 33, 34}, 1599, {0, 1, 2, 3, 6, 7, 4, 5}},
        NegotiationCase{"NoLfe", 8, {1, 2, 3, 7, 5, 6, 10, 11}, 3, {}},
        NegotiationCase{"HalfAPair", 6, {1, 2, 3, 4, 5, 11}, 3, {}},
        NegotiationCase{"UnknownLabels", 6, {-1, -1, -1, -1, -1, -1}, 3, {}},
        NegotiationCase{"Headphones", 2, {}, 3, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioOutputLayout, EqualityLooksAtTheMapOnlyWhenUsed) {
    AudioOutputLayout a = qx::negotiateOutputLayout(6, {1, 2, 3, 4, 5, 6});
    AudioOutputLayout b = qx::negotiateOutputLayout(6, {1, 2, 3, 4, 33, 34});
    EXPECT_EQ(a, b);  // the same channels carry the same fed channels
    AudioOutputLayout c = qx::negotiateOutputLayout(6, {2, 1, 3, 4, 5, 6});
    // Swapped labels 1 and 2 give the same mask and counts, so only the map can tell these two
    // apart.
    EXPECT_NE(a, c);
    AudioOutputLayout s1 = AudioOutputLayout::stereo(2), s2 = AudioOutputLayout::stereo(2);
    s2.map[5] = 3;  // ignored without a map
    EXPECT_EQ(s1, s2);
    // Both feed two channels, but the device's channel count is part of the comparison.
    EXPECT_NE(AudioOutputLayout::stereo(2), AudioOutputLayout::stereo(6));
    EXPECT_STREQ(qx::outputLayoutName(1599), "7.1");
    EXPECT_STREQ(qx::outputLayoutName(63), "5.1");
    EXPECT_STREQ(qx::outputLayoutName(3), "stereo");
}

class DefaultDeviceLayout : public ::testing::Test {
protected:
    // The hardware object is shared by the whole process, so a fake device left in it would leak
    // into later tests.
    void TearDown() override { platform::AudioHardware::shared().resetForTesting(); }
    static void use(std::uint32_t channels, platform::AudioChannelLayout layout) {
        platform::AudioDeviceInfo d;
        d.id = 5;
        d.outputChannels = channels;
        d.preferredLayout = std::move(layout);
        platform::AudioHardware::shared().setDevicesForTesting({d}, 5);
    }
};

TEST_F(DefaultDeviceLayout, ReadsDescriptionsBitmapsAndTags) {
    platform::AudioChannelLayout bitmap;
    bitmap.mChannelLayoutTag = platform::kAudioChannelLayoutTag_UseChannelBitmap;
    bitmap.mChannelBitmap = 0x3F;  // labels 1 ... 6
    use(6, bitmap);
    EXPECT_EQ(qx::negotiateWithDefaultDevice().mask, 63u);

    platform::AudioChannelLayout tagged;
    tagged.mChannelLayoutTag = platform::kAudioChannelLayoutTag_MPEG_7_1_C;
    use(8, tagged);
    EXPECT_EQ(qx::negotiateWithDefaultDevice().mask, 1599u);

    platform::AudioChannelLayout unknown;  // the labels cannot be read
    use(6, unknown);
    const auto l = qx::negotiateWithDefaultDevice();
    EXPECT_EQ(l.mask, 3u);
    // The stereo fallback still reports the device's real width.
    EXPECT_EQ(l.deviceChannels, 6);

    // The default id 9 matches no device in the empty list, so the result is stereo with a device
    // channel count of 0.
    platform::AudioHardware::shared().setDevicesForTesting({}, 9);  // no default device
    EXPECT_EQ(qx::negotiateWithDefaultDevice(), AudioOutputLayout::stereo(0));
}

}  // namespace
