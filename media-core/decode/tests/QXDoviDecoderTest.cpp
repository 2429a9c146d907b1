// The Dolby Vision decoder over scripted base and enhancement decoders: which
// attachments each picture leaves with, holding and dropping, seeks, the
// stop on unusable metadata, the joiner's reconfigurations, AV1 temporal
// units the metadata cannot be tied to; and the profile 8.1 fixture decoded
// end to end through the software decoder.
#include "VideoDecodeTestSupport.hpp"
#include "decode/QXDoviDecoder.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuLayout.hpp"
#include "io/DoviElAttachment.hpp"

#include <gtest/gtest.h>
#include <brimlo/testing/DoviRpuWriter.hpp>

#include <deque>
#include <set>

namespace {

namespace dv = brimlo::testing::dovi;
using decodetest::ByteVec;
using decodetest::cat;
using decodetest::Packet;

// ScriptedDecoder multiplies packet times by 1000 to get microseconds and seen() divides by 1000
// to get back, so both depend on this staying a millisecond base.
constexpr AVRational kTb{1, 1000};  // packet times in milliseconds

// Held through a shared_ptr by the harness and by the decoders it hands over, so a test can still
// read the totals after an enhancement decoder has been retired. The enhancement tally adds up
// over all the decoders one harness makes.
struct Counts {
    int drains = 0;
    int flushes = 0;
    int shutdowns = 0;
    int made = 0;  // enhancement decoders made
};

// Pictures come out `delay` packets after their own, in the order the packets
// came; packets whose time is in `failing` give no picture and an error.
class ScriptedDecoder final : public QXVideoDecoding {
public:
    // A delay of 0 returns a picture in the same call as its packet. With a delay of 2, the
    // packets at 0 and 40 return nothing and the packet at 80 returns the picture of 0.
    ScriptedDecoder(std::size_t delay, std::set<std::int64_t> failing, std::shared_ptr<Counts> counts)
        : delay_(delay), failing_(std::move(failing)), counts_(std::move(counts)) {}
    int setupWithCodecParameters(const AVCodecParameters*, std::int64_t, std::int64_t) override { return 0; }
    QXDecodedVideoOutput decodePacketOutput(const AVPacket* packet) override {
        // Cleared on entry, so lastError() speaks for the latest call alone and a failure is
        // forgotten once another packet comes in.
        error_ = 0;
        if (packet && packet->size > 0) {
            const std::int64_t us = packet->pts * 1000;
            // A failing time is not queued, so its picture is lost for good rather than late. With
            // no delay the queue is then empty and the call returns no picture along with the
            // error.
            if (failing_.count(packet->pts))
                error_ = -1;
            else
                queue_.push_back(us);
            if (queue_.size() <= delay_) return QXDecodedVideoOutput::empty();
        } else {
            // A null or empty packet is a drain. It ignores the delay and gives up one queued
            // picture per call. Calls that find the queue empty are counted too, which matters to
            // tests that compare drains with an exact number.
            ++counts_->drains;
            if (queue_.empty()) return QXDecodedVideoOutput::empty();
        }
        QXDecodedVideoOutput out;
        // A fresh buffer for every picture, so attachments set on one cannot show up on another
        // when seen() reads them.
        platform::PixelBuffer::create(16, 16, platform::fourCC("420v"), nullptr, &out.pixelBuffer);
        out.ptsUs = queue_.front();
        queue_.pop_front();
        return out;
    }
    // Queued pictures are thrown away, as in a seek: times from before the flush cannot come out
    // after it.
    void flush() override {
        queue_.clear();
        ++counts_->flushes;
    }
    void shutdown() override { ++counts_->shutdowns; }
    void setCatchUpTargetUs(std::int64_t) override {}
    void setInterpolationScanEnabled(bool, const AVCodecParameters*) override {}
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return kQXDecodingBackendSoftware; }
    std::string decoderName() const override { return "scripted"; }
    int lastError() const override { return error_; }
    std::uint32_t qxLogId() const override { return 7; }
    void setQxLogId(std::uint32_t) override {}

private:
    std::size_t delay_;
    std::set<std::int64_t> failing_;
    std::shared_ptr<Counts> counts_;
    std::deque<std::int64_t> queue_;
    int error_ = 0;
};

// The enhancement-layer flag follows from the profile, so 7 describes a dual-layer stream and the
// other profiles used here a single layer.
AVDOVIDecoderConfigurationRecord config(int profile, int compatibility, int compression = 0) {
    AVDOVIDecoderConfigurationRecord r{};
    r.dv_version_major = 1;
    r.dv_profile = static_cast<std::uint8_t>(profile);
    r.dv_level = 6;
    r.rpu_present_flag = 1;
    r.bl_present_flag = 1;
    r.el_present_flag = profile == 7;
    r.dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(compatibility);
    r.dv_md_compression = static_cast<std::uint8_t>(compression);
    return r;
}

// Stores the record as coded side data of the stream parameters, the same place the fixture test
// reads it from. The parameters own the side data and free it with themselves.
decodetest::Params paramsFor(const AVDOVIDecoderConfigurationRecord& record, AVCodecID codec = AV_CODEC_ID_HEVC) {
    decodetest::Params par = decodetest::makeParams(codec, 16, 16);
    AVPacketSideData* sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DOVI_CONF, sizeof(record), 0);
    std::memcpy(sd->data, &record, sizeof(record));
    return par;
}

// Starts from the profile 8.1 metadata and turns the residual on, which makes the enhancement
// picture necessary. With plain profile 8.1 metadata the pairing tests would have nothing to wait
// for.
dv::Rpu needingEnhancement() {
    dv::Rpu rpu = dv::profile81();
    rpu.disableResidual = false;
    rpu.nlq.fill({512, 1u << 23, 1u << 12, 0});
    return rpu;
}

// An Annex B access unit: one slice, then the RPU when given.
ByteVec accessUnit(const ByteVec& rpuNal) {
    // An empty rpuNal leaves the slice alone. That serves both a picture without metadata and a
    // two-stream base packet, whose RPU travels in the enhancement packet.
    ByteVec au = cat({decodetest::kStartCode, {0x02, 0x01, 0xAF, 0x80}});
    if (!rpuNal.empty()) au = cat({au, decodetest::kStartCode, rpuNal});
    return au;
}

// Enhancement-layer slices naming PPS 0: an IRAP picture and a trailing one.
const ByteVec kElIrapSlice = {0x28, 0x01, 0xA0, 0x55};
const ByteVec kElSlice = {0x02, 0x01, 0xC0, 0x66};

// An enhancement access unit in Annex B form: for an IRAP picture the
// parameter sets in band (sps: the SPS to send), then the slice and the RPU.
ByteVec elAccessUnit(bool irap, const ByteVec& rpuNal, const ByteVec& sps = decodetest::kHevcSps) {
    const ByteVec& k = decodetest::kStartCode;
    ByteVec au =
        irap ? cat({k, decodetest::kHevcVps, k, sps, k, decodetest::kHevcPps, k, kElIrapSlice}) : cat({k, kElSlice});
    if (!rpuNal.empty()) au = cat({au, k, rpuNal});
    return au;
}

// One decoder under test with its scripted base and enhancement decoders. No setup call is made,
// since the scripted decoders need none and tests can feed packets straight away.
struct Harness {
    std::shared_ptr<Counts> base = std::make_shared<Counts>();
    std::shared_ptr<Counts> el = std::make_shared<Counts>();
    std::unique_ptr<QXDoviDecoder> decoder;

    Harness(const AVDOVIDecoderConfigurationRecord& record, std::size_t baseDelay, std::size_t elDelay = 0,
            std::set<std::int64_t> elFailing = {}, bool speculative = false, AVCodecID codec = AV_CODEC_ID_HEVC) {
        const decodetest::Params par = paramsFor(record, codec);
        std::unique_ptr<QXVideoDecoding> b =
            std::make_unique<ScriptedDecoder>(baseDelay, std::set<std::int64_t>{}, base);
        // A local copy lets the lambda hold the tally itself instead of the harness's this
        // pointer.
        auto counts = el;
        auto make = [counts, elDelay, elFailing](const qx::DoviEnhancementDecoderRequest&) {
            // Counted per call of the maker, so a layer that is retired and started again shows up
            // as 2.
            ++counts->made;
            return std::unique_ptr<QXVideoDecoding>(std::make_unique<ScriptedDecoder>(elDelay, elFailing, counts));
        };
        decoder = QXDoviDecoder::create(std::move(b), par.get(), kTb, record, speculative, make);
    }
};

// A base packet at `ms`; with an enhancement packet (carrying the RPU) when
// twoStreams is set, else the RPU rides in the base packet. generation 0: no
// record. The enhancement layer's IRAP pictures are at 0 and at `irapMs`.
Packet basePacket(std::int64_t ms, const ByteVec& rpuNal, bool twoStreams = false, std::int64_t generation = 0,
                  std::int64_t irapMs = 0) {
    // Only the packet at 0 is flagged as a key frame. Packets after a seek or a reconfiguration
    // are not, whatever their enhancement slice is.
    Packet p = decodetest::makePacket(accessUnit(twoStreams ? ByteVec{} : rpuNal), ms, ms, ms == 0);
    if (twoStreams || generation != 0) {
        // With irapMs left at 0 the first packet alone carries parameter sets and an IRAP slice.
        // Passing 80 adds a second starting point there.
        Packet el = decodetest::makePacket(elAccessUnit(ms == 0 || ms == irapMs, rpuNal), ms, ms);
        // The length size of 0 goes with the Annex B start codes used in these units. Without
        // twoStreams a nonzero generation still attaches a record, but with no enhancement packet
        // in it.
        EXPECT_TRUE(qx::attachDoviElPacket(p.get(), twoStreams ? el.get() : nullptr, 0, generation));
    }
    return p;
}

// Keeps apart two ways of lacking an enhancement picture: missing is true when the decoder marked
// the picture as a base fallback, and false when it left without the marker, as withheld pictures
// do.
struct Seen {
    std::int64_t ms;
    bool metadata;
    bool enhancement;
    bool missing;
};

// Needs an output that holds a picture, since it reads the attachments directly. A metadata block
// may be absent, but one that is present must have exactly the size of the GPU layout.
Seen seen(const QXDecodedVideoOutput& o) {
    const auto& a = o.pixelBuffer->attachments();
    const platform::AttachmentBytes block = platform::attachmentBytes(a, qx::kDoviMetadataAttachmentKey);
    EXPECT_TRUE(!block || block->size() == sizeof(float) * qx::dovi_gpu::FloatCount);
    return {o.ptsUs / 1000, block != nullptr, a.get(qx::kDoviEnhancementAttachmentKey).has_value(),
            platform::attachmentBool(a, qx::kDoviMissingEnhancementAttachmentKey).value_or(false)};
}

// Feeds packets, then drains; every picture in the order it left, and how
// many left before the drain.
std::vector<Seen> run(QXDoviDecoder& d, std::vector<Packet> packets, std::size_t* beforeDrain = nullptr) {
    std::vector<Seen> out;
    for (const Packet& p : packets)
        if (auto o = d.decodePacketOutput(p.get()); o.pixelBuffer) out.push_back(seen(o));
    if (beforeDrain) *beforeDrain = out.size();
    // A drain call without a picture is taken as the end. The limit of 200 keeps a decoder that
    // goes on producing pictures from hanging the test.
    for (int i = 0; i < 200; ++i) {
        auto o = d.decodePacketOutput(nullptr);
        if (!o.pixelBuffer) break;
        out.push_back(seen(o));
    }
    return out;
}

// The end is exclusive: from 0 to 240 gives six packets, at 0, 40, 80, 120, 160 and 200.
std::vector<Packet> dualLayerPackets(std::int64_t from, std::int64_t to, const ByteVec& rpuNal) {
    std::vector<Packet> v;
    for (std::int64_t ms = from; ms < to; ms += 40) v.push_back(basePacket(ms, rpuNal, true));
    return v;
}

TEST(QXDoviDecoder, PairingModes) {
    const ByteVec withEl = dv::hevcNal(dv::body(needingEnhancement()));
    struct Case {
        const char* name;
        std::size_t elDelay;
        std::set<std::int64_t> elFailing;
        bool speculative;
        std::vector<std::int64_t> shown;  // times shown, in order
        std::set<std::int64_t> fallback;  // of those, the ones with the missing-enhancement marker only
        // Tells when pictures leave, not just which. A call returns one picture at most, so each
        // wait for the enhancement layer moves a picture into the drain.
        std::size_t shownBeforeDrain;
    };
    // In the first case the enhancement picture of 0 arrives with the packet at 120, so the six
    // packets release 0, 40 and 80 and the drain the other three. In the second, one of the six
    // calls returns nothing and the last picture is left to the drain. In the third, 80 is lost
    // altogether and one more picture still waits, which leaves 4.
    const std::vector<Case> cases = {
        {"enhancement three pictures behind", 3, {}, false, {0, 40, 80, 120, 160, 200}, {}, 3},
        {"enhancement picture fails", 0, {80}, false, {0, 40, 80, 120, 160, 200}, {80}, 5},
        {"speculative decode drops it", 0, {80}, true, {0, 40, 120, 160, 200}, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(config(7, 6), 0, c.elDelay, c.elFailing, c.speculative);
        ASSERT_TRUE(h.decoder && h.decoder->dualLayer());
        std::size_t beforeDrain = 0;
        const std::vector<Seen> out = run(*h.decoder, dualLayerPackets(0, 240, withEl), &beforeDrain);
        std::vector<std::int64_t> shown;
        for (const Seen& s : out) {
            shown.push_back(s.ms);
            const bool fallback = c.fallback.count(s.ms) > 0;
            // A fallback picture carries no metadata either: the metadata asks for a residual that
            // is not there, so the marker stands alone.
            EXPECT_EQ(s.metadata, !fallback) << s.ms;
            EXPECT_EQ(s.enhancement, !fallback) << s.ms;
            EXPECT_EQ(s.missing, fallback) << s.ms;
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(beforeDrain, c.shownBeforeDrain);
    }
}

TEST(QXDoviDecoder, MetadataRequired) {
    const ByteVec rpu = dv::hevcNal(dv::body(dv::profile81()));
    {
        SCOPED_TRACE("pictures without metadata are dropped");
        Harness h(config(20, 0, 1), 0);
        // Profile 20 with compatibility 0 is the configuration in which a picture without metadata
        // may not be shown. The drops below rest on this.
        ASSERT_TRUE(h.decoder->requiresMetadata());
        std::vector<Packet> packets;
        for (std::int64_t ms : {0, 40, 80, 120}) packets.push_back(basePacket(ms, ms == 40 ? ByteVec{} : rpu));
        const std::vector<Seen> out = run(*h.decoder, std::move(packets));
        ASSERT_EQ(out.size(), 3u);
        // The second picture out is 80, which shows that 40 was dropped and not merely delayed.
        EXPECT_EQ(out[1].ms, 80);
        for (const Seen& s : out) EXPECT_TRUE(s.metadata && !s.enhancement && !s.missing);
    }
    {
        SCOPED_TRACE("the end of a stream whose remaining pictures have none");
        // The delay exceeds the 100 packets fed, so the base decoder keeps every picture until the
        // drain.
        Harness h(config(20, 0, 1), 1000);
        for (std::int64_t ms = 0; ms < 100 * 40; ms += 40)
            EXPECT_FALSE(h.decoder->decodePacketOutput(basePacket(ms, {}).get()).pixelBuffer);
        EXPECT_FALSE(h.decoder->decodePacketOutput(nullptr).pixelBuffer);
        // Callers such as run() take an empty drain as the end, so a single call has to pass over
        // unusable pictures by itself, yet only up to a limit. The 100 queued pictures must be
        // enough to reach it: if kMaxEndDrains grows past that, feed more packets, or the base
        // decoder runs dry first.
        EXPECT_EQ(h.base->drains, 1 + QXDoviDecoder::kMaxEndDrains);
        EXPECT_EQ(h.decoder->lastError(), 0);
    }
}

TEST(QXDoviDecoder, SeekStartsPairingAfresh) {
    const ByteVec withEl = dv::hevcNal(dv::body(needingEnhancement()));
    // Different delays leave pictures waiting on both sides at the flush. If any survived, they
    // would come out among the times from 4000 on or be paired with the wrong picture.
    Harness h(config(7, 6), 1, 3);
    for (const Packet& p : dualLayerPackets(0, 200, withEl)) h.decoder->decodePacketOutput(p.get());
    h.decoder->flush();
    EXPECT_EQ(h.el->flushes, 1);
    // The enhancement decoder is flushed but kept. The packets from 4000 on hold no IRAP
    // enhancement picture, so a decoder retired here would have no place to start again and the
    // enhancement checks below would fail.
    EXPECT_EQ(h.el->shutdowns, 0);
    const std::vector<Seen> out = run(*h.decoder, dualLayerPackets(4000, 4200, withEl));
    ASSERT_EQ(out.size(), 5u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].ms, 4000 + 40 * std::int64_t(i));
        EXPECT_TRUE(out[i].metadata && out[i].enhancement);
    }
}

TEST(QXDoviDecoder, UnsupportedMetadataStopsUntilFlush) {
    dv::Rpu unreadable = dv::profile81();
    unreadable.rpuFormat = 0x212;  // intact, but in a format nothing here reads
    const ByteVec bad = dv::hevcNal(dv::body(unreadable));
    const ByteVec good = dv::hevcNal(dv::body(dv::profile81()));
    // The same packets under both rules: with compatibility 0 the bad metadata stops output, with
    // 4 the base picture can be shown without it.
    for (int compatibility : {0, 4}) {
        SCOPED_TRACE(compatibility);
        Harness h(config(20, compatibility), 0);
        EXPECT_TRUE(h.decoder->decodePacketOutput(basePacket(0, good).get()).pixelBuffer);
        const bool stops = compatibility == 0;
        EXPECT_EQ(bool(h.decoder->decodePacketOutput(basePacket(40, bad).get()).pixelBuffer), !stops);
        // The metadata at 80 is good again, but a stopped decoder stays stopped and keeps its
        // error. Only the flush below clears both.
        EXPECT_EQ(bool(h.decoder->decodePacketOutput(basePacket(80, good).get()).pixelBuffer), !stops);
        EXPECT_EQ(h.decoder->lastError(), stops ? QXDoviDecoder::kErrorMetadataUnsupported : 0);
        h.decoder->flush();
        EXPECT_EQ(h.decoder->lastError(), 0);
        const auto after = h.decoder->decodePacketOutput(basePacket(120, good).get());
        ASSERT_TRUE(after.pixelBuffer);
        EXPECT_TRUE(seen(after).metadata);
    }
}

TEST(QXDoviDecoder, ReconfigurationWithholdsEarlierTimes) {
    const ByteVec rpu = dv::hevcNal(dv::body(needingEnhancement()));
    // The base delay of 2 matters: when the first packet of generation 2 arrives, the old pictures
    // of 80 and 120 are still inside the base decoder.
    Harness h(config(7, 6), 2);
    std::vector<Packet> packets;
    for (std::int64_t ms : {0, 40, 80, 120}) packets.push_back(basePacket(ms, rpu, true, 1));
    // The joiner paired anew: the times 80 and 120 come again, the
    // enhancement layer starting at an IRAP picture with its parameter sets.
    for (std::int64_t ms : {80, 120, 160, 200}) packets.push_back(basePacket(ms, rpu, true, 2, 80));
    const std::vector<Seen> out = run(*h.decoder, std::move(packets));
    ASSERT_EQ(out.size(), 8u);
    const std::vector<std::int64_t> times = {0, 40, 80, 120, 80, 120, 160, 200};
    // Times 80 and 120 each come out twice, and a time alone does not tell which pairing a picture
    // belongs to. All four leave bare, and attachments resume at 160, the first time past the old
    // pairing's last one, 120.
    const std::vector<bool> metadata = {true, true, false, false, false, false, true, true};
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].ms, times[i]) << i;
        EXPECT_EQ(out[i].metadata, metadata[i]) << i;
        EXPECT_EQ(out[i].enhancement, metadata[i]) << i;
        // Withheld pictures are not marked as missing their enhancement, unlike the fallback
        // pictures in PairingModes.
        EXPECT_FALSE(out[i].missing) << i;
    }
    EXPECT_EQ(h.el->shutdowns, 1);  // the enhancement decoder of the old pairing is retired
    EXPECT_EQ(h.el->made, 2);       // and a new one made at the new pairing's IRAP picture
}

// Builds one AV1 unit: a header byte with the type and the has-size bit, the payload size, then
// the payload.
ByteVec obu(int type, const ByteVec& payload) {
    ByteVec out{static_cast<std::uint8_t>((type << 3) | 0x02)};
    std::size_t n = payload.size();
    // Seven bits per byte, lowest first, with the top bit set while more follow: 200 becomes C8
    // 01. The loop runs at least once, so an empty payload still gets its size byte of 0.
    do {  // LEB128 size
        out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
        n >>= 7;
    } while (n > 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(QXDoviDecoder, Av1UnitWithoutOneShownFrameIsStillShown) {
    ByteVec metadata{0x04};  // ITU-T T.35
    const ByteVec t35 = dv::t35(dv::body(dv::profile81()));
    metadata.insert(metadata.end(), t35.begin(), t35.end());
    const ByteVec sequence = obu(1, {0x00, 0x00, 0x00, 0x42});
    const ByteVec shown = obu(6, {0x10, 0x22});
    const ByteVec oneShown = cat({sequence, obu(5, metadata), shown});
    // One metadata unit ahead of two shown frames: nothing says which picture it describes, so it
    // must not be attached to either.
    const ByteVec twoShown = cat({sequence, obu(5, metadata), shown, shown});
    Harness h(config(10, 1), 0, 0, {}, false, AV_CODEC_ID_AV1);
    const auto first = h.decoder->decodePacketOutput(decodetest::makePacket(twoShown, 0, 0, true).get());
    ASSERT_TRUE(first.pixelBuffer);
    EXPECT_FALSE(seen(first).metadata);
    // The ambiguous unit is no error and does not stop the decoder, so the next unit, with one
    // shown frame, gets its metadata as usual.
    EXPECT_EQ(h.decoder->lastError(), 0);
    const auto second = h.decoder->decodePacketOutput(decodetest::makePacket(oneShown, 40, 40).get());
    ASSERT_TRUE(second.pixelBuffer);
    EXPECT_TRUE(seen(second).metadata);
}

// The fixture's access units with an RPU added to each, decoded by the
// software decoder: every picture leaves with its metadata block alone.
TEST(QXDoviDecoder, Profile81FixtureEndToEnd) {
    decodetest::Track track = decodetest::readFixture("dovi_p81.mp4");
    ASSERT_TRUE(track.params);
    ASSERT_FALSE(track.packets.empty());
    const AVPacketSideData* sd =
        av_packet_side_data_get(track.params->coded_side_data, track.params->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF);
    ASSERT_TRUE(sd);
    AVDOVIDecoderConfigurationRecord record;
    std::memcpy(&record, sd->data, sizeof(record));
    ASSERT_EQ(record.dv_profile, 8);
    // The RPU below is added with a length prefix, so it must match the way the fixture's own
    // units are framed. With another length size the decoder would misread where units begin.
    ASSERT_EQ(qx::doviNalLengthSize(track.params.get()), 4);
    const ByteVec rpu = decodetest::lengthPrefixed(dv::hevcNal(dv::body(dv::profile81())));
    std::vector<Packet> packets;
    for (const Packet& p : track.packets) {
        // The RPU goes after the units already in the sample, while times and the key flag are
        // carried over, so the software decoder sees the same stream with one more unit per
        // picture.
        Packet q = decodetest::makePacket(cat({ByteVec(p->data, p->data + p->size), rpu}), p->pts, p->dts,
                                          p->flags & AV_PKT_FLAG_KEY);
        packets.push_back(std::move(q));
    }
    std::unique_ptr<QXVideoDecoding> base = std::make_unique<QXFFmpegDecoder>();
    auto d = QXDoviDecoder::create(std::move(base), track.params.get(), track.timeBase, record, false);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->dualLayer());
    // Unlike the scripted decoders, the real software decoder has to be set up before the first
    // packet.
    ASSERT_EQ(d->setupWithCodecParameters(track.params.get(), track.timeBase.num, track.timeBase.den), 0);
    const std::vector<Seen> out = run(*d, std::move(packets));
    // As many pictures as packets: none may be dropped for want of metadata or left behind in the
    // drain.
    EXPECT_EQ(out.size(), track.packets.size());
    for (const Seen& s : out) EXPECT_TRUE(s.metadata && !s.enhancement && !s.missing) << s.ms;
    EXPECT_EQ(d->lastPairingMode(), QXDoviDecoder::kModeMetadata);
    EXPECT_EQ(d->lastError(), 0);
}

}  // namespace
