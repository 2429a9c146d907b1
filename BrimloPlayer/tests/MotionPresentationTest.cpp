/*
 * Checks the texts and flags shown for motion smoothing and XDR, and the functions that build them
 * from a PlayerCoreReadings. The first tests fill a MotionPresentation by hand; the later ones
 * start from videoCore() and change single readings in a copy. Many expected texts are lookup
 * keys, because a key stands for itself while no table is installed. Tests that need real wording
 * install a ScopedTextLookup, which has to stay in scope during the calls it serves.
 */
#include "doubles/ScopedTextLookup.hpp"
#include "player/MotionPresentation.hpp"
#include "player/PresentationFromCore.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using VS = MotionPresentation::VisualState;

// Media that can be smoothed, with rates, status and visual state left at their defaults, so that
// a test sets just the fields it is about.
MotionPresentation withMedia() {
    MotionPresentation m;
    m.hasMedia = true;
    m.isAvailable = true;
    return m;
}

// A playing SDR video with smoothing and XDR on. The two frame rates differ (47.952 is twice
// 23.976), so a mix-up of output and source shows in the checks. Tests copy the result before
// changing a reading.
PlayerCoreReadings videoCore() {
    PlayerCoreReadings core;
    core.position = 12;
    core.duration = 60;
    core.playbackRate = 1.25;
    core.volume = 3.5f;
    core.isMuted = true;
    core.hdrDescription = "SDR";
    core.hdrDetailDescription = "BT.709 8-bit";
    core.displayEDRCapable = true;
    core.displayEDRHeadroom = 4;
    core.xdrEnabled = true;
    core.frameInterpolationMode = 1;
    core.frameInterpolationAvailable = true;
    core.frameInterpolationActive = true;
    core.frameInterpolationCoverage = 0.7;
    core.frameInterpolationStatus = "busy";
    core.frameInterpolationUnavailableDescription = "";
    core.presentedFrameRate = 47.952;
    core.videoFps = 23.976;
    return core;
}

}  // namespace

TEST(MotionPresentation, SourceFPSText) {
    struct Row {
        double fps;
        std::optional<std::string> text;
    };
    // The text has at most three decimals and no trailing zeros: 25.0004 rounds to 25.000 and
    // shows as "25", while 0.5 keeps its digit. Zero, negative and NaN rates count as unknown and
    // give no text at all, not an empty one.
    const Row rows[] = {{23.976, "23.976"}, {30, "30"}, {29.97, "29.97"}, {25.0004, "25"},
                        {0.5, "0.5"},       {0, std::nullopt}, {-24, std::nullopt}, {NAN, std::nullopt}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fps);
        auto m = withMedia();
        m.sourceFPS = r.fps;
        EXPECT_EQ(m.sourceFPSText(), r.text);
    }
    // A valid rate is not enough: without media the same call gives no text.
    auto noMedia = withMedia();
    noMedia.hasMedia = false;
    noMedia.sourceFPS = 24;
    EXPECT_EQ(noMedia.sourceFPSText(), std::nullopt);
}

TEST(MotionPresentation, RateLabelLength) {
    struct Row {
        bool hasMedia, available, bypassed;
        double output, source;
        std::size_t length;
    };
    // The length is that of the longest whole-number rate the label may have to show, so it can
    // exceed the current one: a source of 60 may double to "120", three characters. With output
    // 144 and source 24 the doubled rate is just "48", so "144" decides.
    const Row rows[] = {
        {false, true, false, 60, 30, 0},     // no media
        {true, false, false, 0, 0, 0},       // no rate at all
        {true, false, false, 59.94, 0, 2},   // "60"
        {true, false, false, 0, 23.976, 2},  // falls back to the source rate: "24"
        {true, true, false, 60, 60, 3},      // doubling may reach "120"
        {true, true, true, 60, 60, 2},       // bypassed content never doubles
        {true, true, false, 144, 24, 3},     // the output rate is already longer
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.output << " " << r.source);
        MotionPresentation m;
        m.hasMedia = r.hasMedia;
        m.isAvailable = r.available;
        m.contentBypassed = r.bypassed;
        m.outputFPS = r.output;
        m.sourceFPS = r.source;
        EXPECT_EQ(m.rateLabelLength(), r.length);
    }
}

TEST(MotionPresentation, StatusTooltipAndAccessibility) {
    struct Row {
        const char* name;
        bool hasMedia, available, bypassed, on, active;
        double coverage;
        const char* reason;
        const char* tooltip;
        const char* a11y;
    };
    // The rows fix the precedence. Missing media wins over on and active, and so does missing
    // availability; bypassed content comes before plain off. Only then does activity count, split
    // by coverage at 0.9 inclusive. An engine reason replaces the tooltip alone: the accessibility
    // value stays "unavailable".
    const Row rows[] = {
        {"no media", false, true, false, true, true, 1, "", "chrome.memc.tooltip.noMedia", "chrome.a11y.unavailable"},
        {"unavailable", true, false, false, true, true, 1, "", "chrome.memc.tooltip.unavailable",
         "chrome.a11y.unavailable"},
        {"bypassed without reason", true, true, true, false, false, 0, "", "chrome.memc.tooltip.unknown",
         "chrome.a11y.unavailable"},
        {"bypassed with the engine's reason", true, true, true, false, false, 0, "Too fast for interpolation",
         "Too fast for interpolation", "chrome.a11y.unavailable"},
        {"active, coverage 0.9 is full", true, true, false, true, true, 0.9, "", "chrome.memc.tooltip.active",
         "chrome.a11y.on"},
        {"active, coverage 0.89 is partial", true, true, false, true, true, 0.89, "", "chrome.memc.tooltip.partial",
         "chrome.memc.a11y.partial"},
        {"on, preparing", true, true, false, true, false, 0, "", "chrome.memc.tooltip.on",
         "chrome.memc.a11y.preparing"},
        {"off", true, true, false, false, false, 0, "", "chrome.memc.tooltip.off", "chrome.memc.a11y.notEnabled"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MotionPresentation m;
        m.hasMedia = r.hasMedia;
        m.isAvailable = r.available;
        m.contentBypassed = r.bypassed;
        m.visualState = r.on ? VS::on : VS::off;
        m.isActive = r.active;
        m.coverage = r.coverage;
        m.unavailabilityDescription = r.reason;
        EXPECT_EQ(m.statusTooltip(), r.tooltip);
        EXPECT_EQ(m.tooltip(), r.tooltip);  // no source rate: the status alone
        EXPECT_EQ(m.accessibilityValue(), r.a11y);
    }
}

// Smoothing the computer could not keep up with is turned off for the
// person: the chip says so, not merely "off", until they turn it on again.
TEST(MotionPresentation, TurnedOffBecauseTheComputerCouldNotKeepUp) {
    ScopedTextLookup table({{"memc.status.budget.cannotKeepUp", "Turned off: could not keep up"},
                            {"memc.status.off", "Smoothing off"},
                            {"chrome.memc.tooltip.off", "Off"}});
    auto m = withMedia();
    // The status holds the looked-up wording, not a key. It equals the table's entry for
    // memc.status.budget.cannotKeepUp, and that is the one off status here that replaces the plain
    // "Off".
    m.status = "Turned off: could not keep up";
    EXPECT_EQ(m.statusTooltip(), "Turned off: could not keep up");
    m.status = "Smoothing off";
    EXPECT_EQ(m.statusTooltip(), "Off");
    // Asked for again: the status that follows is the engine's new one.
    m.status = "Turned off: could not keep up";
    m.requested = true;
    m.visualState = VS::on;
    // The status text has not changed, only the request and the visual state, so this shows that a
    // leftover status no longer reaches the tooltip once smoothing is on. The exact new text is
    // left open.
    EXPECT_NE(m.statusTooltip(), "Turned off: could not keep up");
}

TEST(MotionPresentation, TooltipNamesTheSourceRateThroughTheTable) {
    ScopedTextLookup table({{"chrome.memc.tooltip.withSourceFPS", "%@ (source %@ fps)"},
                            {"chrome.memc.tooltip.on", "Motion smoothing on"}});
    // The format takes the status tooltip as its first argument and the source rate text as its
    // second.
    auto m = withMedia();
    m.visualState = VS::on;
    m.sourceFPS = 29.97;
    EXPECT_EQ(m.tooltip(), "Motion smoothing on (source 29.97 fps)");

    // An engine reason with a percent sign is inserted as text, never interpreted.
    m.contentBypassed = true;
    m.unavailabilityDescription = "%@ 100% %s";
    // Filling one argument and then scanning the result again would put 29.97 into the reason's
    // own %@, so both have to be filled in a single pass.
    EXPECT_EQ(m.tooltip(), "%@ 100% %s (source 29.97 fps)");
}

TEST(MotionPresentation, NoMediaFollowsTheInstalledTable) {
    // The status is looked up at the time of the call. A text kept from the first call would fail
    // inside the scope, and one kept from the second would fail after it.
    EXPECT_EQ(MotionPresentation::noMedia().status, "chrome.memc.status.noMedia");
    {
        ScopedTextLookup table({{"chrome.memc.status.noMedia", "No video"}});
        EXPECT_EQ(MotionPresentation::noMedia().status, "No video");
    }
    EXPECT_EQ(MotionPresentation::noMedia().status, "chrome.memc.status.noMedia");
}

TEST(PresentationFromCore, MotionWithAndWithoutVideo) {
    const auto core = videoCore();
    // The first flag says whether there is media. With it false, further down, even a full set of
    // core readings gives the no-media result.
    const PlayerWindowPresentationFacts session{true, false, false};

    const auto m = makeMotionPresentation(session, &core);
    EXPECT_EQ(m.visualState, VS::on);
    EXPECT_TRUE(m.hasMedia && m.isAvailable && m.isActive && m.requested);
    EXPECT_EQ(m.status, "busy");
    // Output comes from presentedFrameRate and source from videoFps. Both are passed on without
    // arithmetic, which is why exact comparison of doubles works here.
    EXPECT_EQ(m.outputFPS, 47.952);
    EXPECT_EQ(m.sourceFPS, 23.976);
    EXPECT_EQ(m.coverage, 0.7);

    auto bypassed = core;
    // Bypassing switches the visible state off but keeps the request, so the two must not be
    // derived from each other.
    bypassed.frameInterpolationContentBypassed = true;
    EXPECT_EQ(makeMotionPresentation(session, &bypassed).visualState, VS::off);
    EXPECT_TRUE(makeMotionPresentation(session, &bypassed).requested);

    // Audio only: no media, but availability is still reported.
    auto audioOnly = core;
    audioOnly.audioOnlySession = true;
    // The whole struct is compared, so any rate, coverage or status of the core that slipped
    // through without media would fail here, not just a wrong hasMedia.
    auto expected = MotionPresentation::noMedia();
    expected.isAvailable = true;
    EXPECT_EQ(makeMotionPresentation(session, &audioOnly), expected);
    expected.isAvailable = true;
    EXPECT_EQ(makeMotionPresentation({false, false, false}, &core), expected);
    // A null core is accepted and gives plain noMedia(), with no availability added.
    EXPECT_EQ(makeMotionPresentation(session, nullptr), MotionPresentation::noMedia());
}

TEST(PresentationFromCore, XDR) {
    const PlayerWindowPresentationFacts session{true, false, false};
    auto core = videoCore();
    EXPECT_EQ(makeXDRPresentation(session, &core), (XDRPresentation{true, true, true, true, 4}));

    auto audioOnly = core;
    audioOnly.audioOnlySession = true;  // reports "SDR" all the same
    const auto x = makeXDRPresentation(session, &audioOnly);
    EXPECT_FALSE(x.hasMedia);
    EXPECT_FALSE(x.contentSDR);

    auto hdr = core;
    hdr.hdrDescription = "HDR10";
    EXPECT_FALSE(makeXDRPresentation(session, &hdr).contentSDR);
    // A missing description is not taken for SDR; contentSDR needs media and the reading "SDR".
    hdr.hdrDescription.reset();
    EXPECT_FALSE(makeXDRPresentation(session, &hdr).contentSDR);

    // Headroom has a floor of 1.0. NaN needs its own row because every ordered comparison with it
    // is false, so a plain "less than 1" test would let it through.
    for (double reported : {0.5, 0.0, -2.0, double(NAN)}) {
        SCOPED_TRACE(reported);
        auto dim = core;
        dim.displayEDRHeadroom = reported;
        EXPECT_EQ(makeXDRPresentation(session, &dim).headroom, 1.0);
    }
    EXPECT_EQ(makeXDRPresentation(session, nullptr), XDRPresentation::none());
}

TEST(PresentationFromCore, Snapshot) {
    const auto core = videoCore();
    const auto s = makePresentationSnapshot({true, true, false}, core);
    EXPECT_EQ(s.position, 12);
    EXPECT_EQ(s.duration, 60);
    EXPECT_EQ(s.playbackRate, 1.25);
    // The core's volume is a factor, the snapshot's a percentage: 3.5 becomes 350.
    EXPECT_DOUBLE_EQ(s.volumePercent, 350);
    EXPECT_TRUE(s.isMuted);
    EXPECT_EQ(s.volumeBoost, VolumeBoostPresentation::prompted);
    EXPECT_EQ(s.hdrDescription, "SDR");
    EXPECT_EQ(s.hdrDetail, "BT.709 8-bit");
    EXPECT_EQ(s.motion.outputFPS, 47.952);
    EXPECT_TRUE(s.xdr.contentSDR);
    // Unlocked wins over prompted.
    EXPECT_EQ(makePresentationSnapshot({true, true, true}, core).volumeBoost, VolumeBoostPresentation::unlocked);
    // The volume is still 350 % here, yet the result is normal: the boost state follows the
    // session flags, not the loudness.
    EXPECT_EQ(makePresentationSnapshot({true, false, false}, core).volumeBoost, VolumeBoostPresentation::normal);
}
