// Which of a window's Qt key events are the system's auto-repeat, flagged as
// such for the player's key handling, which ignores repeats and runs its own.
//
// Qt flags a repeat only where the platform says so. An X server repeats a
// held key by itself and, unless asked otherwise, sends a release before
// every repeated press; Qt's xcb platform flags such a pair only when it finds
// both in its queue at once, which it often does not. So on X11 the program
// asks the server for detectable auto-repeat (the XKB per-client flag of its
// own connection): the server then sends presses only while a key is held and
// one release when it goes up, and a press of a key already down is a repeat.
// A server that refuses it keeps sending pairs: a release of a held key is
// held back one short interval, and dropped, with the press flagged, when a
// press of the same native key code follows within it.
//
// One per window, owned by its PlayerViewController. Main thread; the timer
// holds it weakly.
#pragma once

#include "player/PlayerKeyEvent.hpp"

#include "platform/MainExecutor.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

class QKeyEvent;

class KeyRepeatRecognizer : public std::enable_shared_from_this<KeyRepeatRecognizer> {
public:
    // How the platform reports a held key.
    enum class Repeats {
        flagged,     // the platform flags every repeat (not X11)
        pressesOnly, // the X server sends no release until the key goes up
        pairs,       // the X server sends a release and a press for every repeat
    };
    // How long a release of a held key waits for its repeat's press: the
    // server sends the two together, but the press may reach this thread a
    // frame's work later; a release this late goes unnoticed by a person.
    static constexpr std::chrono::milliseconds kPairWindow{50};

    using Deliver = std::function<void(const PlayerKeyEvent& event, bool down)>;

    // executor: the hold-back timer (null: releases go out at once).
    static std::shared_ptr<KeyRepeatRecognizer> create(Repeats repeats, std::shared_ptr<platform::MainExecutor> executor,
                                                       Deliver deliver);
    // What this process's platform does: on Qt's xcb platform the X server is
    // asked for detectable auto-repeat once per process (pressesOnly when it
    // agrees, pairs when it refuses or QX_NO_DETECTABLE_REPEAT is set); any
    // other platform flags repeats itself.
    static Repeats askPlatform();

    KeyRepeatRecognizer(const KeyRepeatRecognizer&) = delete;
    KeyRepeatRecognizer& operator=(const KeyRepeatRecognizer&) = delete;

    void press(const QKeyEvent& event);
    void release(const QKeyEvent& event);
    // The window lost the keyboard: keys released elsewhere never come back
    // here, so none counts as held any more (a release held back goes out).
    void reset();

    Repeats repeats() const { return repeats_; }

    // True when the X server already holds the key (by the player's key code)
    // up while this window still counts it down: its release is on its way,
    // queued behind main-thread work or held back as a possible repeat.
    // False where the platform cannot tell (no X server, a key pressed by a
    // synthesised event, a key this window never saw pressed).
    bool releasedAhead(std::uint16_t keyCode) const;

private:
    KeyRepeatRecognizer(Repeats repeats, std::shared_ptr<platform::MainExecutor> executor, Deliver deliver);
    void deliver(const PlayerKeyEvent& event, bool down) {
        if (deliver_) deliver_(event, down);
    }
    void flushPending();
    void forget(std::uint32_t nativeCode);

    struct Pending {
        PlayerKeyEvent event;
        std::uint32_t code = 0;
    };

    Repeats repeats_;
    std::shared_ptr<platform::MainExecutor> executor_;
    Deliver deliver_;
    std::unique_ptr<platform::MainTimer> timer_;
    std::set<std::uint32_t> held_;  // native key codes down in this window
    std::map<std::uint16_t, std::uint32_t> nativeOfHeld_;  // player key code → native code, of held keys
    std::optional<Pending> pending_;
};
