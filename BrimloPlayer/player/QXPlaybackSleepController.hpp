// Keeps the display from idling into sleep while video plays: one assertion
// held at most, switched on a serial queue shared by every controller of the
// process ("dev.brimloplayer.playback-sleep", utility), so setActive never
// blocks its caller on the desktop's session bus.
//
// The assertion itself is a pair of operations (QXPlaybackSleepAssertion):
// the programs install the desktop's screen-saver inhibition; a controller
// without operations holds nothing and says so in its log line.
//
// Threads: setActive and the destructor from any one owner thread (the main
// thread in the programs); the assertion state lives on the queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// How an idle-display-sleep assertion is taken and given back. create
// returns 0 and the assertion's identifier, or a non-zero failure code;
// release returns 0 or a failure code. Both run on the controller's queue.
struct QXPlaybackSleepOperations {
    std::function<int(const std::string& name, std::uint32_t* identifier)> create;
    std::function<int(std::uint32_t identifier)> release;
};

class QXPlaybackSleepController {
public:
    // No operations: the process's installed ones (none installed: every
    // attempt fails and is logged).
    explicit QXPlaybackSleepController(std::optional<QXPlaybackSleepOperations> operations = std::nullopt);
    // Switches the assertion off, as setActive(false) does.
    ~QXPlaybackSleepController();
    QXPlaybackSleepController(const QXPlaybackSleepController&) = delete;
    QXPlaybackSleepController& operator=(const QXPlaybackSleepController&) = delete;

    // Returns at once; the queue takes or releases the assertion. Repeated
    // calls with the same value do nothing more.
    void setActive(bool active);

    // Waits until the queue has done everything asked so far (tests).
    void waitUntilIdle() const;

    // The assertion's name: the program's display name (else its name, else
    // the process name) followed by " video playback".
    static std::string assertionName();

    // What controllers made afterwards use by default (the programs install
    // the desktop's; main thread, at start-up).
    static void installDefaultOperations(QXPlaybackSleepOperations operations);

private:
    class QXPlaybackSleepAssertion;
    std::shared_ptr<QXPlaybackSleepAssertion> assertion_;
};
