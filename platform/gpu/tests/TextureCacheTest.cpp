/*
 * Uploads planes of known bytes through a texture cache, reads the textures back and compares them
 * row by row, and counts what the cache keeps idle. makePlane derives its bytes from the format,
 * size, padding and seed, so a test can rebuild the expected data after the source is wiped or
 * given away. The readback in expectTextureHolds also orders the tests: a pending upload holds its
 * texture, so they read back before they drop textures and count idle ones. Each test creates its
 * own cache, so no count carries over from another test.
 */
#include "GpuTestSupport.hpp"

#include "platform/GpuTextureCache.hpp"

#include <deque>
#include <set>
#include <vector>

namespace {

using namespace platform::gpu;

// plane.data points into bytes. Moving the pair keeps that pointer good, because a moved vector
// hands over its heap buffer; a copy's plane would still point at the bytes of the original.
struct PlaneData {
    PlaneUpload plane;
    std::vector<std::uint8_t> bytes;
};

// A plane with padded rows filled with a pattern unique to the plane.
PlaneData makePlane(PixelFormat format, int w, int h, std::size_t padding, int seed) {
    PlaneData d;
    // Row length without padding; the stride handed to the upload is this plus padding. An R8
    // plane 33 wide with 5 bytes of padding has rows of 38 bytes, 646 in all for 17 rows.
    const std::size_t row = bytesPerPixel(format) * static_cast<std::size_t>(w);
    d.bytes.resize((row + padding) * static_cast<std::size_t>(h));
    // The padding gets the pattern too, so an upload that mistook the stride would bring wrong
    // bytes into the texture. Seed 1 starts 71, 84, 97 and wraps at 256.
    for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(i * 13 + seed * 71);
    d.plane = PlaneUpload{d.bytes.data(), row + padding, w, h, format};
    return d;
}

// Reads the texture back tightly packed and compares row y at row * y with the source at
// bytesPerRow * y, which leaves the padding out. The source comes from d.bytes, not d.plane.data,
// so a PlaneData with a null data pointer works as the expected side. A failed ASSERT returns from
// this helper alone; the calling test goes on.
void expectTextureHolds(const Texture& texture, const PlaneData& d) {
    const std::size_t row = bytesPerPixel(d.plane.format) * static_cast<std::size_t>(d.plane.width);
    std::vector<std::uint8_t> back(row * static_cast<std::size_t>(d.plane.height));
    ASSERT_TRUE(texture.getBytes(back.data(), row, Region::make2D(0, 0, d.plane.width, d.plane.height)));
    for (int y = 0; y < d.plane.height; ++y) {
        ASSERT_EQ(0, std::memcmp(back.data() + row * y, d.bytes.data() + d.plane.bytesPerRow * y, row)) << "row " << y;
    }
}

// The plane layouts of the decoders' pictures: two-plane 8-bit and 16-bit
// 4:2:0, three-plane 16-bit 4:2:0, one-plane BGRA and half-float RGBA.
TEST(GpuTextureCache, PlanesUploadWithTheirStrides) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    ASSERT_TRUE(cache);
    // Chroma size is half the luma size rounded up: (33 + 1) / 2 = 17 and (17 + 1) / 2 = 9.
    const int w = 33, h = 17, cw = 17, ch = 9;
    const std::vector<std::vector<std::tuple<PixelFormat, int, int>>> layouts = {
        {{PixelFormat::R8Unorm, w, h}, {PixelFormat::RG8Unorm, cw, ch}},
        {{PixelFormat::R16Unorm, w, h}, {PixelFormat::RG16Unorm, cw, ch}},
        {{PixelFormat::R16Unorm, w, h}, {PixelFormat::R16Unorm, cw, ch}, {PixelFormat::R16Unorm, cw, ch}},
        {{PixelFormat::BGRA8Unorm, w, h}},
        {{PixelFormat::RGBA16Float, w, h}},
    };
    for (const auto& layout : layouts) {
        std::vector<PlaneData> data;
        std::vector<PlaneUpload> planes;
        int seed = 0;
        for (const auto& [format, pw, ph] : layout) {
            // The padding grows by plane, 5, 13, then 21 bytes, and is odd. A 16-bit plane 33 wide
            // thus gets rows of 66 + 5 = 71 bytes, a stride that is no whole number of texels.
            data.push_back(makePlane(format, pw, ph, static_cast<std::size_t>(seed * 8 + 5), seed));
            if (format == PixelFormat::RGBA16Float) {
                for (std::size_t i = 1; i < data.back().bytes.size(); i += 2) data.back().bytes[i] &= 0x7b;  // finite
            }
            ++seed;
        }
        for (const auto& d : data) planes.push_back(d.plane);
        platform::Error error;
        auto textures = cache->uploadPlanes(planes, &error);
        ASSERT_EQ(textures.size(), planes.size()) << error.localizedDescription;
        // The caller's memory is free again at once.
        for (auto& d : data) std::fill(d.bytes.begin(), d.bytes.end(), 0);
        // The sources are zeroed by now, so the expected planes are made anew. Index i stands in
        // for the seed used above, which gives the same padding and the same pattern.
        for (std::size_t i = 0; i < data.size(); ++i) {
            auto d = makePlane(std::get<0>(layout[i]), std::get<1>(layout[i]), std::get<2>(layout[i]), i * 8 + 5,
                               static_cast<int>(i));
            if (std::get<0>(layout[i]) == PixelFormat::RGBA16Float) {
                for (std::size_t k = 1; k < d.bytes.size(); k += 2) d.bytes[k] &= 0x7b;
            }
            EXPECT_EQ(textures[i]->pixelFormat(), std::get<0>(layout[i]));
            expectTextureHolds(*textures[i], d);
        }
    }
}

TEST(GpuTextureCache, TexturesAreRecycledUntilFlushed) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    auto a = makePlane(PixelFormat::R8Unorm, 8, 8, 0, 1);
    auto first = cache->uploadPlane(a.plane);
    ASSERT_TRUE(first);
    // The GL name is kept as a plain number because the texture object is let go before the
    // comparison with the second one.
    const unsigned name = first->glName();
    // The readback orders after the upload, which held the texture until issued.
    expectTextureHolds(*first, a);
    first.reset();
    EXPECT_EQ(cache->idleTextureCount(), 1u);
    // Same format and size, so the idle texture fits, but another seed: the first byte is now 142
    // instead of 71, and old contents left in the recycled texture would fail the readback.
    auto b = makePlane(PixelFormat::R8Unorm, 8, 8, 0, 2);
    auto second = cache->uploadPlane(b.plane);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->glName(), name);
    expectTextureHolds(*second, b);
    second.reset();
    cache->flush();
    EXPECT_EQ(cache->idleTextureCount(), 0u);
}

// In place: the device thread reads the caller's memory, which the keeper
// holds until the upload is issued and lets go right after, even when the
// textures went at once; rows with padding and odd widths.
TEST(GpuTextureCache, InPlaceUploadsReadTheCallersRowsAndLetTheMemoryGo) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    ASSERT_TRUE(cache);
    // The last number is the padding in bytes. In the first layout both strides come to 64: 33 +
    // 31 for the one-byte texels and 17 * 2 + 30 for the two-byte ones.
    const std::vector<std::vector<std::tuple<PixelFormat, int, int, std::size_t>>> layouts = {
        {{PixelFormat::R8Unorm, 33, 17, 31}, {PixelFormat::RG8Unorm, 17, 9, 30}},
        {{PixelFormat::R16Unorm, 33, 17, 62}, {PixelFormat::RG16Unorm, 17, 9, 4}},
        {{PixelFormat::R16Unorm, 31, 5, 2}, {PixelFormat::R16Unorm, 16, 3, 0}, {PixelFormat::R16Unorm, 16, 3, 6}},
        {{PixelFormat::BGRA8Unorm, 7, 3, 4}},
    };
    // With false the textures are dropped straight after the upload call. The comparison loop at
    // the end then has nothing to visit, and that round tests just the release of the memory.
    for (bool keepTextures : {true, false}) {
        for (const auto& layout : layouts) {
            auto data = std::make_shared<std::vector<PlaneData>>();
            std::vector<PlaneUpload> planes;
            int seed = 3;
            for (const auto& [format, w, h, padding] : layout) data->push_back(makePlane(format, w, h, padding, seed++));
            for (const auto& d : *data) planes.push_back(d.plane);
            // A weak reference sees the memory go without holding it. The shared pointer itself is
            // moved into the call below, so no strong reference stays behind in the test.
            std::weak_ptr<std::vector<PlaneData>> watch = data;
            platform::Error error;
            auto textures = cache->uploadPlanesInPlace(planes, std::move(data), &error);
            ASSERT_EQ(textures.size(), planes.size()) << error.localizedDescription;
            if (!keepTextures) textures.clear();
            // Anything ordered after the upload: a readback of another texture.
            auto probe = makePlane(PixelFormat::R8Unorm, 4, 4, 0, 9);
            auto probed = cache->uploadPlane(probe.plane);
            ASSERT_TRUE(probed);
            expectTextureHolds(*probed, probe);
            EXPECT_TRUE(watch.expired());
            // The source planes are gone, so the seeds run again from 3 in the same order to
            // rebuild what each texture should hold.
            seed = 3;
            for (std::size_t i = 0; i < textures.size(); ++i) {
                const auto& [format, w, h, padding] = layout[i];
                expectTextureHolds(*textures[i], makePlane(format, w, h, padding, seed++));
            }
        }
    }
}

// A three-plane picture's chroma as one texture: two one-component planes
// (each with its own padding) woven into texels of two components, through
// the staging copy and in place; widths around the 16- and 8-sample blocks
// the weaving works in.
TEST(GpuTextureCache, TwoPlanesInterleaveIntoOneTexture) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    ASSERT_TRUE(cache);
    for (const auto& [format, one] : {std::pair{PixelFormat::RG8Unorm, PixelFormat::R8Unorm},
                                      std::pair{PixelFormat::RG16Unorm, PixelFormat::R16Unorm}}) {
        // Sizes just below, at and above 8 and 16, a single sample, and 37, which is two sixteens
        // with five left over.
        for (const int w : {1, 7, 8, 15, 16, 17, 37}) {
            for (const bool inPlace : {false, true}) {
                const int h = 5;
                const std::size_t half = bytesPerPixel(one);
                // The two sources get different strides, so mixing them up would show: at width 7
                // with 8-bit samples the rows are 10 and 8 bytes long.
                PlaneData cb = makePlane(one, w, h, 3 * half, 1);
                PlaneData cr = makePlane(one, w, h, 1 * half, 2);
                PlaneData want;
                want.plane = PlaneUpload{nullptr, 2 * half * static_cast<std::size_t>(w), w, h, format};
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        // Builds the expected texels one at a time, the cb sample first and the cr
                        // sample second. With 8-bit samples the first texel is 71, 142, from seeds
                        // 1 and 2.
                        const std::uint8_t* a = cb.bytes.data() + cb.plane.bytesPerRow * y + half * x;
                        const std::uint8_t* b = cr.bytes.data() + cr.plane.bytesPerRow * y + half * x;
                        want.bytes.insert(want.bytes.end(), a, a + half);
                        want.bytes.insert(want.bytes.end(), b, b + half);
                    }
                }
                // Takes over cb's pointer, stride and size, then names the two-component format of
                // the result. The strides still describe the one-component sources, not the woven
                // row.
                PlaneUpload chroma = cb.plane;
                chroma.format = format;
                chroma.secondData = cr.plane.data;
                chroma.secondBytesPerRow = cr.plane.bytesPerRow;
                platform::Error error;
                // The keeper is a dummy here: cb and cr live until the end of the loop body, past
                // the readback that waits for the upload.
                auto textures = inPlace ? cache->uploadPlanesInPlace({chroma}, std::make_shared<int>(0), &error)
                                        : cache->uploadPlanes({chroma}, &error);
                ASSERT_EQ(textures.size(), 1u) << error.localizedDescription;
                EXPECT_EQ(textures[0]->pixelFormat(), format);
                EXPECT_EQ(textures[0]->width(), w);
                SCOPED_TRACE(std::string(pixelFormatName(format)) + " width " + std::to_string(w) +
                             (inPlace ? " in place" : " staged"));
                expectTextureHolds(*textures[0], want);
            }
        }
    }
}

// Steady playback: as many pictures in flight as ever before allocate
// nothing; a burst beyond the cap leaves no more than the cap behind. (A
// readback waits for the pending uploads, which hold their textures.)
TEST(GpuTextureCache, KeepsWhatWasInFlightUpToTheCap) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    auto a = makePlane(PixelFormat::R8Unorm, 8, 8, 0, 1);
    const std::size_t inFlight = 9;
    std::set<unsigned> names;
    std::deque<std::shared_ptr<Texture>> live;
    for (std::size_t i = 0; i < inFlight; ++i) live.push_back(cache->uploadPlane(a.plane));
    expectTextureHolds(*live.back(), a);
    for (const auto& t : live) names.insert(t->glName());
    // Nine distinct names show that no texture was shared between pictures alive at the same time.
    ASSERT_EQ(names.size(), inFlight);
    // A frame in, the oldest out, many times over.
    for (int frame = 0; frame < 40; ++frame) {
        // The oldest goes before the new upload, so one of the nine textures is free for it.
        // Uploading first would need a tenth.
        live.pop_front();
        live.push_back(cache->uploadPlane(a.plane));
        ASSERT_TRUE(live.back());
        EXPECT_TRUE(names.count(live.back()->glName())) << "frame " << frame << " made a new texture";
        expectTextureHolds(*live.back(), a);
    }
    live.clear();
    EXPECT_EQ(cache->idleTextureCount(), inFlight);

    // These are all alive together, seven more than the cap, so clearing them offers the cache
    // more than it may keep.
    for (std::size_t i = 0; i < TextureCache::kMaxTexturesPerKind + 7; ++i) live.push_back(cache->uploadPlane(a.plane));
    expectTextureHolds(*live.back(), a);
    live.clear();
    EXPECT_EQ(cache->idleTextureCount(), TextureCache::kMaxTexturesPerKind);
    cache->flush();
    EXPECT_EQ(cache->idleTextureCount(), 0u);
}

TEST(GpuTextureCache, InvalidPlanesUploadNothing) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cache = TextureCache::create(dev);
    auto good = makePlane(PixelFormat::RG8Unorm, 4, 4, 0, 0);
    auto tooShortRows = good.plane;
    // Four RG8 texels need 8 bytes a row, so 7 is one short.
    tooShortRows.bytesPerRow = 7;
    auto noData = good.plane;
    noData.data = nullptr;
    auto noFormat = good.plane;
    noFormat.format = PixelFormat::Invalid;
    auto huge = good.plane;
    huge.width = kMaxTextureDimension + 1;
    // Interleaving takes two sources of a two-component format, each with
    // rows of at least half a texel row.
    auto half = makePlane(PixelFormat::R8Unorm, 4, 4, 0, 1);
    auto interleavedR8 = half.plane;
    interleavedR8.secondData = half.plane.data;
    interleavedR8.secondBytesPerRow = half.plane.bytesPerRow;
    // Starts from the interleaved plane and corrects its format, so the second stride is what
    // remains wrong: 3 bytes where four one-byte samples need 4.
    auto shortSecondRows = interleavedR8;
    shortSecondRows.format = PixelFormat::RG8Unorm;
    shortSecondRows.secondBytesPerRow = 3;
    // The lists also cover no planes at all, a good plane followed by a bad one, which must fail
    // as a whole, and four good planes, one more than the largest layout uploaded above.
    for (const auto& planes : std::vector<std::vector<PlaneUpload>>{
             {}, {good.plane, tooShortRows}, {noData}, {noFormat}, {huge}, {interleavedR8}, {shortSecondRows},
             {good.plane, good.plane, good.plane, good.plane}}) {
        platform::Error error;
        EXPECT_TRUE(cache->uploadPlanes(planes, &error).empty());
        EXPECT_EQ(error.code, static_cast<std::int64_t>(GpuErrorCode::InvalidArgument));
    }
    // A texture taken for the good plane of the mixed list and then given back would be counted
    // here.
    EXPECT_EQ(cache->idleTextureCount(), 0u);
}

}  // namespace
