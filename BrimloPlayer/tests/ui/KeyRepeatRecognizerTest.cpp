// A window's Qt key events as an X server sends them for held, tapped and
// interleaved keys, none flagged as a repeat by Qt, and the key events the
// player's key handling receives: the server's repeats flagged, each real
// release once, in order, on virtual time.
#include "ui/KeyRepeatRecognizer.hpp"

#include "platform/VirtualClock.hpp"

#include <QKeyEvent>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Repeats = KeyRepeatRecognizer::Repeats;
namespace k = player_key_code;

// X key codes of a US keyboard map.
constexpr quint32 kSpaceCode = 65;
constexpr quint32 kRightCode = 114;

// Rows leave qtFlag out unless Qt itself flagged the event, so a plain {660, false, 's'} is an
// unflagged release.
struct In {
    int atMs;
    bool down;
    char key;              // 's' Space, 'r' Right
    bool qtFlag = false;   // Qt's own auto-repeat flag
};

// The defaulted equality compares time, direction, key and flag together, so a list with the right
// keys at the wrong millisecond still fails.
struct Out {
    int atMs;
    bool down;
    std::uint16_t keyCode;
    bool repeat;
    bool operator==(const Out&) const = default;
};

// Lets the test framework print a list that differs as readable events rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << "{" << o.atMs << " ms " << (o.down ? "down " : "up ") << o.keyCode << (o.repeat ? " repeat" : "")
              << "}";
}

// The times in a row must not go backwards, because the test advances its clock by the difference
// from one event to the next. Equal times are allowed and stand for a release and press pair.
struct Case {
    const char* what;
    Repeats repeats;
    std::vector<In> in;
    std::vector<Out> out;
};

// Any key letter other than 's' becomes Right. The X key code goes in as the native scan code, and
// Space alone carries text, as a real key event would.
QKeyEvent qtEvent(const In& e) {
    const bool space = e.key == 's';
    return QKeyEvent(e.down ? QEvent::KeyPress : QEvent::KeyRelease, space ? Qt::Key_Space : Qt::Key_Right,
                     Qt::NoModifier, space ? kSpaceCode : kRightCode, 0, 0, space ? QStringLiteral(" ") : QString(),
                     e.qtFlag);
}

// Inputs carry Qt keys and X key codes while the expected events carry the player's codes, so each
// match also checks the translation between the two.
constexpr std::uint16_t S = k::space;
constexpr std::uint16_t R = k::right;

// In the pairs mode an unflagged release waits 50 ms for a press of the same key. A release and
// press both at 660 become one repeat, while a release at 1000 with nothing after it comes out at
// 1050. In the tap case the release at 80 is out at 130, so the press at 150 is new. Another key's
// event ends the wait early: the Right release of 150 goes out at 160, ahead of Space.
const Case kCases[] = {
    {"Space held: the server's pairs at its repeat spacing, then the real release",
     Repeats::pairs,
     {{0, true, 's'}, {660, false, 's'}, {660, true, 's'}, {700, false, 's'}, {700, true, 's'}, {740, false, 's'},
      {740, true, 's'}, {1000, false, 's'}},
     {{0, true, S, false}, {660, true, S, true}, {700, true, S, true}, {740, true, S, true}, {1050, false, S, false}}},
    {"a quick real re-press after a tap is a press of its own",
     Repeats::pairs,
     {{0, true, 's'}, {80, false, 's'}, {150, true, 's'}, {230, false, 's'}},
     {{0, true, S, false}, {130, false, S, false}, {150, true, S, false}, {280, false, S, false}}},
    {"two keys interleaved: a release waiting for its pair goes out before the other key's events",
     Repeats::pairs,
     {{0, true, 'r'}, {100, true, 's'}, {150, false, 'r'}, {160, false, 's'}, {160, true, 's'}, {900, false, 's'}},
     {{0, true, R, false}, {100, true, S, false}, {160, false, R, false}, {160, true, S, true}, {950, false, S, false}}},
    {"a held arrow stops repeating when Space goes down; its release still counts",
     Repeats::pairs,
     {{0, true, 'r'}, {660, false, 'r'}, {660, true, 'r'}, {680, true, 's'}, {750, false, 's'}, {900, false, 'r'}},
     {{0, true, R, false}, {660, true, R, true}, {680, true, S, false}, {800, false, S, false}, {950, false, R, false}}},
    {"pairs Qt flagged itself pass as they are",
     Repeats::pairs,
     {{0, true, 's'}, {660, false, 's', true}, {660, true, 's', true}, {800, false, 's'}},
     {{0, true, S, false}, {660, false, S, true}, {660, true, S, true}, {850, false, S, false}}},
    {"detectable auto-repeat: presses of a held key are repeats, its release goes out at once",
     Repeats::pressesOnly,
     {{0, true, 's'}, {660, true, 's'}, {700, true, 's'}, {1000, false, 's'}, {1100, true, 's'}, {1150, false, 's'}},
     {{0, true, S, false},
      {660, true, S, true},
      {700, true, S, true},
      {1000, false, S, false},
      {1100, true, S, false},
      {1150, false, S, false}}},
    {"detectable auto-repeat: two keys interleaved",
     Repeats::pressesOnly,
     {{0, true, 'r'}, {100, true, 's'}, {200, false, 'r'}, {760, true, 's'}, {900, false, 's'}},
     {{0, true, R, false}, {100, true, S, false}, {200, false, R, false}, {760, true, S, true}, {900, false, S, false}}},
    {"a platform that flags repeats: releases go out at once",
     Repeats::flagged,
     {{0, true, 's'}, {80, false, 's'}, {100, true, 's'}, {500, true, 's', true}, {600, false, 's'}},
     {{0, true, S, false}, {80, false, S, false}, {100, true, S, false}, {500, true, S, true}, {600, false, S, false}}},
};

TEST(KeyRepeatRecognizer, UnflaggedServerSequencesComeOutFlagged) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new scheduler for each case keeps time and waiting timers from leaking into the next
        // one. It starts above zero, which is why the recorded times are taken relative to start.
        platform::ManualScheduler scheduler(1'000'000);
        scheduler.installAsMainExecutor();
        const std::int64_t start = scheduler.nowMicros();
        std::vector<Out> seen;
        // The handler holds references to the scheduler, the start time and the list. They are
        // declared before the recognizer and so outlive it.
        auto recognizer = KeyRepeatRecognizer::create(
            c.repeats, platform::mainExecutor(), [&](const PlayerKeyEvent& e, bool down) {
                seen.push_back(
                    {static_cast<int>((scheduler.nowMicros() - start) / 1000), down, e.keyCode, e.isARepeat});
            });
        for (const In& e : c.in) {
            // Moves the clock to the event's own time by subtracting what has already passed.
            // Timers due on the way fire first and are stamped with their own time, so the tap's
            // release is recorded at 130 before the press of 150 is sent. For two events at the
            // same millisecond the step is zero.
            scheduler.advance(std::chrono::milliseconds(e.atMs) - std::chrono::microseconds(scheduler.nowMicros() - start));
            const QKeyEvent event = qtEvent(e);
            if (e.down) recognizer->press(event);
            else recognizer->release(event);
        }
        // Without this the last release of a pairs case would still be waiting and missing from
        // the list.
        scheduler.advance(1s);
        EXPECT_EQ(seen, c.out);
    }
}

// Order and flags are what counts here, so every event is recorded with time 0.
TEST(KeyRepeatRecognizer, KeysHeldWhenTheWindowLostTheKeyboardAreUpAgain) {
    platform::ManualScheduler scheduler(1'000'000);
    scheduler.installAsMainExecutor();
    std::vector<Out> seen;
    auto recognizer = KeyRepeatRecognizer::create(
        Repeats::pairs, platform::mainExecutor(),
        [&](const PlayerKeyEvent& e, bool down) { seen.push_back({0, down, e.keyCode, e.isARepeat}); });
    recognizer->press(qtEvent({0, true, 's'}));
    recognizer->release(qtEvent({0, false, 'r'}));  // a key that went down elsewhere: out at once
    recognizer->release(qtEvent({0, false, 's'}));  // waits for a pair...
    recognizer->reset();                            // ...the window goes to the background
    recognizer->press(qtEvent({0, true, 's'}));     // back: a new press, not a repeat
    // The reset delivers the waiting Space release itself, without the clock moving. Because Space
    // then counts as up, the press that follows is a first press.
    EXPECT_EQ(seen, (std::vector<Out>{{0, true, S, false}, {0, false, R, false}, {0, false, S, false}, {0, true, S, false}}));
    // This drops the shared pointer and destroys the recognizer, unlike the reset call above,
    // which only lets go of the held keys.
    recognizer.reset();
    scheduler.advance(1s);  // the timer of a recognizer gone does nothing
    EXPECT_EQ(seen.size(), 4u);
}

// The pointer is declared before the recognizer is made so that the handler can capture it by
// reference and let go of it.
TEST(KeyRepeatRecognizer, AKeyThatClosesTheWindowEndsTheRecognizerSafely) {
    platform::ManualScheduler scheduler(1'000'000);
    scheduler.installAsMainExecutor();
    std::shared_ptr<KeyRepeatRecognizer> recognizer;
    int delivered = 0;
    recognizer = KeyRepeatRecognizer::create(Repeats::pairs, platform::mainExecutor(), [&](const PlayerKeyEvent&, bool) {
        ++delivered;
        recognizer.reset();  // the owner goes while the key is handled
    });
    // The handler runs inside this call, so the test's own reference is gone before press returns.
    // The press has to finish without relying on its owner.
    recognizer->press(qtEvent({0, true, 's'}));
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(recognizer);
}

}  // namespace
