// Making the application the desktop's default opener of media types, and
// deciding whether the welcome screen offers that. On this platform a content
// type is a shared-mime-info type and the default opener of a type is the
// mimeapps.list association of a desktop entry, set through xdg-mime; the
// system side is behind QXDefaultPlayer::Associations so the rules here can be
// checked without touching the user's associations.
//
// State lives in five user-defaults keys (below). The dialogs that show these
// choices are the window's (ui/DefaultPlayerDialogs).
//
// Threads: welcomeOffer and apply are called on the main thread and answer
// there; their scans and association requests run on a global utility queue.
// Associations implementations are called from that queue.
#pragma once

#include "shell/DefaultPlayerFormats.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class MainExecutor;
class UserDefaults;
}

namespace QXDefaultPlayer {

inline constexpr const char* kPromptShownKey = "qx.defaultPlayer.promptShown";
inline constexpr const char* kAppliedKey = "qx.defaultPlayer.applied";
inline constexpr const char* kAppliedExtsKey = "qx.defaultPlayer.appliedExts";
inline constexpr const char* kAppliedVideoExtsKey = "qx.defaultPlayer.appliedVideoExts";  // read only
inline constexpr const char* kWelcomeDismissedKey = "qx.defaultPlayer.welcomeDismissed";

// Who opens one content type: another application or nobody; this one, with
// another application also claiming the type; this one, unclaimed by others.
enum class Ownership { elsewhere, chosen, uncontested };
// What the welcome screen offers: nothing, to become the default, or to take
// back associations other applications took over.
enum class WelcomeOffer { none, setup, restore };
const char* offerName(WelcomeOffer offer);  // "none", "setup", "restore"

// The desktop's association service. Any thread (one call at a time per object).
class Associations {
public:
    virtual ~Associations() = default;
    // The content type of a file-name extension (a video or an audio type);
    // none when the desktop knows no type for it.
    virtual std::optional<std::string> contentType(const std::string& extension, bool isVideo) const = 0;
    // The application (desktop entry id) opening the type by default; none: nobody.
    virtual std::optional<std::string> defaultApplication(const std::string& contentType) const = 0;
    // Every application that declares it opens the type.
    virtual std::vector<std::string> applicationsClaiming(const std::string& contentType) const = 0;
    // Makes application the default opener of the type; false with a reason.
    virtual bool setDefaultApplication(const std::string& application, const std::string& contentType,
                                       std::string* error) = 0;
    // This application's desktop entry id.
    virtual std::string thisApplication() const = 0;
    // The associations as they stand now, for a scan of many types: the
    // desktop's files read at most once for the whole scan. Null: this object
    // answers each question cheaply enough to scan with directly.
    virtual std::unique_ptr<const Associations> snapshot() const { return nullptr; }
};

// The stored representative extensions of the applied formats (the older
// video-only key when the newer one is absent); none when neither is stored.
std::optional<std::vector<std::string>> storedAppliedExtensions(const platform::UserDefaults& defaults);
// Applied: the flag, and the first extension of each format, in the given
// order. Recorded only after the requests ran, with the formats that took.
void recordApplied(const std::vector<DefaultPlayerFormat>& formats, platform::UserDefaults& defaults);

// True when this application opens the type of the format's first extension.
// The scans below (and the format dialog's) ask a snapshot when there is one.
bool opensWithThisApp(const DefaultPlayerFormat& format, const Associations& associations);
// One result per extension (video types), in order.
std::vector<Ownership> ownership(const std::vector<std::string>& videoExtensions, const Associations& associations);
// Not applied: none once this application was chosen against another for a
// type, else setup. Applied: restore when more than half of the contested
// types went elsewhere, else none.
WelcomeOffer decideOffer(bool applied, const std::vector<Ownership>& ownerships);

// The extensions the welcome offer scans and whether the formats were
// applied; none when the answer is none without a scan (dismissed, or
// applied with no video extension stored).
struct OfferScan {
    bool applied = false;
    std::vector<std::string> extensions;
};
std::optional<OfferScan> welcomeOfferScan(const platform::UserDefaults& defaults);

// Main thread. The offer, delivered later on the main thread (none at once
// when no scan is needed).
void welcomeOffer(const platform::UserDefaults& defaults, std::shared_ptr<Associations> associations,
                  std::shared_ptr<platform::MainExecutor> executor, std::function<void(WelcomeOffer)> completion);

struct ApplyResult {
    int associated = 0;
    int failed = 0;
    // The formats (by index into the formats applied) whose representative
    // extension's type now opens with this application.
    std::vector<std::size_t> appliedFormats;
};
// Main thread. One request per distinct content type of every extension of
// the formats, in type order, strictly one after the other on a utility
// queue; an extension without a type counts as failed. The counts arrive on
// the main thread. A refused request is logged even without diagnostics.
void apply(const std::vector<DefaultPlayerFormat>& formats, std::shared_ptr<Associations> associations,
           std::shared_ptr<platform::MainExecutor> executor, std::function<void(ApplyResult)> completion);
// The same, on the calling thread; for the tests and apply itself.
ApplyResult applyNow(const std::vector<DefaultPlayerFormat>& formats, Associations& associations);

}  // namespace QXDefaultPlayer
