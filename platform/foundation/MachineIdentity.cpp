/*
 * Derives a short machine model name and a system version from text files whose paths the caller
 * supplies. machineModel tries the DMI product name, then the CPU model name, and ends at
 * "unknown"; systemVersion tries the Debian version file, then the VERSION_ID line of os-release,
 * and ends at a default SystemVersion. A source that can't be read or holds nothing usable just
 * leads to the next one, so neither function reports an error.
 */
#include "platform/MachineIdentity.hpp"

#include "platform/BoundedFileRead.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

namespace platform {

namespace {

constexpr std::uint64_t kMaxIdentityFileBytes = 1 << 20;  // /proc/cpuinfo of many cores

std::optional<std::string> readText(const std::string& path) {
    BoundedFileRead r = readBoundedFile(path, kMaxIdentityFileBytes, 64 * 1024);
    if (r.status != BoundedFileRead::Status::ok) return std::nullopt;
    // bytes is a member of r, so without the move the return would copy it.
    return std::move(r.bytes);
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// Names firmware leaves when the maker filled in nothing.
bool placeholder(const std::string& name) {
    // Lowercasing makes the match ignore case. The whole name must match, and an empty name counts
    // as a placeholder too.
    std::string lower;
    for (const char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.empty() || lower == "to be filled by o.e.m." || lower == "system product name" ||
           lower == "default string" || lower == "not specified";
}

std::string cutToCharacters(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[cut] is the first byte dropped; while it is a continuation byte, the cut moves back.
    // With maxBytes 5, "abcdé" has 6 bytes and é starts at 4, so the result is "abcd".
    std::size_t cut = maxBytes;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return trimmed(text);
}

std::optional<std::string> cpuModelName(const std::string& cpuInfo) {
    const auto text = readText(cpuInfo);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = trimmed(std::string_view(line).substr(colon + 1));
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

// "12.5" -> 12, 5; "12" -> 12, 0; anything else: none.
std::optional<SystemVersion> parseVersion(std::string_view text) {
    SystemVersion v;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    auto [afterMajor, ec] = std::from_chars(p, end, v.major);
    // from_chars accepts a minus sign, so negative numbers are refused here. Text after the digits
    // is ignored.
    if (ec != std::errc() || v.major < 0) return std::nullopt;
    if (afterMajor < end && *afterMajor == '.') {
        auto [afterMinor, ec2] = std::from_chars(afterMajor + 1, end, v.minor);
        // A bad minor part doesn't spoil the major one: "12.x" gives 12, 0.
        if (ec2 != std::errc() || v.minor < 0) v.minor = 0;
        (void)afterMinor;
    }
    return v;
}

}  // namespace

std::string machineModel(const MachineIdentitySources& sources) {
    if (const auto product = readText(sources.dmiProductName)) {
        std::string name = trimmed(*product);
        if (!placeholder(name)) return cutToCharacters(std::move(name), kMachineModelMaxBytes);
    }
    if (auto cpu = cpuModelName(sources.cpuInfo)) return cutToCharacters(std::move(*cpu), kMachineModelMaxBytes);
    return "unknown";
}

SystemVersion systemVersion(const MachineIdentitySources& sources) {
    if (const auto debian = readText(sources.debianVersion)) {
        // Debian testing has a name here, such as "trixie/sid", which doesn't parse and so falls
        // through to os-release.
        if (const auto v = parseVersion(trimmed(*debian))) return *v;
    }
    if (const auto release = readText(sources.osRelease)) {
        std::istringstream lines(*release);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("VERSION_ID=", 0) != 0) continue;
            std::string value = trimmed(std::string_view(line).substr(11));
            // The size check keeps a lone quote from matching itself as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (const auto v = parseVersion(value)) return *v;
        }
    }
    return {};
}

}  // namespace platform
