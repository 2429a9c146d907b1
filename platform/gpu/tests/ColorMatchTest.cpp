// The layer's colour matching, checked on read-back pixels against lcms2's
// own transform of the same colours: every colour space the renderer tags its
// layer with on the default sRGB display, a display profile file named by the
// setting, extended-range layers with their headroom, the cases shown as
// drawn, a damaged profile, and the profile an X server publishes.
#include "GpuTestSupport.hpp"

#include "platform/Attachments.hpp"
#include "platform/GpuDisplayColorProfile.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/UserDefaults.hpp"

#include <lcms2.h>
#include <xcb/xcb.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace platform::gpu;

// µs; only a failure waits this long. A sanitizer's build on a busy machine
// can take several seconds to compile a pass's program on llvmpipe.
constexpr std::int64_t kGenerousWait = 60'000'000;

// ---- the colour spaces, written down here independently of the layer ----

struct Space {
    const char* primariesTag;
    cmsCIExyYTRIPLE primaries;
    cmsCIExyY white;
};
constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};
const Space kSpaces[] = {
    {platform::kCVImageBufferColorPrimaries_ITU_R_709_2, {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}}, kD65},
    {platform::kCVImageBufferColorPrimaries_ITU_R_2020, {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}}, kD65},
    {platform::kCVImageBufferColorPrimaries_SMPTE_C, {{0.630, 0.340, 1}, {0.310, 0.595, 1}, {0.155, 0.070, 1}}, kD65},
    {platform::kCVImageBufferColorPrimaries_EBU_3213, {{0.64, 0.33, 1}, {0.29, 0.60, 1}, {0.15, 0.06, 1}}, kD65},
    {platform::kCVImageBufferColorPrimaries_P3_D65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, kD65},
    {platform::kCVImageBufferColorPrimaries_DCI_P3, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}},
     {0.314, 0.351, 1.0}},
};

struct Transfer {
    const char* tag;
    double gamma;  // 0: sRGB; 1: linear; else gamma with the 1/16 toe
};
// The transfers of the renderer's SDR tags (PQ and HLG content is tone-mapped
// by the renderer and tagged sRGB).
const Transfer kTransfers[] = {
    {platform::kCVImageBufferTransferFunction_ITU_R_709_2, 1.9609375},
    {platform::kCVImageBufferTransferFunction_Linear, 1.0},
    {platform::kCVImageBufferTransferFunction_sRGB, 0.0},
    {platform::kCVImageBufferTransferFunction_UseGamma, 2.2},
    {platform::kCVImageBufferTransferFunction_UseGamma, 2.8},
    {platform::kCVImageBufferTransferFunction_SMPTE_ST_428_1, 2.6},
};

// The name the renderer gives its layer for a video colour space.
std::string videoName(const Space& s, const Transfer& t) {
    std::string name = std::string("video:primaries=") + s.primariesTag + ";transfer=" + t.tag;
    if (t.gamma == 2.2) name += ";gamma=2.2";
    if (t.gamma == 2.8) name += ";gamma=2.8";
    return name + ";matrix=" + platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
}

cmsToneCurve* curveFor(double gamma) {
    if (gamma == 0.0) {
        const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        return cmsBuildParametricToneCurve(nullptr, 4, p);
    }
    if (gamma == 1.0) return cmsBuildGamma(nullptr, 1.0);
    const cmsFloat64Number p[5] = {gamma, 1, 0, 1.0 / 16, std::pow(16.0, -1.0 / (gamma - 1))};
    return cmsBuildParametricToneCurve(nullptr, 4, p);
}

cmsHPROFILE profileFor(const cmsCIExyYTRIPLE& primaries, const cmsCIExyY& white, double gamma) {
    cmsToneCurve* curve = curveFor(gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return p;
}

std::vector<std::uint8_t> iccBytes(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    return bytes;
}

// Colours of the test picture: a cube of levels, dark and bright steps and
// saturated corners included.
std::vector<std::array<std::uint8_t, 3>> testColours() {
    static const std::uint8_t levels[] = {0, 12, 40, 96, 150, 210, 255};
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (auto r : levels)
        for (auto g : levels)
            for (auto b : levels) colours.push_back({r, g, b});
    return colours;
}

// lcms2's transform of the colours, unoptimised.
std::vector<std::array<std::uint8_t, 3>> lcmsTransform(cmsHPROFILE from, cmsHPROFILE to,
                                                       const std::vector<std::array<std::uint8_t, 3>>& colours) {
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    EXPECT_TRUE(t);
    std::vector<std::array<std::uint8_t, 3>> out(colours.size());
    if (t) cmsDoTransform(t, colours.data(), out.data(), static_cast<cmsUInt32Number>(colours.size()));
    cmsDeleteTransform(t);
    return out;
}

class ColorMatch : public ::testing::Test {
protected:
    void SetUp() override {
        dev = gputest::device();
        ASSERT_TRUE(dev);
        layer.setDevice(dev);
        layer.setPresenter(headless.presenter());
    }

    // Presents the colours (one pixel each, row by row) from a BGRA8 layer
    // tagged with the name and returns the read-back RGBA8 image.
    std::shared_ptr<const PresentedImage> show(const std::string& colorSpace,
                                               const std::vector<std::array<std::uint8_t, 3>>& colours) {
        const int w = 49, h = static_cast<int>((colours.size() + 48) / 49);
        layer.setPixelFormat(PixelFormat::BGRA8Unorm);
        layer.setDrawableSize({w, h});
        layer.setColorSpace(colorSpace);
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w * h) * 4, 255);
        for (std::size_t i = 0; i < colours.size(); ++i) {
            bgra[i * 4 + 0] = colours[i][2];
            bgra[i * 4 + 1] = colours[i][1];
            bgra[i * 4 + 2] = colours[i][0];
        }
        return present(bgra, static_cast<std::size_t>(w) * 4);
    }

    std::shared_ptr<const PresentedImage> present(const std::vector<std::uint8_t>& bytes, std::size_t bytesPerRow) {
        auto drawable = layer.nextDrawableWithTimeout(kGenerousWait);
        EXPECT_TRUE(drawable);
        if (!drawable) return nullptr;
        const Size size = layer.drawableSize();
        EXPECT_TRUE(drawable->texture()->replaceRegion(Region::make2D(0, 0, size.width, size.height), bytes.data(),
                                                       bytesPerRow));
        const auto before = headless.count();
        drawable->present();
        drawable.reset();
        EXPECT_TRUE(headless.waitForCount(before + 1, kGenerousWait));
        return headless.lastImage();
    }

    // Largest per-channel difference between the image's first pixels and want.
    static int worstDifference(const PresentedImage& image, const std::vector<std::array<std::uint8_t, 3>>& want,
                               std::string* where) {
        int worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(image.pixels[i * 4 + static_cast<std::size_t>(c)] - want[i][static_cast<std::size_t>(c)]);
                if (d > worst) {
                    worst = d;
                    *where = "pixel " + std::to_string(i) + " channel " + std::to_string(c);
                }
            }
        return worst;
    }

    std::shared_ptr<Device> dev;
    Layer layer;
    HeadlessPresenter headless;
};

// Every SDR colour space the renderer tags its layer with, on the default
// sRGB display, against lcms2 from the same space to sRGB.
TEST_F(ColorMatch, EveryTaggedSpaceOnAnSRGBDisplayMatchesLcms) {
    ASSERT_TRUE(layer.displayColorProfile() && layer.displayColorProfile()->isSRGB());
    const auto colours = testColours();
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    for (const Space& space : kSpaces)
        for (const Transfer& transfer : kTransfers) {
            const std::string name = videoName(space, transfer);
            cmsHPROFILE from = profileFor(space.primaries, space.white, transfer.gamma);
            const auto want = lcmsTransform(from, srgb, colours);
            cmsCloseProfile(from);
            const auto image = show(name, colours);
            ASSERT_TRUE(image) << name;
            // BT.709 primaries with the sRGB curve is sRGB itself: nothing to do.
            const bool isSRGB = space.primariesTag == kSpaces[0].primariesTag && transfer.gamma == 0.0;
            EXPECT_EQ(image->displayColorSpace, isSRGB ? "" : "sRGB") << name;
            EXPECT_EQ(image->colorSpace, name);
            std::string where;
            EXPECT_LE(worstDifference(*image, want, &where), 2) << name << " at " << where;
        }
    cmsCloseProfile(srgb);
}

// What needs no matching is shown as drawn: an sRGB layer on an sRGB display,
// an untagged layer, a tag we do not match, an unmanaged display.
TEST_F(ColorMatch, ShownAsDrawnWhenThereIsNothingToMatch) {
    const auto colours = testColours();
    struct Case {
        const char* what;
        std::string colorSpace;
        bool managed;
    };
    const Case cases[] = {
        {"sRGB on sRGB", "sRGB", true},
        {"untagged", "", true},
        {"PQ tag", std::string("video:primaries=ITU_R_2020;transfer=") +
                       platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ + ";matrix=ITU_R_709_2",
         true},
        {"unknown name", "someone else's space", true},
        {"unmanaged display", videoName(kSpaces[1], kTransfers[0]), false},
    };
    for (const Case& c : cases) {
        layer.setDisplayColorProfile(c.managed ? DisplayColorProfile::sRGB() : nullptr);
        const auto image = show(c.colorSpace, colours);
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->displayColorSpace, "") << c.what;
        std::string where;
        EXPECT_EQ(worstDifference(*image, colours, &where), 0) << c.what << " at " << where;
    }
}

// A display profile file named by the setting changes the output as lcms2
// predicts; the same layer on the sRGB display differs.
TEST_F(ColorMatch, DisplayProfileFileFromTheSetting) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlo-colour-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // A wide-gamut screen with a plain 2.2 gamma.
    cmsToneCurve* g22 = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {g22, g22, g22};
    const cmsCIExyYTRIPLE wide{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsHPROFILE display = cmsCreateRGBProfile(&kD65, &wide, curves);
    cmsFreeToneCurve(g22);
    const auto bytes = iccBytes(display);
    const auto path = dir / "wide.icc";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    platform::UserDefaults defaults(dir / "defaults.json");
    ASSERT_TRUE(defaults.set(kDisplayIccProfilePathKey, platform::DefaultsValue(path.string())));

    auto profile = DisplayColorProfile::forScreen(0, defaults);
    ASSERT_TRUE(profile);
    EXPECT_FALSE(profile->isSRGB());
    EXPECT_EQ(profile->iccData(), bytes);

    const auto colours = testColours();
    for (const Transfer& transfer : {kTransfers[0], kTransfers[2]}) {
        const std::string name = videoName(kSpaces[0], transfer);
        cmsHPROFILE from = profileFor(kSpaces[0].primaries, kSpaces[0].white, transfer.gamma);
        const auto want = lcmsTransform(from, display, colours);
        cmsCloseProfile(from);

        layer.setDisplayColorProfile(profile);
        auto image = show(name, colours);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->displayColorSpace, profile->name());
        std::string where;
        EXPECT_LE(worstDifference(*image, want, &where), 2) << name << " at " << where;

        layer.setDisplayColorProfile(DisplayColorProfile::sRGB());
        image = show(name, colours);
        ASSERT_TRUE(image);
        EXPECT_GT(worstDifference(*image, want, &where), 10) << name << ": the display profile made no difference";
    }
    cmsCloseProfile(display);
    std::filesystem::remove_all(dir);
}

// A damaged profile falls back to sRGB, with one log line however often the
// screen is asked for.
TEST_F(ColorMatch, DamagedProfileFallsBackToSRGBWithOneLogLine) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlo-colour-bad-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    cmsHPROFILE good = cmsCreate_sRGBProfile();
    auto bytes = iccBytes(good);
    cmsCloseProfile(good);
    // The tag table points past a truncated end.
    bytes.resize(bytes.size() / 2);
    const auto path = dir / "damaged.icc";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    platform::UserDefaults defaults(dir / "defaults.json");
    ASSERT_TRUE(defaults.set(kDisplayIccProfilePathKey, platform::DefaultsValue(path.string())));

    platform::Error error;
    EXPECT_FALSE(DisplayColorProfile::fromFile(path, &error));
    EXPECT_FALSE(error.localizedDescription.empty());
    EXPECT_FALSE(DisplayColorProfile::fromIccData({'n', 'o', 't', ' ', 'i', 'c', 'c'}, "junk", &error));

    ::testing::internal::CaptureStderr();
    auto first = DisplayColorProfile::forScreen(0, defaults);
    auto second = DisplayColorProfile::forScreen(0, defaults);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->isSRGB());
    EXPECT_TRUE(second->isSRGB());
    std::size_t lines = 0;
    for (std::size_t at = log.find("[ColorMatch]"); at != std::string::npos; at = log.find("[ColorMatch]", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find(path.string()), std::string::npos) << log;

    // A missing file is no profile either.
    EXPECT_FALSE(DisplayColorProfile::fromFile(dir / "missing.icc", &error));
    std::filesystem::remove_all(dir);
}

// Extended Display P3 on an sRGB display: values above 1.0 stay above 1.0 up
// to the screen's current headroom, colours outside sRGB clip at 0, and the
// rest follows lcms2's floating-point transform.
TEST_F(ColorMatch, ExtendedRangeKeepsHeadroomAndClipsAboveIt) {
    constexpr double kHeadroom = 4.0;
    layer.setPixelFormat(PixelFormat::RGBA16Float);
    layer.setWantsExtendedDynamicRangeContent(true);
    layer.setEdrHeadroom(kHeadroom, 8.0);
    layer.setColorSpace("extendedDisplayP3");
    auto oetf = [](double l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055; };
    const std::vector<std::array<float, 3>> colours = {
        {0.5f, 0.5f, 0.5f},
        {1.0f, 1.0f, 1.0f},
        {static_cast<float>(oetf(2.0)), static_cast<float>(oetf(2.0)), static_cast<float>(oetf(2.0))},
        {static_cast<float>(oetf(6.0)), static_cast<float>(oetf(6.0)), static_cast<float>(oetf(6.0))},  // above headroom
        {1.0f, 0.0f, 0.0f},    // P3 red: outside sRGB
        {0.3f, 0.6f, 0.2f},
        {1.4f, 1.2f, 0.9f},
        {0.0f, 0.0f, 0.0f},
    };
    const int w = static_cast<int>(colours.size());
    layer.setDrawableSize({w, 1});
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * 8);
    for (int i = 0; i < w; ++i)
        for (int c = 0; c < 4; ++c) {
            const std::uint16_t h = gputest::floatToHalf(c < 3 ? colours[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] : 1.0f);
            std::memcpy(&bytes[static_cast<std::size_t>(i) * 8 + static_cast<std::size_t>(c) * 2], &h, 2);
        }
    const auto image = present(bytes, bytes.size());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->displayColorSpace, "sRGB");
    ASSERT_EQ(image->pixelFormat, PixelFormat::RGBA16Float);

    // lcms2's own unbounded transform, clipped to [0, what the screen shows].
    const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsHPROFILE from = profileFor(p3, kD65, 0.0);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_FLT, srgb, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_TRUE(t);
    const float top = static_cast<float>(oetf(kHeadroom));
    const auto* half = reinterpret_cast<const std::uint16_t*>(image->pixels.data());
    for (int i = 0; i < w; ++i) {
        float want[3];
        cmsDoTransform(t, colours[static_cast<std::size_t>(i)].data(), want, 1);
        for (int c = 0; c < 3; ++c) {
            const float expected = std::clamp(want[c], 0.0f, top);
            const float got = gputest::halfToFloat(half[i * 4 + c]);
            EXPECT_NEAR(got, expected, 0.01f + 0.004f * expected) << "colour " << i << " channel " << c;
        }
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(from);
    cmsCloseProfile(srgb);
    // The grey at twice white stays above 1; the one above the headroom stops there.
    EXPECT_GT(gputest::halfToFloat(half[2 * 4]), 1.3f);
    EXPECT_NEAR(gputest::halfToFloat(half[3 * 4]), top, 0.01f);
}

// The profile an X server publishes on its root window is what the screen
// uses; a screen without one is sRGB. Needs Xvfb.
TEST(DisplayColorProfileX11, ReadsTheRootWindowProperty) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        // No reset: the root window keeps its properties when our client goes.
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    const std::string display = ":" + number;
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    setenv("DISPLAY", display.c_str(), 1);

    EXPECT_TRUE(DisplayColorProfile::x11ScreenProfileData(0).empty());
    EXPECT_TRUE(DisplayColorProfile::forScreen(0, platform::UserDefaults(std::filesystem::temp_directory_path() /
                                                                          "brimlo-colour-none.json"))->isSRGB());

    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {g, g, g};
    const cmsCIExyYTRIPLE wide{{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
    cmsHPROFILE published = cmsCreateRGBProfile(&kD65, &wide, curves);
    cmsFreeToneCurve(g);
    const auto bytes = iccBytes(published);
    cmsCloseProfile(published);
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    for (const char* atomName : {"_ICC_PROFILE", "_ICC_PROFILE_1"}) {
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(atomName)), atomName), nullptr);
        ASSERT_TRUE(atom);
        // The second screen's profile is damaged.
        const std::size_t length = std::string(atomName) == "_ICC_PROFILE" ? bytes.size() : 100;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_CARDINAL, 8,
                            static_cast<std::uint32_t>(length), bytes.data());
        free(atom);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: the server has them
    xcb_disconnect(c);

    EXPECT_EQ(DisplayColorProfile::x11ScreenProfileData(0), bytes);
    platform::UserDefaults none(std::filesystem::temp_directory_path() / "brimlo-colour-none.json");
    auto first = DisplayColorProfile::forScreen(0, none);
    EXPECT_FALSE(first->isSRGB());
    EXPECT_EQ(first->iccData(), bytes);
    EXPECT_TRUE(DisplayColorProfile::forScreen(1, none)->isSRGB());

    if (old) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace
