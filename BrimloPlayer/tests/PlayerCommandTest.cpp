/*
 * Checks resolveCommand, which takes a requested command and the player's current state and
 * returns the command to carry out, or nothing if the request does not apply. Relative requests
 * and toggles come back as absolute settings, and values out of range are pulled to the nearest
 * limit. Tests list rows of request, context and expected result and hand them to check(). The
 * last test covers makeCommandContext, which builds such a context from the session's flags and
 * the core's readings.
 */
#include "player/PlayerCommand.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pc = player_command;
using S = PlayerSimpleCommand;

// PrintTo is GoogleTest's hook for showing a value in its messages. This one writes the kind code
// and then the value carried, chosen by the member's name, so a further command that uses one of
// these names needs no branch of its own.
void PrintTo(const PlayerCommand& c, std::ostream* os) {
    *os << "kind " << kindCode(c) << " ";
    std::visit(
        [os](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // SeekCoarse must be tested before the generic position branch: it has a position as
            // well and would lose its direction there.
            if constexpr (std::is_same_v<T, pc::SeekCoarse>) *os << v.position << (v.forward ? " fwd" : " back");
            else if constexpr (std::is_same_v<T, pc::Simple>) *os << static_cast<int>(v.command);
            else if constexpr (requires { v.seconds; }) *os << v.seconds;
            else if constexpr (requires { v.position; }) *os << v.position;
            else if constexpr (requires { v.rate; }) *os << v.rate;
            else if constexpr (requires { v.percent; }) *os << v.percent;
            else if constexpr (requires { v.percentPoints; }) *os << v.percentPoints;
            else if constexpr (requires { v.scale; }) *os << v.scale;
            else if constexpr (requires { v.count; }) *os << v.count;
            else if constexpr (requires { v.index; }) *os << v.index;
            else if constexpr (requires { v.on; }) *os << v.on;
            else if constexpr (requires { v.value; }) *os << v.value;
        },
        c);
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Position 30 of 100 unless a test says otherwise. A duration of 0 means that the end is unknown,
// which lifts the upper limit for seeks.
PlayerCommandContext media(double position = 30, double duration = 100) {
    PlayerCommandContext c;
    c.hasMedia = true;
    c.position = position;
    c.duration = duration;
    return c;
}

// Also the context for rate, scale and volume rows, which resolve without media.
PlayerCommandContext noMedia() { return PlayerCommandContext{}; }

PlayerCommandContext volumeAt(double percent, bool unlocked) {
    auto c = noMedia();
    c.volumePercent = percent;
    c.volumeBoostUnlocked = unlocked;
    return c;
}

// An empty expected value means the request is dropped, as opposed to being passed on unchanged or
// clamped.
struct Row {
    const char* name;
    PlayerCommand command;
    PlayerCommandContext context;
    std::optional<PlayerCommand> expected;
};

void check(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(resolveCommand(r.command, r.context), r.expected);
    }
}

}  // namespace

// Pins the numbers given to commands, so reordering them fails here. Two separate numberings are
// involved: 14 is the kind code of Simple, while as a simple command number it is already past the
// last valid one, 13.
TEST(PlayerCommand, KindCodesAndSimpleNumbers) {
    EXPECT_EQ(kindCode(pc::SeekBy{1}), 0);
    EXPECT_EQ(kindCode(pc::SeekCoarse{1, true}), 2);
    EXPECT_EQ(kindCode(pc::SetVolume{1}), 5);
    EXPECT_EQ(kindCode(pc::SetXDR{true}), 11);
    EXPECT_EQ(kindCode(pc::Simple{S::playPause}), 14);
    EXPECT_EQ(playerSimpleCommandFromNumber(0), S::playPause);
    EXPECT_EQ(playerSimpleCommandFromNumber(11), S::toggleXDR);
    EXPECT_EQ(playerSimpleCommandFromNumber(13), S::nextFile);
    EXPECT_EQ(playerSimpleCommandFromNumber(14), std::nullopt);
    EXPECT_EQ(playerSimpleCommandFromNumber(-1), std::nullopt);
}

TEST(PlayerCommand, RateAndSubtitleScaleClamps) {
    // Rates stay within 0.25 to 5 and subtitle scales within 0.25 to 3. Values outside are
    // clamped, not refused. Infinity ends at the upper limit, and NaN, which has no nearest limit,
    // at the lower one.
    check({
        {"rate 8", pc::SetRate{8}, noMedia(), pc::SetRate{5.0}},
        {"rate 0.1", pc::SetRate{0.1}, noMedia(), pc::SetRate{0.25}},
        {"rate 1.25", pc::SetRate{1.25}, noMedia(), pc::SetRate{1.25}},
        {"rate at the limits", pc::SetRate{5.0}, noMedia(), pc::SetRate{5.0}},
        {"rate negative", pc::SetRate{-2}, noMedia(), pc::SetRate{0.25}},
        {"rate not a number", pc::SetRate{kNaN}, noMedia(), pc::SetRate{0.25}},
        {"rate infinite", pc::SetRate{kInf}, noMedia(), pc::SetRate{5.0}},
        {"scale 4", pc::SetSubtitleScale{4}, noMedia(), pc::SetSubtitleScale{3.0}},
        {"scale 0", pc::SetSubtitleScale{0}, noMedia(), pc::SetSubtitleScale{0.25}},
        {"scale 1.5", pc::SetSubtitleScale{1.5}, noMedia(), pc::SetSubtitleScale{1.5}},
        {"scale not a number", pc::SetSubtitleScale{kNaN}, noMedia(), pc::SetSubtitleScale{0.25}},
    });
}

TEST(PlayerCommand, VolumeClampsAndBoost) {
    // The upper limit depends on the boost: 98 + 5 stops at 100 while it is locked, and 498 + 5
    // stops at 500 once it is unlocked. NaN resolves to 0, so a bad value can't make the sound
    // loud.
    check({
        {"+5 at 98 % without boost", pc::ChangeVolume{5}, volumeAt(98, false), pc::SetVolume{100}},
        {"+5 at 498 % with boost", pc::ChangeVolume{5}, volumeAt(498, true), pc::SetVolume{500}},
        {"+5 at 100 % with boost", pc::ChangeVolume{5}, volumeAt(100, true), pc::SetVolume{105}},
        {"-5 at 3 %", pc::ChangeVolume{-5}, volumeAt(3, false), pc::SetVolume{0}},
        {"set 105 without boost", pc::SetVolume{105}, volumeAt(50, false), pc::SetVolume{100}},
        {"set 105 with boost", pc::SetVolume{105}, volumeAt(50, true), pc::SetVolume{105}},
        {"set 900 with boost", pc::SetVolume{900}, volumeAt(50, true), pc::SetVolume{500}},
        {"set negative", pc::SetVolume{-1}, volumeAt(50, true), pc::SetVolume{0}},
        {"set not a number", pc::SetVolume{kNaN}, volumeAt(50, true), pc::SetVolume{0}},
        {"change by not a number", pc::ChangeVolume{kNaN}, volumeAt(50, false), pc::SetVolume{0}},
    });
}

TEST(PlayerCommand, Seeks) {
    // A seek to 60 is under way while the position still reads 58. Further steps count from the
    // target, so +5 gives 65 and not 63, and quick repeated steps add up.
    auto pending = media(58);
    pending.seekBase = 60;
    // Here the seek aimed at 60 but landed at 50, and the position is now 52. Stepping back 5 from
    // the target would give 55, which is ahead of the picture, so the step counts from 52 and
    // gives 47.
    auto landedShort = media(52);
    landedShort.seekBase = 60;
    landedShort.coarseSeekLanding = 50;
    auto landingUnknown = landedShort;
    // -1 means that no landing is known. The target is then the base again: 60 - 5 = 55.
    landingUnknown.coarseSeekLanding = -1;
    // SeekBy comes out as a SeekCoarse with an absolute position, held between 0 and the duration
    // if there is one. Its direction is the sign of the request, so a step back from 2 that is cut
    // to 0 is still a backward one. Without a duration an infinite target becomes the largest
    // finite double, so the result stays finite.
    check({
        {"back 5 at 2", pc::SeekBy{-5}, media(2), pc::SeekCoarse{0, false}},
        {"forward 10 at 95 of 100", pc::SeekBy{10}, media(95), pc::SeekCoarse{100, true}},
        {"forward 10 without a duration", pc::SeekBy{10}, media(95, 0), pc::SeekCoarse{105, true}},
        {"from a pending target", pc::SeekBy{5}, pending, pc::SeekCoarse{65, true}},
        {"back from a coarse seek that landed short", pc::SeekBy{-5}, landedShort, pc::SeekCoarse{47, false}},
        {"back with no landing known", pc::SeekBy{-5}, landingUnknown, pc::SeekCoarse{55, false}},
        {"zero is not forward", pc::SeekBy{0}, media(30), pc::SeekCoarse{30, false}},
        {"seek by not a number", pc::SeekBy{kNaN}, media(30), pc::SeekCoarse{0, false}},
        {"to the end", pc::SeekTo{100}, media(), pc::SeekTo{100}},
        {"past the end", pc::SeekTo{250}, media(), pc::SeekTo{100}},
        {"before the start", pc::SeekTo{-1}, media(), pc::SeekTo{0}},
        {"to not a number", pc::SeekTo{kNaN}, media(), pc::SeekTo{0}},
        {"to infinity without a duration", pc::SeekTo{kInf}, media(0, 0),
         pc::SeekTo{std::numeric_limits<double>::max()}},
        {"coarse keeps its direction", pc::SeekCoarse{120, false}, media(), pc::SeekCoarse{100, false}},
    });
}

TEST(PlayerCommand, WithoutMedia) {
    const auto none = noMedia();
    // Each of these needs media, including the requests to turn smoothing or XDR on.
    for (const PlayerCommand& c : std::vector<PlayerCommand>{
             pc::SeekBy{5}, pc::SeekTo{1}, pc::SeekCoarse{1, true}, pc::StepFrame{1}, pc::SelectAudioTrack{1},
             pc::SelectSubtitleTrack{0}, pc::Simple{S::playPause}, pc::Simple{S::setLoopA}, pc::Simple{S::setLoopB},
             pc::Simple{S::clearLoop}, pc::Simple{S::screenshot}, pc::Simple{S::mediaInfo},
             pc::Simple{S::previousFile}, pc::Simple{S::nextFile}, pc::SetFrameInterpolation{true},
             pc::Simple{S::toggleInterpolation}, pc::Simple{S::toggleXDR}, pc::SetXDR{true}}) {
        SCOPED_TRACE(testing::PrintToString(c));
        EXPECT_EQ(resolveCommand(c, none), std::nullopt);
    }
    // These pass unchanged without media. Turning smoothing or XDR off is among them, so a setting
    // left on can be cleared at any time, although turning it on again is refused.
    for (const PlayerCommand& c : std::vector<PlayerCommand>{
             pc::Simple{S::toggleMute}, pc::Simple{S::toggleFullScreen}, pc::Simple{S::openPanel},
             pc::Simple{S::subtitlePanel}, pc::SetRotation{90}, pc::SetMirror{1}, pc::SetFrameInterpolation{false},
             pc::SetXDR{false}}) {
        SCOPED_TRACE(testing::PrintToString(c));
        EXPECT_EQ(resolveCommand(c, none), c);
    }
}

TEST(PlayerCommand, StepsTracksFilesAndToggles) {
    // The contexts below differ from media() or noMedia() by a single flag, so each row shows the
    // effect of that flag alone.
    auto folder = media();
    folder.hasSiblingFiles = true;
    auto smoothing = media();
    smoothing.interpolationAvailable = true;
    auto requestedGone = noMedia();
    requestedGone.interpolationRequested = true;
    auto xdrReady = media();
    xdrReady.xdrAvailable = true;
    auto xdrOnAudioOnly = media();  // xdrAvailable false for an audio-only session
    auto xdrOn = noMedia();
    xdrOn.xdrEnabled = true;
    // Frame steps keep just their sign: -3 becomes -1, 7 becomes 1, and 0 is dropped. A toggle
    // turns into an explicit setting, the opposite of the current one; switching on needs the
    // matching availability flag, and switching off does not even need media.
    check({
        {"step 0", pc::StepFrame{0}, media(), std::nullopt},
        {"step -3", pc::StepFrame{-3}, media(), pc::StepFrame{-1}},
        {"step 7", pc::StepFrame{7}, media(), pc::StepFrame{1}},
        {"audio track", pc::SelectAudioTrack{2}, media(), pc::SelectAudioTrack{2}},
        {"single file in the folder", pc::Simple{S::nextFile}, media(), std::nullopt},
        {"next in a folder", pc::Simple{S::nextFile}, folder, pc::Simple{S::nextFile}},
        {"previous in a folder", pc::Simple{S::previousFile}, folder, pc::Simple{S::previousFile}},
        {"turn interpolation on", pc::Simple{S::toggleInterpolation}, smoothing, pc::SetFrameInterpolation{true}},
        {"interpolation unavailable", pc::Simple{S::toggleInterpolation}, media(), std::nullopt},
        {"interpolation off even without media", pc::Simple{S::toggleInterpolation}, requestedGone,
         pc::SetFrameInterpolation{false}},
        {"explicit on needs availability", pc::SetFrameInterpolation{true}, media(), std::nullopt},
        {"explicit on when available", pc::SetFrameInterpolation{true}, smoothing, pc::SetFrameInterpolation{true}},
        {"XDR on", pc::Simple{S::toggleXDR}, xdrReady, pc::SetXDR{true}},
        {"XDR on an audio-only session", pc::Simple{S::toggleXDR}, xdrOnAudioOnly, std::nullopt},
        {"XDR off", pc::Simple{S::toggleXDR}, xdrOn, pc::SetXDR{false}},
        {"explicit XDR on needs availability", pc::SetXDR{true}, media(), std::nullopt},
        {"rotation passes unchecked", pc::SetRotation{-90}, media(), pc::SetRotation{-90}},
        {"play/pause with media", pc::Simple{S::playPause}, media(), pc::Simple{S::playPause}},
    });
}

TEST(PlayerCommand, ContextFromCore) {
    PlayerCoreReadings core;
    core.position = 7;
    core.duration = 90;
    core.volume = 1.5f;
    core.frameInterpolationAvailable = true;
    // Set together with availability on purpose: bypassed content has to make smoothing
    // unavailable in the context, while the request is still reported.
    core.frameInterpolationContentBypassed = true;
    core.frameInterpolationMode = 1;
    core.xdrAvailable = true;
    core.xdrEnabled = true;

    const auto c = makeCommandContext({true, true, true}, &core);
    EXPECT_TRUE(c.hasMedia);
    EXPECT_EQ(c.position, 7);
    EXPECT_EQ(c.duration, 90);
    // The core's factor of 1.5 becomes 150 percent, the unit in which volume commands are
    // resolved.
    EXPECT_DOUBLE_EQ(c.volumePercent, 150);
    EXPECT_TRUE(c.volumeBoostUnlocked);
    EXPECT_TRUE(c.hasSiblingFiles);
    EXPECT_FALSE(c.interpolationAvailable);  // bypassed content
    EXPECT_TRUE(c.interpolationRequested);
    EXPECT_TRUE(c.xdrAvailable);
    EXPECT_TRUE(c.xdrEnabled);
    // The readings hold no seek target, so the context starts with none and with -1 for an unknown
    // landing. Relative seeks then count from the position, unless the caller fills these two in.
    EXPECT_FALSE(c.seekBase.has_value());
    EXPECT_EQ(c.coarseSeekLanding, -1);

    // xdrAvailable in the core stays true, so it is the audio-only session that hides it from the
    // context.
    core.audioOnlySession = true;
    EXPECT_FALSE(makeCommandContext({true, false, false}, &core).xdrAvailable);
    EXPECT_FALSE(makeCommandContext({false, false, false}, &core).xdrAvailable);

    // All three session flags are true, yet a null core gives a context without media, boost or
    // sibling files. Volume falls back to 100 percent and the duration to 0.
    const auto without = makeCommandContext({true, true, true}, nullptr);
    EXPECT_FALSE(without.hasMedia || without.volumeBoostUnlocked || without.hasSiblingFiles || without.xdrEnabled);
    EXPECT_EQ(without.volumePercent, 100);
    EXPECT_EQ(without.duration, 0);
}
