// The update framework's delegate: it supplies the extra query parameters of
// each feed request. With usage reporting on and the built-in feed in use, the
// request carries the anonymous installation identifier (a random UUID kept in
// the user defaults) and the statistics format; any other feed gets nothing.
//
// Main thread only: the framework asks it there.
#pragma once

#include "shell/UpdaterFramework.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

class QXUpdateUsageDelegate {
public:
    // The stored identifier's key.
    static constexpr const char* kIdentifierKey = "QXUpdateUsageInstallationV1";

    struct FeedParameter {
        std::string key, value, displayKey, displayValue;
        bool operator==(const FeedParameter&) const = default;
    };

    // The only way to make one: the defaults the identifier lives in, the
    // usage-reporting rule, and the identifier's key.
    QXUpdateUsageDelegate(platform::UserDefaults& defaults, std::function<bool()> isEnabled,
                          std::string identifierKey);
    QXUpdateUsageDelegate(const QXUpdateUsageDelegate&) = delete;
    QXUpdateUsageDelegate& operator=(const QXUpdateUsageDelegate&) = delete;

    // The parameters for a request to feedAddress (nullopt: the updater has
    // none); empty unless reporting is enabled and the feed is the built-in one.
    std::vector<FeedParameter> feedParameters(const std::optional<std::string>& feedAddress,
                                              bool sendsSystemProfile);

    // The C delegate handed to the framework; its context is this object,
    // which must outlive the framework's use (the process).
    const QXUpdaterDelegate* cDelegate() const { return &cDelegate_; }

    // The canonical lower-case text of a UUID written in any case; nullopt
    // when text is no UUID (8-4-4-4-12 hexadecimal digits).
    static std::optional<std::string> canonicalUuid(const std::string& text);

private:
    std::string installationIdentifier();
    static size_t feedParametersThunk(void* context, const char* feedAddress, int sendsSystemProfile,
                                      const QXUpdaterFeedParameter** parameters);

    platform::UserDefaults& defaults_;
    const std::function<bool()> isEnabled_;
    const std::string identifierKey_;
    QXUpdaterDelegate cDelegate_;
    // What the last C call answered: the framework reads it until its next call.
    std::vector<FeedParameter> lastAnswer_;
    std::vector<QXUpdaterFeedParameter> lastAnswerC_;
};
