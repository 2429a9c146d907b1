// Where a host's spoken announcements go. The program's hosts hand them to
// the desktop's accessibility bus (AT-SPI), where a screen reader listening
// for announcement events speaks them; tests hand them to a recorder.
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

namespace platform::ui::qt {

class AnnouncementSink {
public:
    virtual ~AnnouncementSink() = default;
    // priority: higher interrupts more (90 and above: at once, cutting off
    // what is being spoken; below: after it).
    virtual void announce(const std::string& text, int priority) = 0;
};

// The priority from which an announcement interrupts speech.
inline constexpr int kAssertiveAnnouncementPriority = 90;

// The process's sink on the accessibility bus: each announcement becomes the
// bus's Object "Announcement" event of the application. The bus's address is
// asked of the session bus once (without blocking) and asked again after a
// failure on the next announcement; announcements made while the answer is
// pending wait for it (at most a few), and go nowhere without a bus.
std::shared_ptr<AnnouncementSink> accessibilityBusAnnouncer();

}  // namespace platform::ui::qt
