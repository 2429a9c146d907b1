// On-device translation between the languages of the installed apertium
// pairs. A pair is "installed" when its mode file is in the modes folder
// (/usr/share/apertium/modes, or BRIMLO_APERTIUM_MODES_DIR when set),
// "supported" when the package system can install a package that brings it
// (TranslationPackages.hpp), else "unsupported". Languages are named by their
// language code ("en", "es"); a region or script is ignored.
//
// Threads: availability() and supportedLanguages() from any thread. A Session
// is used by one thread at a time, except cancel(), which may come from any
// thread and ends a running translate() with ErrorCode::cancelled.
#pragma once

#include "platform/Error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace platform::translation {

constexpr const char* kErrorDomain = "dev.brimloplayer.translation";
enum class ErrorCode : std::int64_t { notInstalled = 1, badMode = 2, runFailed = 3, cancelled = 4 };

enum class Status { installed, supported, unsupported };

Status availability(const std::string& source, const std::string& target);
// availability of source with each target, in the targets' order, asking the
// package system at most once (a dialog offering many targets asks for all of
// them at once, not once per language).
std::vector<Status> availabilities(const std::string& source, const std::vector<std::string>& targets);
// Every language code that some pair Debian packages translates from or into.
std::vector<std::string> supportedLanguages();

class Session {
public:
    // Reads the pair's mode; fails with notInstalled or badMode.
    static std::variant<std::unique_ptr<Session>, Error> make(const std::string& source, const std::string& target);

    // One translation per text, in order, each as the text translated alone
    // (its neighbours never change it), in one run of the pipeline. Line
    // breaks and other control characters inside a text become spaces; runs
    // of spaces in a translation become one, none at either end; a blank
    // text answers "". Fails when a stage fails, when the output does not
    // hold each text's line with its separator after it, or with cancelled.
    std::variant<std::vector<std::string>, Error> translate(const std::vector<std::string>& texts,
                                                            std::stop_token stop = {});
    void cancel() { cancelled_.store(true); }

    // The argument vectors of the pipeline's stages (without the text
    // framing stages); for tests.
    const std::vector<std::vector<std::string>>& stages() const { return stages_; }

private:
    explicit Session(std::vector<std::vector<std::string>> stages) : stages_(std::move(stages)) {}
    std::vector<std::vector<std::string>> stages_;
    std::atomic<bool> cancelled_{false};
};

Error makeError(ErrorCode code, std::string description);

}  // namespace platform::translation
