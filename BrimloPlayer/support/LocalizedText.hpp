// User-visible texts of the application, looked up by dotted key ("chrome.memc.status.noMedia").
//
// The string tables themselves live in the platform layer; the application installs
// their lookup once at start, on the main thread, before any window exists. Until a
// lookup is installed (and in tests that install none) every key stands for itself,
// so a missing table shows the key rather than an empty label.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

using TextLookup = std::function<std::string(std::string_view key)>;

// Replaces the process-wide lookup; an empty function restores "the key is the text".
// Texts cached by CachedLocalizedText are looked up again after a replacement.
void setTextLookup(TextLookup lookup);

// The localized text of key through the installed lookup.
std::string localizedText(std::string_view key);

// Fills a localized format with string arguments: "%@" takes the next argument,
// "%1$@" ... "%9$@" a numbered one, "%%" is a percent sign; anything else is
// copied as it stands and a missing argument is empty. The format never reaches
// printf, so a table entry (or a file name among the arguments) cannot act as a
// conversion directive.
std::string fillTextFormat(std::string_view format, std::initializer_list<std::string_view> arguments);

// One key looked up on first use and kept until the lookup is replaced.
class CachedLocalizedText {
public:
    explicit CachedLocalizedText(std::string key) : key_(std::move(key)) {}
    std::string get();

private:
    const std::string key_;
    std::mutex mutex_;
    std::uint64_t generation_ = 0;  // guarded by mutex_; 0: never looked up
    std::string text_;              // guarded by mutex_
};
