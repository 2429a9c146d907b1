// CaptionDownloadHostLoader: reaches the captions download host (the library
// BrimloPlayerCaptionsUI in the private frameworks folder) without linking it.
// It loads the library on first need by its absolute path, finds the host by
// the name "QXCaptionDownloadHost" (an exported, versioned entry table) and
// turns its download operation into one cancellable call: the caller learns
// whether the languages were installed, whether the request was cancelled, or
// why it failed. A loaded library stays loaded for the life of the process.
//
// Threads: download() on the main thread; its completion runs on the main
// thread, exactly once, never inside download(). A stop may be requested from
// any thread: it reaches the host on the main thread after the current work.
#pragma once

#include "captions/CaptionLanguage.hpp"

#include "platform/Error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace CaptionDownloadHostLoader {

inline constexpr const char* kLoadErrorDomain = "dev.brimloplayer.captions.downloadHost";
enum class LoadError : std::int64_t {
    frameworkMissing = 1,  // no library file in the frameworks folder
    classMissing = 2,      // no entry table, another version of it, or no download operation
    loadFailed = 3,        // the library is there but does not load; the description says why
};
platform::Error loadError(LoadError code, std::string description = {});

using Completion = std::function<void(std::optional<platform::Error>)>;

// Opens the host's panel over window (the player's top-level QWidget, or
// null) while the languages are installed. Completion: none when they were;
// the caption cancellation error when stop was requested (before the call or
// before the host answered success) or the host reports a cancel (its own
// panel closed, a duplicate id); a LoadError; else the host's error.
void download(const CaptionLanguage& source, const CaptionLanguage& target, void* window, std::stop_token stop,
              Completion completion);

// The folder the library is looked for in; none: the main bundle's private
// frameworks folder. Tests point it at a library of their own.
void setFrameworksFolderForTesting(std::optional<std::filesystem::path> folder);

}  // namespace CaptionDownloadHostLoader
