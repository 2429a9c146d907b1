/*
 * Works out how much memory the process may use and how much it holds. physicalMemoryBytes takes
 * the smaller of the machine's RAM and the tightest cgroup limit; cgroupMemoryLimitBytes finds
 * that limit by reading the process's group paths and walking them up to the cgroup root.
 * processFootprintBytes adds resident and swapped memory. A result of 0 means unknown or no limit,
 * so it must not be compared as a size.
 */
#include "platform/SystemMemory.hpp"

#include "platform/BoundedFileRead.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform {

namespace {

constexpr std::uint64_t kMaxSmallFileBytes = 64 * 1024;

std::optional<std::string> readSmall(const std::string& path) {
    BoundedFileRead r = readBoundedFile(path, kMaxSmallFileBytes, kMaxSmallFileBytes);
    if (r.status != BoundedFileRead::Status::ok) return std::nullopt;
    return std::move(r.bytes);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parseBytes(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number; digits followed by anything else are refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The smallest limit in file from the group's folder up to the root.
std::uint64_t smallestLimitUpwards(const std::filesystem::path& root, std::string_view groupPath, const char* file) {
    // relative_path drops the leading slash; joining an absolute path would discard root.
    std::filesystem::path relative = std::filesystem::path(std::string(groupPath)).relative_path();
    std::uint64_t limit = 0;
    for (;;) {
        const auto text = readSmall((root / relative / file).string());
        if (text) {
            const auto bytes = parseBytes(*text);  // "max" does not parse: no limit
            // A group is also bound by its ancestors' limits, so the smallest one wins; 0 still
            // means none found.
            if (bytes && *bytes > 0 && (limit == 0 || *bytes < limit)) limit = *bytes;
        }
        // For "/a/b" the folders read are root/a/b, root/a and root. The empty path stands for
        // root, so the test comes after the read.
        if (relative.empty()) break;
        relative = relative.parent_path();
    }
    return limit;
}

}  // namespace

std::uint64_t machinePhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which would turn into a huge unsigned product.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t cgroupMemoryLimitBytes(const MemoryLimitSources& sources) {
    const auto text = readSmall(sources.procSelfCgroup);
    if (!text) return 0;
    std::uint64_t limit = 0;
    auto consider = [&](std::uint64_t bytes) {
        if (bytes > 0 && (limit == 0 || bytes < limit)) limit = bytes;
    };
    const std::filesystem::path root(sources.cgroupRoot);
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // "hierarchy-id:controllers:path"; the path may itself hold colons.
        const auto first = line.find(':');
        if (first == std::string::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers(line.data() + first + 1, second - first - 1);
        const std::string_view path(line.data() + second + 1, line.size() - second - 1);
        // The cgroup v2 entry has ID 0 and no controllers, as in "0::/user.slice".
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            consider(smallestLimitUpwards(root, path, "memory.max"));
            continue;
        }
        // A cgroup v1 entry lists its controllers with commas, so "cpu,memory" is split and each
        // name compared whole.
        std::string_view rest = controllers;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view name = rest.substr(0, comma);
            if (name == "memory") {
                consider(smallestLimitUpwards(root / "memory", path, "memory.limit_in_bytes"));
                break;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return limit;
}

std::uint64_t physicalMemoryBytes(std::uint64_t machineBytes, const MemoryLimitSources& sources) {
    const std::uint64_t limit = cgroupMemoryLimitBytes(sources);
    if (limit == 0) return machineBytes;
    if (machineBytes == 0) return limit;
    // A cgroup v1 group without a limit reports a huge number, which the machine's size caps here.
    return std::min(machineBytes, limit);
}

std::uint64_t physicalMemoryBytes() { return physicalMemoryBytes(machinePhysicalMemoryBytes()); }

std::uint64_t processFootprintBytes(const std::string& smapsRollup) {
    const auto text = readSmall(smapsRollup);
    if (!text) return 0;
    std::uint64_t kib = 0;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        const bool rss = line.rfind("Rss:", 0) == 0;
        // The colon keeps "SwapPss:" from counting as swap.
        const bool swap = line.rfind("Swap:", 0) == 0;
        if (!rss && !swap) continue;
        std::string_view value(line);
        value.remove_prefix(rss ? 4 : 5);
        value = trimmed(value);
        // "2048 kB" becomes "2048 " here, and parseBytes trims the space.
        if (value.size() > 2 && value.substr(value.size() - 2) == "kB") value.remove_suffix(2);
        if (const auto n = parseBytes(value)) kib += *n;
    }
    // 2048 kB resident and 512 kB swapped give 2560 * 1024 = 2621440 bytes.
    return kib * 1024;
}

}  // namespace platform
