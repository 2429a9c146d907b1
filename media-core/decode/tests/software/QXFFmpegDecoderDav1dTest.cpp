// The software decoder's direct AV1 path: dav1d's pictures handed out without
// a copy, the fall-backs to libavcodec, the picture pool, and the Dolby Vision
// profile 10 metadata of each picture.
#include "Profile10TestStreams.hpp"
#include "SoftwareDecodeTestSupport.hpp"

#include "decode/QXDirectPicturePool.hpp"
#include "dovi/DoviAttachmentKeys.hpp"

#include "platform/PlanarPixelFormats.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>

#include <dav1d/dav1d.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/dovi_meta.h>
}

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

using namespace platform;
using namespace swtest;
namespace dv = brimlo::testing::dovi;

namespace {

// Raw luma values at the buffer's own depth (planar or bi-planar).
std::uint64_t rawLumaHash(PixelBuffer& pb) {
    pb.lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    const int bytes = pb.ioSurface()->bytesPerElementOfPlane(0) == 2 ? 2 : 1;
    const std::uint64_t h = hashPlane(pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), pb.width(), pb.height(),
                                      bytes, 0);
    pb.unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    return h;
}

void setUpDirect(QXFFmpegDecoder& d, const Track& t) {
    d.planarOutputEnabled = true;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
}

struct FormatCase {
    const char* clip;
    int declaredRange;  // AVColorRange written into the parameters
    OSType format;
};

class DirectAv1Format : public ::testing::TestWithParam<FormatCase> {};

// The buffer format follows depth and range (the sequence header decides an
// undeclared range); the pictures are dav1d's own, sample for sample.
TEST_P(DirectAv1Format, PicturesArePlanarAndExact) {
    const FormatCase& c = GetParam();
    Track t = readFixture(c.clip);
    ASSERT_TRUE(t.params);
    t.params->color_range = static_cast<AVColorRange>(c.declaredRange);
    const auto reference = referencePictures(t);
    QXFFmpegDecoder d;
    setUpDirect(d, t);
    EXPECT_TRUE(d.planarOutputActive());
    // Each picture is looked at and let go, as the renderer does.
    std::size_t n = 0;
    auto check = [&](QXDecodedVideoOutput o) {
        if (!o.pixelBuffer) return false;
        PixelBuffer& pb = *o.pixelBuffer;
        EXPECT_EQ(pb.pixelFormatType(), c.format) << fourCCString(pb.pixelFormatType());
        EXPECT_EQ(pb.planeCount(), 3u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pb.baseAddressOfPlane(0)) % 64, 0u);
        if (n < reference.size()) {
            EXPECT_EQ(o.ptsUs, reference[n].first) << n;
            EXPECT_EQ(rawLumaHash(pb), reference[n].second) << n;
        }
        ++n;
        return true;
    };
    for (const AVPacket* p : packetsOf(t)) check(d.decodePacketOutput(p));
    while (check(d.decodePacketOutput(nullptr))) {
    }
    EXPECT_EQ(n, reference.size());
    ASSERT_NE(d.directPicturePool(), nullptr);
    const QXDirectPoolStats st = d.directPicturePool()->stats();
    EXPECT_GT(st.slotsReused, 0u);  // slots go round, they are not made per picture
    EXPECT_LT(st.slotsCreated, n);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, DirectAv1Format,
    ::testing::Values(FormatCase{"av1_10bit_full.ivf", AVCOL_RANGE_UNSPECIFIED, kPlanar16FullRange},
                      FormatCase{"av1_10bit.mkv", AVCOL_RANGE_UNSPECIFIED, kPlanar16VideoRange},
                      FormatCase{"av1.ivf", AVCOL_RANGE_UNSPECIFIED, kCVPixelFormatType_420YpCbCr8Planar},
                      FormatCase{"av1.ivf", AVCOL_RANGE_JPEG, kCVPixelFormatType_420YpCbCr8PlanarFullRange}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(DirectAv1, PlanarOutputOffOrASizeHintWithoutDolbyVisionKeepsLibavcodec) {
    Track t = readFixture("av1.ivf");
    QXFFmpegDecoder off;
    ASSERT_EQ(off.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_FALSE(off.directAv1Active());
    QXFFmpegDecoder hinted;
    hinted.planarOutputEnabled = true;
    hinted.outputWidthHint = 160;
    hinted.outputHeightHint = 120;
    ASSERT_EQ(hinted.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_FALSE(hinted.directAv1Active());
}

// 4:4:4 cannot be wrapped: refused at set-up when the av1C record carries the
// sequence header, else moved to libavcodec at the first packet, which is
// decoded there; no picture is lost either way.
TEST(DirectAv1, FourFourFourGoesToLibavcodecWithoutLosingAPicture) {
    Track t = readFixture("av1_444.mkv");
    ASSERT_TRUE(t.params);
    ASSERT_GT(t.params->extradata_size, 4);
    const std::size_t expected = referencePictures(t).size();
    ASSERT_GT(expected, 0u);
    {
        QXFFmpegDecoder d;
        setUpDirect(d, t);
        EXPECT_FALSE(d.directAv1Active());
        const auto pictures = decodeAll(d, packetsOf(t));
        EXPECT_EQ(pictures.size(), expected);
        for (const auto& p : pictures) EXPECT_EQ(p.pb->pixelFormatType(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    }
    av_freep(&t.params->extradata);
    t.params->extradata_size = 0;
    QXFFmpegDecoder d;
    setUpDirect(d, t);
    EXPECT_TRUE(d.directAv1Active());
    const QXDecodedVideoOutput first = d.decodePacketOutput(t.packets.front().get());
    EXPECT_FALSE(d.directAv1Active());
    EXPECT_EQ(d.lastError(), 0);
    std::vector<const AVPacket*> rest;
    for (std::size_t i = 1; i < t.packets.size(); ++i) rest.push_back(t.packets[i].get());
    const auto pictures = decodeAll(d, rest);
    EXPECT_EQ(pictures.size() + (first.pixelBuffer ? 1 : 0), expected);
}

// A stream that changes size: the old slots go once dav1d releases them, a
// buffer a consumer still holds stays intact, new slots have the new size.
TEST(DirectAv1, SizeChangeRetiresTheOldSlots) {
    Track small = readFixture("av1.ivf");
    Track large = readFixture("av1_10bit_full.ivf");
    ASSERT_TRUE(small.params && large.params);
    QXFFmpegDecoder d;
    setUpDirect(d, small);
    std::vector<const AVPacket*> packets = packetsOf(small);
    const std::int64_t shift = small.packets.back()->pts + 1;
    for (auto& p : large.packets) {
        p->pts += shift;
        p->dts += shift;
        packets.push_back(p.get());
    }
    PixelBufferRef kept;
    std::uint64_t keptHash = 0;
    std::size_t count = 0;
    for (const AVPacket* p : packets) {
        QXDecodedVideoOutput o = d.decodePacketOutput(p);
        if (!o.pixelBuffer) continue;
        ++count;
        if (!kept) {
            kept = o.pixelBuffer;
            keptHash = rawLumaHash(*kept);
        }
    }
    while (d.decodePacketOutput(nullptr).pixelBuffer) ++count;
    EXPECT_GE(count, packets.size() - 8);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->width(), 320);
    EXPECT_EQ(rawLumaHash(*kept), keptHash);
    const QXDirectPoolCensus c = d.directPicturePool()->census();
    EXPECT_EQ(c.stale, 0u);
    ASSERT_GT(c.slots, 0u);
    const auto surface = createPlanarSurface(352, 288, true, kPlanar16VideoRange);
    ASSERT_TRUE(surface);
    EXPECT_EQ(c.bytes, c.slots * surface->allocSize());
}

// What dav1d asks of the allocator, without dav1d.
struct FakePicture {
    Dav1dPicture picture{};
    Dav1dFrameHeader header{};
    FakePicture(int codedWidth, int upscaledWidth, int height, int bpc) {
        header.width[0] = codedWidth;
        header.width[1] = upscaledWidth;
        header.height = height;
        picture.frame_hdr = &header;
        picture.p.w = codedWidth;
        picture.p.h = height;
        picture.p.layout = DAV1D_PIXEL_LAYOUT_I420;
        picture.p.bpc = bpc;
    }
};

TEST(DirectPicturePool, SlotsGoBackOnlyWhenNobodyReadsThem) {
    qxRegisterPlanarPixelFormats();
    QXDirectPicturePool pool(false);
    FakePicture a(320, 320, 240, 10);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&a.picture, &pool), 0);
    PixelBufferRef consumer;
    bool repeated = true;
    ASSERT_TRUE(pool.handOut(a.picture.allocator_data, &consumer, &repeated));
    EXPECT_FALSE(repeated);
    EXPECT_EQ(consumer->pixelFormatType(), kPlanar16VideoRange);
    EXPECT_FALSE(consumer->ioSurface()->isLocked());
    QXDirectPicturePool::directPictureRelease(&a.picture, &pool);

    // Retained by a consumer, then drawn by a texture: a new slot each time.
    FakePicture b(320, 320, 240, 10);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&b.picture, &pool), 0);
    EXPECT_NE(b.picture.data[0], a.picture.data[0]);
    EXPECT_TRUE(consumer->ioSurface()->isLocked() == false);
    consumer->ioSurface()->incrementUseCount();
    const std::shared_ptr<IOSurface> drawn = consumer->ioSurface();
    consumer.reset();
    FakePicture c(320, 320, 240, 10);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&c.picture, &pool), 0);
    EXPECT_NE(c.picture.data[0], a.picture.data[0]);
    drawn->decrementUseCount();
    FakePicture e(320, 320, 240, 10);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&e.picture, &pool), 0);
    EXPECT_EQ(e.picture.data[0], a.picture.data[0]);
    EXPECT_TRUE(drawn->isLocked());  // dav1d writes into it again
    for (FakePicture* p : {&b, &c, &e}) QXDirectPicturePool::directPictureRelease(&p->picture, &pool);
    EXPECT_EQ(pool.stats().slotsCreated, 3u);
    EXPECT_EQ(pool.stats().slotsReused, 1u);

    // Layouts and depths the pool cannot wrap are refused.
    FakePicture twelve(320, 320, 240, 12);
    EXPECT_EQ(QXDirectPicturePool::directPictureAlloc(&twelve.picture, &pool), DAV1D_ERR(ENOMEM));
    FakePicture full(320, 320, 240, 8);
    full.picture.p.layout = DAV1D_PIXEL_LAYOUT_I444;
    EXPECT_EQ(QXDirectPicturePool::directPictureAlloc(&full.picture, &pool), DAV1D_ERR(ENOMEM));
}

TEST(DirectPicturePool, SizeChangeFreesFreeSlotsAtOnceAndHeldOnesOnRelease) {
    qxRegisterPlanarPixelFormats();
    QXDirectPicturePool pool(true);
    FakePicture held(320, 320, 240, 8);
    FakePicture done(320, 320, 240, 8);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&held.picture, &pool), 0);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&done.picture, &pool), 0);
    QXDirectPicturePool::directPictureRelease(&done.picture, &pool);
    FakePicture larger(640, 640, 480, 8);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&larger.picture, &pool), 0);
    QXDirectPoolCensus c = pool.census();
    EXPECT_EQ(c.slots, 2u);  // the held old one (stale) and the new one
    EXPECT_EQ(c.stale, 1u);
    PixelBufferRef out;
    bool repeated = false;
    ASSERT_TRUE(pool.handOut(held.picture.allocator_data, &out, &repeated));
    EXPECT_EQ(out->pixelFormatType(), kCVPixelFormatType_420YpCbCr8PlanarFullRange);
    EXPECT_EQ(out->width(), 320);
    QXDirectPicturePool::directPictureRelease(&held.picture, &pool);
    c = pool.census();
    EXPECT_EQ(c.slots, 1u);
    EXPECT_EQ(c.stale, 0u);
    EXPECT_EQ(out->width(), 320);  // the consumer's buffer lives on
    QXDirectPicturePool::directPictureRelease(&larger.picture, &pool);
}

// A consumer thread reads each handed-out picture and lets it go while the
// decoder side keeps allocating and writing pictures: a slot comes back only
// after the consumer's last read (ThreadSanitizer checks the order; every
// build checks that a picture never changes under its reader).
TEST(DirectPicturePool, ASlotIsReusedOnlyAfterItsLastReaderLetGo) {
    qxRegisterPlanarPixelFormats();
    QXDirectPicturePool pool(false);
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<PixelBufferRef, std::uint8_t>> queue;
    bool done = false;
    std::atomic<int> changed{0};
    std::thread consumer([&] {
        for (;;) {
            std::pair<PixelBufferRef, std::uint8_t> item;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return done || !queue.empty(); });
                if (queue.empty()) return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            const auto& surface = item.first->ioSurface();
            const auto* luma = static_cast<const std::uint8_t*>(surface->baseAddressOfPlane(0));
            for (int i = 0; i < 64; ++i)
                if (luma[i * 97] != item.second) ++changed;
        }
    });
    for (int n = 0; n < 400; ++n) {
        FakePicture picture(64, 64, 64, 8);
        ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&picture.picture, &pool), 0);
        const auto value = static_cast<std::uint8_t>(n);
        std::memset(picture.picture.data[0], value, 64 * 97);
        PixelBufferRef out;
        bool repeated = false;
        ASSERT_TRUE(pool.handOut(picture.picture.allocator_data, &out, &repeated));
        QXDirectPicturePool::directPictureRelease(&picture.picture, &pool);
        {
            std::lock_guard lock(mutex);
            queue.emplace_back(std::move(out), value);
        }
        cv.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_one();
    consumer.join();
    EXPECT_EQ(changed.load(), 0);
    EXPECT_GT(pool.stats().slotsReused, 0u);
    EXPECT_EQ(pool.census().retained, 0u);
}

// Pre-upscale pictures of super-resolution frames: heap blocks reused by
// exact size, never more than 3 kept.
TEST(DirectPicturePool, SuperResolutionScratchIsBounded) {
    QXDirectPicturePool pool(false);
    std::vector<std::unique_ptr<FakePicture>> live;
    for (int i = 0; i < 6; ++i) {
        live.push_back(std::make_unique<FakePicture>(200, 320, 240, 10));
        ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&live.back()->picture, &pool), 0);
        const auto* scratch = static_cast<const QXDirectAllocation*>(live.back()->picture.allocator_data);
        ASSERT_TRUE(scratch->scratch);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(live.back()->picture.data[0]) % 64, 0u);
        EXPECT_EQ(live.back()->picture.stride[0], 512);  // 256 samples of 2 bytes
        EXPECT_EQ(live.back()->picture.stride[1], 256);
    }
    for (auto& p : live) QXDirectPicturePool::directPictureRelease(&p->picture, &pool);
    EXPECT_EQ(pool.census().freeScratch, 3u);
    EXPECT_EQ(pool.census().slots, 0u);
    EXPECT_EQ(pool.stats().scratchCreated, 6u);
    for (int i = 0; i < 10; ++i) {
        FakePicture p(200, 320, 240, 10);
        ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&p.picture, &pool), 0);
        QXDirectPicturePool::directPictureRelease(&p.picture, &pool);
    }
    EXPECT_EQ(pool.stats().scratchCreated, 6u);
    EXPECT_EQ(pool.stats().scratchReused, 10u);
    // Another size: blocks of the old one go.
    FakePicture other(1024, 1280, 720, 8);
    ASSERT_EQ(QXDirectPicturePool::directPictureAlloc(&other.picture, &pool), 0);
    EXPECT_EQ(other.picture.stride[0], 1024 + 64);  // a stride of whole kilobytes gets 64 more
    QXDirectPicturePool::directPictureRelease(&other.picture, &pool);
    EXPECT_EQ(pool.census().freeScratch, 1u);
}

// ---- Dolby Vision profile 10 ----

// av1.ivf with one picture shown again: after the first temporal unit, one
// that only shows the picture in slot 0 once more (show_existing_frame).
Track withRepeatedPicture() {
    Track t = readFixture("av1.ivf");
    Packet repeat = makePacket({0x12, 0x00, 0x1A, 0x01, 0x88}, t.packets[0]->pts, t.packets[0]->dts);
    t.packets.insert(t.packets.begin() + 1, std::move(repeat));
    for (std::size_t i = 1; i < t.packets.size(); ++i) {
        t.packets[i]->pts = t.packets[i - 1]->pts + 1;
        t.packets[i]->dts = t.packets[i]->pts;
    }
    return t;
}

// A profile 10 stream: a T.35 metadata OBU before the shown frame of each
// temporal unit, and the configuration record in the parameters.
Track profile10(const dv::Bytes& t35) {
    Track t = withRepeatedPicture();
    p10test::addProfile10Record(t.params.get());
    const dv::Bytes obu = p10test::metadataObu(t35);
    for (auto& p : t.packets) p = p10test::withMetadata(p.get(), obu, p10test::Placement::kBeforeLastFrame);
    return t;
}

std::size_t repeatedBuffers(const std::vector<Picture>& pictures) {
    std::set<const PixelBuffer*> seen;
    std::size_t repeats = 0;
    for (const auto& p : pictures)
        if (!seen.insert(p.pb.get()).second) ++repeats;
    return repeats;
}

TEST(DirectAv1Dovi, EveryPictureCarriesItsOwnMetadata) {
    Track t = profile10(dv::t35(dv::body(dv::profile81())));
    QXFFmpegDecoder d;
    setUpDirect(d, t);
    EXPECT_FALSE(d.av1SkipArmed());  // every picture must reach the parser
    const auto pictures = decodeAll(d, packetsOf(t));
    EXPECT_TRUE(d.doviPictureMetadataActive());
    ASSERT_EQ(pictures.size(), referencePictures(t).size());
    // dav1d 1.0 hands a temporal unit's T.35 entry to a picture it decodes
    // there, not to an earlier hidden one that the unit only shows: those come
    // without a block, and so without anything stale.
    std::size_t blocks = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const Attachments& a = pictures[i].pb->attachments();
        EXPECT_TRUE(a.get(qx::kDoviPictureMetadataAttachmentKey).has_value());
        const AttachmentBytes block = attachmentBytes(a, qx::kDoviMetadataAttachmentKey);
        if (block) {
            EXPECT_EQ(block->size(), 3968u);
            ++blocks;
        }
        const dv::Bytes tu(t.packets[i]->data, t.packets[i]->data + t.packets[i]->size);
        const bool decodedHere = ((tu[p10test::lastFrameObu(tu)] >> 3) & 0x0F) == 6;
        if (decodedHere) {
            EXPECT_TRUE(block) << "picture " << i;
        }
    }
    EXPECT_GT(blocks, pictures.size() / 2);
    EXPECT_TRUE(attachmentBytes(pictures[1].pb->attachments(), qx::kDoviMetadataAttachmentKey));
    // The picture shown twice got its own buffer.
    EXPECT_EQ(repeatedBuffers(pictures), 0u);
}

TEST(DirectAv1Dovi, PicturesShownTwiceShareTheirBufferWithoutDolbyVision) {
    Track t = withRepeatedPicture();
    QXFFmpegDecoder d;
    setUpDirect(d, t);
    std::vector<Picture> pictures;
    for (const AVPacket* p : packetsOf(t)) {
        QXDecodedVideoOutput o = d.decodePacketOutput(p);
        if (o.pixelBuffer) pictures.push_back({o.pixelBuffer, o.ptsUs});
    }
    // Without metadata a picture shown again comes back as it is.
    EXPECT_EQ(repeatedBuffers(pictures), 1u);
}

TEST(DirectAv1Dovi, DamagedOrForeignMetadataLeavesThePictureWithoutABlock) {
    dv::Bytes foreign = dv::t35(dv::body(dv::profile81()));
    foreign[4] = 0x09;  // another provider-oriented code
    for (const dv::Bytes& t35 : {dv::t35(dv::body(dv::profile81(), true)), foreign}) {
        Track t = profile10(t35);
        QXFFmpegDecoder d;
        setUpDirect(d, t);
        const auto pictures = decodeAll(d, packetsOf(t));
        ASSERT_FALSE(pictures.empty());
        for (const auto& p : pictures) {
            EXPECT_TRUE(p.pb->attachments().get(qx::kDoviPictureMetadataAttachmentKey).has_value());
            EXPECT_FALSE(p.pb->attachments().get(qx::kDoviMetadataAttachmentKey).has_value());
        }
    }
}

// A size hint (thumbnails) scales profile 10 pictures through the converter,
// metadata still attached.
TEST(DirectAv1Dovi, ScaledOutputKeepsTheMetadata) {
    Track t = profile10(dv::t35(dv::body(dv::profile81())));
    QXFFmpegDecoder d;
    d.outputWidthHint = 160;
    d.outputHeightHint = 120;
    ASSERT_EQ(d.setupWithCodecParameters(t.params.get(), t.timeBase.num, t.timeBase.den), 0);
    EXPECT_TRUE(d.directAv1Active());
    EXPECT_FALSE(d.planarOutputActive());
    const auto pictures = decodeAll(d, packetsOf(t));
    ASSERT_FALSE(pictures.empty());
    std::size_t blocks = 0;
    for (const auto& p : pictures) {
        EXPECT_EQ(p.pb->width(), 160);
        EXPECT_EQ(p.pb->pixelFormatType(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
        EXPECT_TRUE(p.pb->attachments().get(qx::kDoviPictureMetadataAttachmentKey).has_value());
        if (const AttachmentBytes block = attachmentBytes(p.pb->attachments(), qx::kDoviMetadataAttachmentKey)) {
            EXPECT_EQ(block->size(), 3968u);
            ++blocks;
        }
    }
    EXPECT_GT(blocks, pictures.size() / 2);
}

}  // namespace
