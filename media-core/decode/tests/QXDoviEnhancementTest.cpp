// The Dolby Vision decoder's enhancement layer: the enhancement decoder made
// at an IRAP picture, retired on a parameter-set change or a malformed access
// unit, moved to software after hardware errors (and kept there across a
// seek); and the profile 7 dual-layer fixtures decoded end to end through the
// demuxer, every picture leaving with its enhancement picture. The wraps
// callers use: which streams are wrapped, refused or left alone, and the
// enhancement decoder made ahead of time from the first packet.
#include "VideoDecodeTestSupport.hpp"
#include "decode/QXDoviDecoder.hpp"
#include "decode/QXDoviWrapping.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"
#include "demux/Demuxer.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "io/DoviConfigRecord.hpp"
#include "io/DoviElAttachment.hpp"
#include "platform/FakeDecompressionSession.hpp"
#include "platform/MediaStatus.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <gtest/gtest.h>
#include <brimlo/testing/DoviRpuWriter.hpp>

#include <set>

namespace {

namespace dv = brimlo::testing::dovi;
using decodetest::ByteVec;
using decodetest::cat;
using decodetest::kHevcPps;
using decodetest::kHevcSps;
using decodetest::kHevcVps;
using decodetest::Packet;
using platform::DecompressionSession;
using platform::FakeDecodeStep;
using platform::FakeDecompressionSession;

constexpr AVRational kTb{1, 1000};

const ByteVec kCode = {0, 0, 0, 1};
const ByteVec kIrapSlice = {0x28, 0x01, 0xA0, 0x55};
const ByteVec kSlice = {0x02, 0x01, 0xC0, 0x66};
const ByteVec kSlicePps1 = {0x02, 0x01, 0xA0, 0x66};

dv::Rpu needingEnhancement() {
    dv::Rpu rpu = dv::profile81();
    rpu.disableResidual = false;
    rpu.nlq.fill({512, 1u << 23, 1u << 12, 0});
    return rpu;
}

const ByteVec& rpuNal() {
    static const ByteVec nal = dv::hevcNal(dv::body(needingEnhancement()));
    return nal;
}

decodetest::Params profileParams(int profile, int compatibility, AVCodecID codec = AV_CODEC_ID_HEVC,
                                 bool enhancement = true) {
    AVDOVIDecoderConfigurationRecord r{};
    r.dv_version_major = 1;
    r.dv_profile = static_cast<std::uint8_t>(profile);
    r.dv_level = 6;
    r.rpu_present_flag = r.bl_present_flag = 1;
    r.el_present_flag = enhancement ? 1 : 0;
    r.dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(compatibility);
    decodetest::Params par = decodetest::makeParams(codec, 16, 16);
    AVPacketSideData* sd =
        av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF, sizeof(r), 0);
    std::memcpy(sd->data, &r, sizeof(r));
    return par;
}

decodetest::Params profile7Params() { return profileParams(7, 6); }

AVDOVIDecoderConfigurationRecord recordOf(const AVCodecParameters* par) { return qx::doviConfigRecord(par).value(); }

// Calls and decoders counted by the scripted decoders of a test.
struct Made {
    int made = 0, shutdowns = 0, drains = 0;
};

// A picture per packet at once, at the packet's time; counts drains and
// shutdowns when given a tally (the enhancement decoders).
class ImmediateDecoder final : public QXVideoDecoding {
public:
    explicit ImmediateDecoder(std::shared_ptr<Made> m = std::make_shared<Made>()) : m_(std::move(m)) {}
    int setupWithCodecParameters(const AVCodecParameters*, std::int64_t, std::int64_t) override { return 0; }
    QXDecodedVideoOutput decodePacketOutput(const AVPacket* packet) override {
        if (!packet || packet->size < 1) {
            ++m_->drains;
            return QXDecodedVideoOutput::empty();
        }
        QXDecodedVideoOutput out;
        platform::PixelBuffer::create(16, 16, platform::fourCC("420v"), nullptr, &out.pixelBuffer);
        out.ptsUs = packet->pts * 1000;
        return out;
    }
    void flush() override {}
    void shutdown() override { ++m_->shutdowns; }
    void setCatchUpTargetUs(std::int64_t) override {}
    void setInterpolationScanEnabled(bool, const AVCodecParameters*) override {}
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return kQXDecodingBackendSoftware; }
    std::string decoderName() const override { return "immediate"; }
    int lastError() const override { return 0; }
    std::uint32_t qxLogId() const override { return 3; }
    void setQxLogId(std::uint32_t) override {}

private:
    std::shared_ptr<Made> m_;
};

// A base packet at `ms` carrying the enhancement packet made of `units`
// (Annex B) and the RPU.
Packet dualPacket(std::int64_t ms, const std::vector<ByteVec>& units) {
    Packet base = decodetest::makePacket(cat({kCode, {0x02, 0x01, 0xAF, 0x80}}), ms, ms, ms == 0);
    ByteVec el;
    for (const ByteVec& u : units) el = cat({el, kCode, u});
    el = cat({el, kCode, rpuNal()});
    Packet enhancement = decodetest::makePacket(el, ms, ms);
    EXPECT_TRUE(qx::attachDoviElPacket(base.get(), enhancement.get(), 0, 1));
    return base;
}

std::vector<ByteVec> irapUnits(const ByteVec& sps = kHevcSps) { return {kHevcVps, sps, kHevcPps, kIrapSlice}; }

struct Picture {
    std::int64_t ms;
    bool enhancement, missing;
};

Picture pictureOf(const QXDecodedVideoOutput& o) {
    const auto& a = o.pixelBuffer->attachments();
    return {o.ptsUs / 1000, a.get(qx::kDoviEnhancementAttachmentKey).has_value(),
            platform::attachmentBool(a, qx::kDoviMissingEnhancementAttachmentKey).value_or(false)};
}

// An access unit the enhancement decoder cannot go on with retires it
// (drained first); the pictures up to the next IRAP leave as base fallback,
// and a new decoder is made there.
TEST(QXDoviEnhancement, RetiredAndMadeAgainAtTheNextIrap) {
    ByteVec newSps = kHevcSps;
    newSps.back() ^= 0x40;
    struct Case {
        const char* name;
        std::vector<ByteVec> at80;  // the enhancement units at 80 ms
    };
    const std::vector<Case> cases = {
        {"a new SPS in band", {newSps, kSlice}},
        {"two slices naming different PPS ids", {kSlice, kSlicePps1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = std::make_shared<Made>();
        const decodetest::Params par = profile7Params();
        auto d =
            QXDoviDecoder::create(std::make_unique<ImmediateDecoder>(), par.get(), kTb, recordOf(par.get()), false,
                                  [made](const qx::DoviEnhancementDecoderRequest& r) {
                                      EXPECT_FALSE(r.firstAccessUnit.empty());
                                      ++made->made;
                                      return std::unique_ptr<QXVideoDecoding>(std::make_unique<ImmediateDecoder>(made));
                                  });
        ASSERT_TRUE(d && d->dualLayer());
        std::vector<Picture> out;
        for (std::int64_t ms = 0; ms <= 200; ms += 40) {
            const std::vector<ByteVec> units = ms == 80    ? c.at80
                                               : ms == 160 ? irapUnits(newSps)
                                                           : std::vector<ByteVec>{kSlice};
            Packet p = dualPacket(ms, ms == 0 ? irapUnits() : units);
            if (auto o = d->decodePacketOutput(p.get()); o.pixelBuffer) out.push_back(pictureOf(o));
            if (ms == 80) {
                EXPECT_EQ(made->shutdowns, 1);
                EXPECT_GE(made->drains, 1);
                EXPECT_EQ(d->enhancement(), nullptr);
            }
        }
        EXPECT_EQ(made->made, 2);
        ASSERT_EQ(out.size(), 6u);
        for (const Picture& p : out) {
            const bool fallback = p.ms == 80 || p.ms == 120;
            EXPECT_EQ(p.enhancement, !fallback) << p.ms;
            EXPECT_EQ(p.missing, fallback) << p.ms;
        }
    }
}

// A single-stream title: the enhancement layer's units travel wrapped in
// type-63 units of the base packets. The enhancement decoder is made from the
// first IRAP picture's units (the RPU and the base slice left out) and every
// picture leaves with its enhancement picture.
TEST(QXDoviEnhancement, SingleStreamWrappedUnits) {
    auto wrapped = [](const ByteVec& unit) { return cat({{0x7E, 0x01}, unit}); };
    auto made = std::make_shared<Made>();
    ByteVec first;
    const decodetest::Params par = profile7Params();
    auto d =
        QXDoviDecoder::create(std::make_unique<ImmediateDecoder>(), par.get(), kTb, recordOf(par.get()), false,
                              [&](const qx::DoviEnhancementDecoderRequest& r) {
                                  ++made->made;
                                  first = r.firstAccessUnit;
                                  return std::unique_ptr<QXVideoDecoding>(std::make_unique<ImmediateDecoder>(made));
                              });
    ASSERT_TRUE(d && d->dualLayer());
    int withEnhancement = 0;
    for (std::int64_t ms = 0; ms < 200; ms += 40) {
        std::vector<ByteVec> units = {{0x02, 0x01, 0xAF, 0x80}};  // the base layer's slice
        const std::vector<ByteVec> el = ms == 0 ? irapUnits() : std::vector<ByteVec>{kSlice};
        for (const ByteVec& u : el) units.push_back(wrapped(u));
        units.push_back(rpuNal());
        ByteVec au;
        for (const ByteVec& u : units) au = cat({au, kCode, u});
        const auto o = d->decodePacketOutput(decodetest::makePacket(au, ms, ms, ms == 0).get());
        ASSERT_TRUE(o.pixelBuffer);
        const Picture p = pictureOf(o);
        withEnhancement += p.enhancement && !p.missing;
    }
    EXPECT_EQ(made->made, 1);
    EXPECT_EQ(first, cat({kCode, kHevcVps, kCode, kHevcSps, kCode, kHevcPps, kCode, kIrapSlice}));
    EXPECT_EQ(withEnhancement, 5);
}

class SessionFactoryScope {
public:
    explicit SessionFactoryScope(DecompressionSession::Factory f) {
        DecompressionSession::setFactoryForTesting(std::move(f));
    }
    ~SessionFactoryScope() { DecompressionSession::setFactoryForTesting({}); }
};

// On the hardware path, enhancement errors move the layer to software at the
// next IRAP picture: a fatal one at once, others after eight in a row; a
// missing reference alone never does. The choice outlives a seek.
TEST(QXDoviEnhancement, HardwareErrorsMoveTheLayerToSoftware) {
    using platform::OSStatus;
    struct Case {
        const char* name;
        std::vector<FakeDecodeStep> script;  // the enhancement session's answers
        int packetsBeforeIrap;               // trailing pictures before the second IRAP
        bool software;
    };
    auto repeat = [](FakeDecodeStep step, int n) { return std::vector<FakeDecodeStep>(n, step); };
    const auto bad = FakeDecodeStep::callbackError(platform::kVTVideoDecoderBadDataErr);
    std::vector<FakeDecodeStep> sevenThenFine = repeat(bad, 7);
    sevenThenFine.push_back(FakeDecodeStep::picture());
    sevenThenFine.push_back(bad);
    const std::vector<Case> cases = {
        {"eight errors in a row", repeat(bad, 8), 8, true},
        {"seven errors, a picture, one error", sevenThenFine, 8, false},
        {"a malfunction", {FakeDecodeStep::callbackError(platform::kVTVideoDecoderMalfunctionErr)}, 1, true},
        {"an invalid session", {FakeDecodeStep::callError(platform::kVTInvalidSessionErr)}, 1, true},
        {"missing references only",
         repeat(FakeDecodeStep::callbackError(platform::kVTVideoDecoderReferenceMissingErr), 12), 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sessions = 0;
        SessionFactoryScope scope([&](platform::FormatDescriptionRef fd, const platform::DecoderSpecification*,
                                      const platform::PixelBufferAttributes*, platform::DecompressionOutputCallback cb,
                                      std::shared_ptr<DecompressionSession>* out) {
            ++sessions;
            *out = std::make_shared<FakeDecompressionSession>(fd, std::move(cb), c.script);
            return platform::noErr;
        });
        const decodetest::Params par = profile7Params();
        auto d =
            QXDoviDecoder::create(std::make_unique<ImmediateDecoder>(), par.get(), kTb, recordOf(par.get()), false);
        ASSERT_TRUE(d);
        std::int64_t ms = 0;
        auto feed = [&](const std::vector<ByteVec>& units) {
            d->decodePacketOutput(dualPacket(ms, units).get());
            ms += 40;
        };
        feed(irapUnits());  // the first IRAP: the session's first answer
        EXPECT_EQ(sessions, 1);
        for (int i = 1; i < c.packetsBeforeIrap; ++i) feed({kSlice});
        EXPECT_EQ(d->enhancementPrefersSoftware(), c.software);
        EXPECT_EQ(d->enhancement() == nullptr, c.software);
        // A seek before the next IRAP picture keeps the choice.
        d->flush();
        feed({kSlice});
        feed(irapUnits());
        EXPECT_EQ(d->enhancementPrefersSoftware(), c.software);
        ASSERT_TRUE(d->enhancement());
        EXPECT_EQ(d->enhancement()->decodingBackend(),
                  c.software ? kQXDecodingBackendSoftware : kQXDecodingBackendVideoToolbox);
        EXPECT_EQ(sessions, 1);
    }
}

// The base packets of a fixture as the demuxer delivers them, each carrying
// its enhancement packet with an RPU that asks for the enhancement layer.
Packet withRpu(const AVPacket* pkt) {
    const qx::DoviElAttachment* r = qx::doviElAttachmentOf(pkt->opaque_ref);
    if (!r || !r->enhancement) return nullptr;
    const AVPacket* el = r->enhancement;
    const ByteVec rpu = r->lengthSize == 4 ? decodetest::lengthPrefixed(rpuNal()) : cat({kCode, rpuNal()});
    Packet enhancement = decodetest::makePacket(cat({ByteVec(el->data, el->data + el->size), rpu}), el->pts, el->dts);
    Packet base(av_packet_alloc());
    av_packet_ref(base.get(), pkt);
    av_buffer_unref(&base->opaque_ref);
    EXPECT_TRUE(qx::attachDoviElPacket(base.get(), enhancement.get(), r->lengthSize, r->generation));
    return base;
}

class DoviProfile7Fixture : public ::testing::TestWithParam<const char*> {};

const std::set<platform::OSType> kTwoPlaneLayouts = {
    platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
    platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
    platform::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange};

// Every enhancement picture is one the video pass can sample: a luma plane
// and one plane of interleaved chroma. The three-plane layouts are
// registered first, as the renderer does in the program, so a decoder that
// would hand those over shows here.
TEST_P(DoviProfile7Fixture, EveryPictureLeavesWithItsEnhancementPicture) {
    platform::qxRegisterPlanarPixelFormats();
    qx::Demuxer demuxer;
    ASSERT_EQ(demuxer.open(brimlo::testing::fixturePath(GetParam()).string(), true), 0);
    const AVStream* st = demuxer.formatContext()->streams[demuxer.videoIndex()];
    const auto record = qx::doviConfigRecord(st->codecpar);
    ASSERT_TRUE(record);
    auto d = QXDoviDecoder::create(std::make_unique<QXFFmpegDecoder>(), st->codecpar, st->time_base, *record, false);
    ASSERT_TRUE(d && d->dualLayer());
    ASSERT_EQ(d->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den), 0);

    struct Tally {
        int pictures = 0, complete = 0, elSized = 0, elTwoPlanes = 0;
    };
    auto tally = [&](Tally& t, const QXDecodedVideoOutput& o) {
        if (!o.pixelBuffer) return;
        ++t.pictures;
        const auto& a = o.pixelBuffer->attachments();
        const auto el = a.get(qx::kDoviEnhancementAttachmentKey);
        const auto* picture = el ? std::get_if<platform::PixelBufferRef>(&*el) : nullptr;
        if (picture && *picture && platform::attachmentBytes(a, qx::kDoviMetadataAttachmentKey)) {
            ++t.complete;
            if ((*picture)->width() == 160 && (*picture)->height() == 120) ++t.elSized;
            if ((*picture)->planeCount() == 2 && kTwoPlaneLayouts.count((*picture)->pixelFormatType())) ++t.elTwoPlanes;
        }
    };
    auto decodeAll = [&](Tally& t, int limit) {
        Packet pkt(av_packet_alloc());
        for (int i = 0; i < limit && demuxer.readPacket(pkt.get()) == 1; ++i) {
            if (pkt->stream_index == demuxer.videoIndex()) {
                Packet q = withRpu(pkt.get());
                EXPECT_TRUE(q);
                if (q) tally(t, d->decodePacketOutput(q.get()));
            }
            av_packet_unref(pkt.get());
        }
        for (int i = 0; i < 64; ++i) {
            const QXDecodedVideoOutput o = d->decodePacketOutput(nullptr);
            if (!o.pixelBuffer) break;
            tally(t, o);
        }
    };

    Tally all;
    decodeAll(all, 100000);
    EXPECT_EQ(all.pictures, 50);
    EXPECT_EQ(all.complete, all.pictures);
    EXPECT_EQ(all.elSized, all.pictures);
    EXPECT_EQ(all.elTwoPlanes, all.pictures);
    EXPECT_EQ(d->lastPairingMode(), QXDoviDecoder::kModeMetadataEnhancement);

    // A seek in mid-title: pairing starts again from the first access unit there.
    ASSERT_GE(demuxer.seekToUs(1000000, false), 0);
    d->flush();
    Tally after;
    decodeAll(after, 30);
    EXPECT_GT(after.pictures, 5);
    EXPECT_EQ(after.complete, after.pictures);
    EXPECT_EQ(after.elSized, after.pictures);
    EXPECT_EQ(after.elTwoPlanes, after.pictures);
}

INSTANTIATE_TEST_SUITE_P(Containers, DoviProfile7Fixture, ::testing::Values("dovi_p7_dual.mp4", "dovi_p7_dual.ts"));

}  // namespace

namespace {

// Wraps a fresh scripted base decoder; the raw pointer tells whether the
// result is the base itself.
struct WrapResult {
    QXVideoDecoding* base = nullptr;
    std::unique_ptr<QXVideoDecoding> result;
    bool baseKept = false;  // null result: the base stayed with the caller
};

WrapResult wrapWith(const AVCodecParameters* par, int kind) {
    WrapResult w;
    auto base = std::make_unique<ImmediateDecoder>();
    w.base = base.get();
    std::unique_ptr<QXVideoDecoding> owned = std::move(base);
    switch (kind) {
    case 0: w.result = QXWrapDoviDecoder(std::move(owned), par, 1, 1000, nullptr); break;
    case 1: w.result = QXWrapDoviSpeculativeDecoder(std::move(owned), par, 1, 1000); break;
    default: w.result = QXWrapDoviThumbnailDecoder(std::move(owned), par, 1, 1000, kind == 2 ? 160 : -1, 90); break;
    }
    w.baseKept = owned.get() == w.base;
    return w;
}

}  // namespace

// What each wrap makes of a stream: a wrapper, the base itself, or nothing.
TEST(QXDoviWrapping, WhatEachWrapReturns) {
    enum Result { kWrapper, kBase, kNil };
    struct Case {
        const char* name;
        decodetest::Params par;
        Result core, speculative, thumbnail, thumbnailNegativeWidth;
    };
    Case cases[] = {
        {"profile 8.1 HEVC", profileParams(8, 1, AV_CODEC_ID_HEVC, false), kWrapper, kWrapper, kBase, kBase},
        {"profile 7 dual layer", profile7Params(), kWrapper, kWrapper, kWrapper, kBase},
        {"profile 3 unsupported", profileParams(3, 2), kNil, kNil, kNil, kNil},
        {"profile 10 AV1", profileParams(10, 1, AV_CODEC_ID_AV1, false), kWrapper, kWrapper, kBase, kBase},
        {"profile 8 on MPEG-2", profileParams(8, 1, AV_CODEC_ID_MPEG2VIDEO, false), kBase, kBase, kBase, kBase},
        {"H.264 without a record", decodetest::makeParams(AV_CODEC_ID_H264, 16, 16), kBase, kBase, kBase, kBase},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result expected[] = {c.core, c.speculative, c.thumbnail, c.thumbnailNegativeWidth};
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(kind);
            WrapResult w = wrapWith(c.par.get(), kind);
            switch (expected[kind]) {
            case kWrapper: {
                auto* dovi = dynamic_cast<QXDoviDecoder*>(w.result.get());
                ASSERT_NE(dovi, nullptr);
                EXPECT_EQ(dovi->base(), w.base);
                EXPECT_FALSE(QXConsumeDoviDecoderChange(dovi));
                break;
            }
            case kBase: EXPECT_EQ(w.result.get(), w.base); break;
            case kNil:
                EXPECT_EQ(w.result, nullptr);
                EXPECT_TRUE(w.baseKept);
                break;
            }
        }
    }
    EXPECT_FALSE(QXConsumeDoviDecoderChange(nullptr));
    ImmediateDecoder plain;
    EXPECT_FALSE(QXConsumeDoviDecoderChange(&plain));
    std::unique_ptr<QXVideoDecoding> none;
    auto par = profile7Params();
    EXPECT_EQ(QXWrapDoviDecoder(std::move(none), par.get(), 1, 1000, nullptr), nullptr);
}

// The enhancement decoder made ahead of time from the first packet: only for
// a dual-layer stream starting at an IRAP access unit whose metadata needs
// the layer. The wrapper uses it instead of making one at the first IRAP; a
// preparation nobody took shuts its decoder down.
TEST(QXDoviWrapping, EnhancementPreparedFromTheFirstPacket) {
    auto made = std::make_shared<Made>();
    const qx::DoviEnhancementDecoderMaker maker = [made](const qx::DoviEnhancementDecoderRequest& r) {
        EXPECT_FALSE(r.firstAccessUnit.empty());
        EXPECT_EQ(r.bitDepth, 10);
        EXPECT_FALSE(r.preferSoftware);
        ++made->made;
        return std::unique_ptr<QXVideoDecoding>(std::make_unique<ImmediateDecoder>(made));
    };
    const decodetest::Params par = profile7Params();
    const decodetest::Params p81 = profileParams(8, 1, AV_CODEC_ID_HEVC, false);
    {
        Packet notIrap = dualPacket(0, {kHevcVps, kHevcSps, kHevcPps, kSlice});
        Packet empty = decodetest::makePacket({}, 0, 0, true);
        Packet irap = dualPacket(0, irapUnits());
        EXPECT_EQ(QXPrepareDoviEnhancement(par.get(), notIrap.get(), 1, 1000, 1, maker), nullptr);
        EXPECT_EQ(QXPrepareDoviEnhancement(par.get(), empty.get(), 1, 1000, 1, maker), nullptr);
        EXPECT_EQ(QXPrepareDoviEnhancement(par.get(), nullptr, 1, 1000, 1, maker), nullptr);
        EXPECT_EQ(QXPrepareDoviEnhancement(p81.get(), irap.get(), 1, 1000, 1, maker), nullptr);
        EXPECT_EQ(made->made, 0);
        auto unused = QXPrepareDoviEnhancement(par.get(), irap.get(), 1, 1000, 1, maker);
        ASSERT_NE(unused, nullptr);
        EXPECT_EQ(made->made, 1);
    }
    EXPECT_EQ(made->shutdowns, 1);

    Packet first = dualPacket(0, irapUnits());
    auto prepared = QXPrepareDoviEnhancement(par.get(), first.get(), 1, 1000, 1, maker);
    ASSERT_NE(prepared, nullptr);
    auto wrapped = QXWrapDoviDecoder(std::make_unique<ImmediateDecoder>(), par.get(), 1, 1000, prepared);
    auto* d = dynamic_cast<QXDoviDecoder*>(wrapped.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(prepared->decoder, nullptr);
    EXPECT_NE(d->enhancement(), nullptr);
    prepared.reset();
    EXPECT_EQ(made->shutdowns, 1);  // taken by the wrapper, not shut down
    int withEnhancement = 0;
    for (std::int64_t ms = 0; ms < 200; ms += 40) {
        Packet p = ms == 0 ? std::move(first) : dualPacket(ms, {kSlice});
        if (auto o = d->decodePacketOutput(p.get()); o.pixelBuffer) withEnhancement += pictureOf(o).enhancement;
    }
    EXPECT_EQ(made->made, 2);  // the prepared decoder and the one left unused above, none at the first IRAP
    EXPECT_EQ(withEnhancement, 5);
}
