/*
 * Asks the desktop which application opens each media type, turns the answers into a welcome
 * screen offer, and makes this application the default on request. welcomeOffer reads the stored
 * flags on the calling thread, then scans and decides on a utility queue; apply runs applyNow on
 * the same kind of queue. Both post their results back through the executor. A format is known by
 * its first extension throughout: recordApplied stores it and welcomeOfferScan looks for it later,
 * so changing which extension comes first affects what is already stored.
 */
#include "shell/QXDefaultPlayer.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace QXDefaultPlayer {

const char* offerName(WelcomeOffer offer) {
    switch (offer) {
    case WelcomeOffer::none: return "none";
    case WelcomeOffer::setup: return "setup";
    case WelcomeOffer::restore: return "restore";
    }
    return "none";
}

std::optional<std::vector<std::string>> storedAppliedExtensions(const platform::UserDefaults& defaults) {
    // Only an absent value falls back to the older key; a stored empty list is returned as it is.
    if (auto exts = defaults.stringArrayForKey(kAppliedExtsKey)) return exts;
    return defaults.stringArrayForKey(kAppliedVideoExtsKey);
}

void recordApplied(const std::vector<DefaultPlayerFormat>& formats, platform::UserDefaults& defaults) {
    platform::DefaultsValue::Array firsts;
    // Each format needs at least one extension, since front() has no meaning on an empty list.
    for (const auto& format : formats) firsts.emplace_back(std::string(format.exts.front()));
    defaults.set(kAppliedKey, true);
    defaults.set(kAppliedExtsKey, platform::DefaultsValue(std::move(firsts)));
}

bool opensWithThisApp(const DefaultPlayerFormat& format, const Associations& associations) {
    const auto type = associations.contentType(std::string(format.exts.front()), format.isVideo);
    if (!type) return false;
    const auto app = associations.defaultApplication(*type);
    return app && *app == associations.thisApplication();
}

std::vector<Ownership> ownership(const std::vector<std::string>& videoExtensions, const Associations& desktop) {
    const auto snapshot = desktop.snapshot();
    // The snapshot pointer must live as long as this reference, so both stay in scope for the
    // whole scan.
    const Associations& associations = snapshot ? *snapshot : desktop;
    const std::string self = associations.thisApplication();
    std::vector<Ownership> results;
    results.reserve(videoExtensions.size());
    for (const std::string& extension : videoExtensions) {
        const auto type = associations.contentType(extension, true);
        const auto app = type ? associations.defaultApplication(*type) : std::nullopt;
        // An extension without a known type, or a type nobody opens, also ends up as elsewhere.
        if (!app || *app != self) {
            results.push_back(Ownership::elsewhere);
            continue;
        }
        // The default: contested when another application declares the type.
        const auto claimants = associations.applicationsClaiming(*type);
        // With this application as the default, claimants of itself and one other give chosen;
        // itself alone, or an empty list, gives uncontested.
        const bool contested =
            std::any_of(claimants.begin(), claimants.end(), [&](const std::string& a) { return a != self; });
        results.push_back(contested ? Ownership::chosen : Ownership::uncontested);
    }
    return results;
}

WelcomeOffer decideOffer(bool applied, const std::vector<Ownership>& ownerships) {
    if (!applied) {
        // One chosen type is enough to hold back the setup offer, however many others went
        // elsewhere.
        const bool chosen = std::find(ownerships.begin(), ownerships.end(), Ownership::chosen) != ownerships.end();
        return chosen ? WelcomeOffer::none : WelcomeOffer::setup;
    }
    std::size_t contested = 0, lost = 0;
    for (const Ownership o : ownerships) {
        // Types no other application claims say nothing about the user's choice, so they are left
        // out. Those that went elsewhere count as both contested and lost.
        if (o == Ownership::uncontested) continue;
        ++contested;
        if (o == Ownership::elsewhere) ++lost;
    }
    // Doubling lost tests for more than half without division: 2 lost of 3 gives 3 < 4 and
    // restore, 2 of 4 gives 4 < 4 and none. With nothing contested, 0 < 0 gives none.
    return contested < 2 * lost ? WelcomeOffer::restore : WelcomeOffer::none;
}

std::optional<OfferScan> welcomeOfferScan(const platform::UserDefaults& defaults) {
    if (defaults.boolForKey(kWelcomeDismissedKey).value_or(false)) return std::nullopt;
    OfferScan scan;
    scan.applied = defaults.boolForKey(kAppliedKey).value_or(false);
    std::vector<std::string> videoFirsts;
    for (const auto& format : defaultPlayerFormats())
        if (format.isVideo) videoFirsts.emplace_back(format.exts.front());
    if (scan.applied) {
        // Keeps only stored extensions that are still the first extension of a video format, so
        // audio entries and ones no longer listed drop out.
        for (const std::string& ext : storedAppliedExtensions(defaults).value_or(std::vector<std::string>{}))
            if (std::find(videoFirsts.begin(), videoFirsts.end(), ext) != videoFirsts.end()) scan.extensions.push_back(ext);
        if (scan.extensions.empty()) return std::nullopt;
    } else {
        // Before anything was applied there is no record to compare with, so the recommended video
        // formats are scanned.
        for (const auto& format : defaultPlayerFormats())
            if (format.isVideo && format.recommended) scan.extensions.emplace_back(format.exts.front());
    }
    return scan;
}

void welcomeOffer(const platform::UserDefaults& defaults, std::shared_ptr<Associations> associations,
                  std::shared_ptr<platform::MainExecutor> executor, std::function<void(WelcomeOffer)> completion) {
    const auto scan = welcomeOfferScan(defaults);
    if (!scan || !associations || !executor) {
        // Here the completion runs before welcomeOffer returns, so a caller must be ready for it
        // at once.
        if (completion) completion(WelcomeOffer::none);
        return;
    }
    // The queue gets a copy of the scan and no reference to defaults, which need not outlive this
    // call.
    platform::globalQueue(platform::Qos::utility)->async([scan = *scan, associations, executor, completion] {
        const auto ownerships = ownership(scan.extensions, *associations);
        const WelcomeOffer offer = decideOffer(scan.applied, ownerships);
        if (platform::log::debugEnabled()) {
            const auto uncontested = std::count(ownerships.begin(), ownerships.end(), Ownership::uncontested);
            platform::log::debug("[DefaultPlayer] Welcome offer: applied=%d snapshot=%d uncontested=%d result=%s",
                                 int(scan.applied), scan.applied ? int(scan.extensions.size()) : 0, int(uncontested),
                                 offerName(offer));
        }
        executor->post([completion, offer] {
            if (completion) completion(offer);
        });
    });
}

ApplyResult applyNow(const std::vector<DefaultPlayerFormat>& formats, Associations& associations) {
    ApplyResult result;
    // Extensions naming the same type give one request, in type order.
    std::set<std::string> types;
    // Runs parallel to formats: a format whose first extension has no type still adds an empty
    // entry, so index i means the same format in both.
    std::vector<std::optional<std::string>> representative;
    for (const auto& format : formats) {
        representative.push_back(associations.contentType(std::string(format.exts.front()), format.isVideo));
        for (const auto ext : format.exts) {
            // Failures here count per extension, while the requests below count per type. Two
            // extensions sharing an accepted type plus one unknown extension give associated 1 and
            // failed 1.
            if (auto type = associations.contentType(std::string(ext), format.isVideo)) types.insert(*type);
            else result.failed += 1;
        }
    }
    const std::string self = associations.thisApplication();
    std::set<std::string> associated;
    for (const std::string& type : types) {
        std::string error;
        if (associations.setDefaultApplication(self, type, &error)) {
            result.associated += 1;
            associated.insert(type);
        } else {
            result.failed += 1;
            platform::log::printf("[DefaultPlayer] %s failed: %s", type.c_str(), error.c_str());
        }
    }
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (representative[i] && associated.contains(*representative[i])) result.appliedFormats.push_back(i);
    return result;
}

void apply(const std::vector<DefaultPlayerFormat>& formats, std::shared_ptr<Associations> associations,
           std::shared_ptr<platform::MainExecutor> executor, std::function<void(ApplyResult)> completion) {
    if (!associations || !executor) return;
    // formats is copied and associations is kept alive by the lambda, so the caller may drop both
    // while the requests run.
    platform::globalQueue(platform::Qos::utility)->async([formats, associations, executor, completion] {
        const ApplyResult result = applyNow(formats, *associations);
        executor->post([completion, result] {
            if (completion) completion(result);
        });
    });
}

}  // namespace QXDefaultPlayer
