// Dolby Vision profile 10 on the hardware path: when a temporal unit's
// metadata follows its frame's tile data, the packets alone cannot tie it to
// a picture, and the base layer moves to the direct dav1d path, which reads
// each picture's own metadata. The packets since the last key frame are
// decoded again there; no picture is lost and none is shown twice.
#include "Profile10TestStreams.hpp"
#include "SoftwareDecodeTestSupport.hpp"

#include "decode/DoviAV1Replay.hpp"
#include "decode/QXDoviDecoder.hpp"
#include "decode/QXDoviWrapping.hpp"
#include "decode/QXVideoDecoder.hpp"
#include "dovi/DoviAttachmentKeys.hpp"

#include "platform/Log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace platform;
using namespace swtest;
using p10test::Placement;
namespace dv = brimlo::testing::dovi;

namespace {

constexpr const char* kClip = "av1_tilegroups.ivf";

// The clip as profile 10: metadata before the last frame of the first
// `tiedPackets` temporal units, after the tile data of the rest.
Track profile10Clip(std::size_t tiedPackets) {
    Track t = readFixture(kClip);
    if (!t.params) return t;
    p10test::addProfile10Record(t.params.get());
    const dv::Bytes obu = p10test::metadataObu(dv::t35(dv::body(dv::profile81())));
    for (std::size_t i = 0; i < t.packets.size(); ++i)
        t.packets[i] = p10test::withMetadata(t.packets[i].get(), obu,
                                             i < tiedPackets ? Placement::kBeforeLastFrame : Placement::kAfterTiles);
    return t;
}

std::unique_ptr<QXDoviDecoder> wrapHardwarePath(const Track& t, qx::DoviPictureDecoderMaker makePictureDecoder = {}) {
    auto base = std::make_unique<QXVideoDecoder>();
    if (base->setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den) != 0) return nullptr;
    const auto* record = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(
        av_packet_side_data_get(t.params->coded_side_data, t.params->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF)
            ->data);
    return QXDoviDecoder::create(std::move(base), t.params.get(), t.timeBase, *record, false, {}, nullptr,
                                 std::move(makePictureDecoder));
}

struct Played {
    std::vector<std::int64_t> times;
    std::vector<bool> metadata;  // the picture carries a parameter block
    std::vector<int> backends;   // the wrapper's backend when the picture left
    int changes = 0;             // decoder changes the core would have reported
    std::size_t firstAfterChange = SIZE_MAX;
};

Played play(QXDoviDecoder& d, const Track& t) {
    Played out;
    auto take = [&](QXDecodedVideoOutput o) {
        if (QXConsumeDoviDecoderChange(&d)) {
            ++out.changes;
            if (out.firstAfterChange == SIZE_MAX) out.firstAfterChange = out.times.size();
        }
        if (!o.pixelBuffer) return false;
        out.times.push_back(o.ptsUs);
        out.metadata.push_back(attachmentBytes(o.pixelBuffer->attachments(), qx::kDoviMetadataAttachmentKey) !=
                               nullptr);
        out.backends.push_back(d.decodingBackend());
        return true;
    };
    for (const auto& p : t.packets) take(d.decodePacketOutput(p.get()));
    for (int i = 0; i < 64 && take(d.decodePacketOutput(nullptr)); ++i) {
    }
    return out;
}

void expectIncreasing(const std::vector<std::int64_t>& times) {
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "picture " << i;
}

// A decoder whose set-up always fails: the dav1d path cannot be had.
class UnavailableDecoder final : public QXVideoDecoding {
public:
    explicit UnavailableDecoder(int* made) { ++*made; }
    int setupWithCodecParameters(const AVCodecParameters*, std::int64_t, std::int64_t) override { return -1; }
    QXDecodedVideoOutput decodePacketOutput(const AVPacket*) override { return QXDecodedVideoOutput::empty(); }
    void flush() override {}
    void shutdown() override {}
    void setCatchUpTargetUs(std::int64_t) override {}
    void setInterpolationScanEnabled(bool, const AVCodecParameters*) override {}
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return kQXDecodingBackendSoftware; }
    std::string decoderName() const override { return "unavailable"; }
    int lastError() const override { return -1; }
    std::uint32_t qxLogId() const override { return 0; }
    void setQxLogId(std::uint32_t) override {}
};

}  // namespace

// Metadata tied by the packets for a while, then after the tile data from a
// picture in the middle of a key-frame interval: one move, every picture of
// the clip once and in order, and the pictures after the move carry the
// blocks dav1d read from them.
TEST(DoviAV1Move, MovesOnceToDav1dWithoutShowingAPictureTwice) {
    constexpr std::size_t kTied = 15;  // the move asks at packet 15, five after the key frame at 10
    const Track t = profile10Clip(kTied);
    ASSERT_TRUE(t.params);
    ASSERT_TRUE(t.packets[10]->flags & AV_PKT_FLAG_KEY);
    ASSERT_FALSE(t.packets[kTied]->flags & AV_PKT_FLAG_KEY);
    const auto reference = referencePictures(t);
    auto d = wrapHardwarePath(t);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->av1Replay());
    EXPECT_EQ(d->decodingBackend(), kQXDecodingBackendVideoToolbox);

    const Played played = play(*d, t);
    EXPECT_EQ(played.changes, 1);
    EXPECT_EQ(d->decodingBackend(), kQXDecodingBackendSoftware);
    EXPECT_FALSE(d->av1Replay());
    EXPECT_EQ(d->lastError(), 0);

    ASSERT_EQ(played.times.size(), reference.size());
    expectIncreasing(played.times);
    for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(played.times[i], reference[i].first) << i;
    // Pictures before the request had their metadata from the packets; the
    // one that asked and those after come from dav1d, with the block it tied
    // to them (the first picture decoded there has none to tie yet when
    // the metadata trails its own tiles).
    ASSERT_LT(played.firstAfterChange, played.times.size());
    for (std::size_t i = 0; i < played.firstAfterChange; ++i) {
        EXPECT_TRUE(played.metadata[i]) << i;
        EXPECT_EQ(played.backends[i], kQXDecodingBackendVideoToolbox) << i;
    }
    std::size_t blocks = 0;
    for (std::size_t i = played.firstAfterChange; i < played.times.size(); ++i) {
        EXPECT_EQ(played.backends[i], kQXDecodingBackendSoftware) << i;
        blocks += played.metadata[i];
    }
    EXPECT_GT(blocks, (played.times.size() - played.firstAfterChange) / 2);
}

// Metadata after the tiles from the first packet, a key frame: the move happens
// there, before the hardware path showed anything.
TEST(DoviAV1Move, AMoveAskedFromTheFirstPacketHappensAtOnce) {
    const Track t = profile10Clip(0);
    ASSERT_TRUE(t.params);
    auto d = wrapHardwarePath(t);
    ASSERT_TRUE(d);
    const Played played = play(*d, t);
    EXPECT_EQ(played.changes, 1);
    EXPECT_EQ(played.firstAfterChange, 0u);
    EXPECT_EQ(played.times.size(), referencePictures(t).size());
    expectIncreasing(played.times);
}

// The dav1d path cannot be set up: the first request and the next two key
// frames fail, then the hardware path goes on from that key frame, its
// pictures without the metadata it cannot tie, and no decoder change.
TEST(DoviAV1Move, ThreeFailedMovesKeepTheHardwarePath) {
    const Track t = profile10Clip(0);
    ASSERT_TRUE(t.params);
    int made = 0;
    auto d = wrapHardwarePath(t, [&made](std::uint32_t) { return std::make_unique<UnavailableDecoder>(&made); });
    ASSERT_TRUE(d);
    const Played played = play(*d, t);
    EXPECT_EQ(made, QXDoviDecoder::kMaxPictureActivationFailures);
    EXPECT_EQ(d->pictureActivationFailures(), QXDoviDecoder::kMaxPictureActivationFailures);
    EXPECT_FALSE(d->av1Replay());
    EXPECT_EQ(played.changes, 0);
    EXPECT_EQ(d->decodingBackend(), kQXDecodingBackendVideoToolbox);
    EXPECT_EQ(d->lastError(), 0);
    // Keys at 0, 10 and 20: playback goes on from the third, whole.
    const auto reference = referencePictures(t);
    ASSERT_EQ(played.times.size(), reference.size() - 20);
    for (std::size_t i = 0; i < played.times.size(); ++i) EXPECT_EQ(played.times[i], reference[i + 20].first) << i;
    for (bool m : played.metadata) EXPECT_FALSE(m);
}

// The line that says the hardware path stays is written once (debug mode is
// read once per process: the scenario runs in a process of its own).
TEST(DoviAV1MoveDeathTest, TheKeepingLineIsWrittenOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QX_DEBUG", "1", 1);
            const Track t = profile10Clip(0);
            int made = 0;
            auto d =
                wrapHardwarePath(t, [&made](std::uint32_t) { return std::make_unique<UnavailableDecoder>(&made); });
            if (!d || !log::debugEnabled()) std::_Exit(100);
            ::testing::internal::CaptureStderr();
            play(*d, t);
            const std::string err = ::testing::internal::GetCapturedStderr();
            int lines = 0;
            for (std::size_t at = err.find("keeping VideoToolbox"); at != std::string::npos;
                 at = err.find("keeping VideoToolbox", at + 1))
                ++lines;
            std::_Exit(lines);
        },
        ::testing::ExitedWithCode(1), "");
}

// Without a replay (the software path here; a stream whose parameters
// could not be copied likewise) nothing moves: the metadata that cannot be
// tied is left out and every picture is decoded as plain AV1.
TEST(DoviAV1Move, WithoutAReplayPicturesArePlainAV1) {
    const Track t = profile10Clip(0);
    ASSERT_TRUE(t.params);
    auto base = std::make_unique<QXFFmpegDecoder>();  // no planar output: no picture metadata
    ASSERT_EQ(base->setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    const auto record = qx::doviCodecConfig(t.params.get());
    ASSERT_TRUE(record);
    auto d = QXDoviDecoder::create(std::move(base), t.params.get(), t.timeBase, *record, false);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->av1Replay());
    const Played played = play(*d, t);
    EXPECT_EQ(played.changes, 0);
    EXPECT_EQ(played.times.size(), referencePictures(t).size());
    for (bool m : played.metadata) EXPECT_FALSE(m);
    EXPECT_FALSE(qx::DoviAV1Replay::create(nullptr));
}

// The replay's bookkeeping: a key frame starts it, packets before one are not
// kept, new extradata replaces the parameters, and a key-frame interval
// longer than the bound empties it until the next key frame.
TEST(DoviAV1Replay, KeepsThePacketsSinceTheLastKeyFrameWithinItsBounds) {
    const decodetest::Params params = decodetest::makeParams(AV_CODEC_ID_AV1, 320, 240, {0x81, 0x00, 0x0C, 0x00});
    auto replay = qx::DoviAV1Replay::create(params.get());
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->parametersValid());
    const decodetest::ByteVec bytes(100, 0x32);
    replay->keep(decodetest::makePacket(bytes, 0, 0, false).get());
    EXPECT_TRUE(replay->packets().empty());
    replay->keep(decodetest::makePacket(bytes, 1, 1, true).get());
    replay->keep(decodetest::makePacket(bytes, 2, 2, false).get());
    EXPECT_EQ(replay->packets().size(), 2u);
    EXPECT_TRUE(replay->hasKey());

    // New extradata: the packets before it go, the parameters take it.
    decodetest::Packet withExtradata = decodetest::makePacket(bytes, 3, 3, false);
    const std::uint8_t extradata[] = {0x81, 0x00, 0x0C, 0x00, 0x0A, 0x0B};
    std::uint8_t* side = av_packet_new_side_data(withExtradata.get(), AV_PKT_DATA_NEW_EXTRADATA, sizeof extradata);
    std::memcpy(side, extradata, sizeof extradata);
    replay->keep(withExtradata.get());
    EXPECT_TRUE(replay->packets().empty());
    EXPECT_EQ(replay->parameters()->extradata_size, 6);
    EXPECT_TRUE(replay->parametersValid());

    replay->keep(decodetest::makePacket(bytes, 4, 4, true).get());
    for (std::size_t i = 1; i < qx::DoviAV1Replay::kMaxPackets; ++i)
        replay->keep(decodetest::makePacket(bytes, 4 + i, 4 + i, false).get());
    EXPECT_EQ(replay->packets().size(), qx::DoviAV1Replay::kMaxPackets);
    replay->keep(decodetest::makePacket(bytes, 1000, 1000, false).get());
    EXPECT_TRUE(replay->packets().empty());
    EXPECT_FALSE(replay->hasKey());
    replay->keep(decodetest::makePacket(bytes, 1001, 1001, false).get());
    EXPECT_TRUE(replay->packets().empty());
    replay->keep(decodetest::makePacket(bytes, 1002, 1002, true).get());
    EXPECT_EQ(replay->packets().size(), 1u);

    // A packet larger than the bound is not kept.
    replay->keep(decodetest::makePacket(decodetest::ByteVec(qx::DoviAV1Replay::kMaxBytes + 1, 0), 1003, 1003, true)
                     .get());
    EXPECT_TRUE(replay->packets().empty());
    EXPECT_EQ(replay->bytes(), 0u);
}
