/*
 * Decides whether a path lies in a removable volume, a network mount, a protected home folder or a
 * sandboxed application's data folder, and gives the place a key and a root path. A path is first
 * standardized as text, then tried against those four in that order, and the first match wins. The
 * containment tests go through remainderUnder(), which compares whole path components. The facts
 * about the system come from a Context: the user name, home and user dirs are computed once per
 * process, while the mount table is parsed again for each systemContext() call.
 */
#include "folders/QXAccessLocation.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr std::string_view kMediaRoot = "/media";
constexpr std::string_view kRunMediaRoot = "/run/media";
constexpr std::string_view kAppDataFolder = ".var/app";

// The text of a remainder up to its first "/", or none when that is empty.
std::optional<std::string_view> firstComponent(std::string_view remainder) {
    // Without a "/" find() gives npos and substr() takes the whole remainder, so "USB" and
    // "USB/a.mkv" both yield "USB".
    const std::string_view first = remainder.substr(0, remainder.find('/'));
    if (first.empty()) return std::nullopt;
    return first;
}

std::string joinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    if (out.empty() || out.back() != '/') out += '/';
    out += b;
    return out;
}

std::optional<QXAccessLocation> volumeAt(std::string_view root, std::string_view name) {
    return QXAccessLocation{QXAccessLocation::Kind::volume, "volume:" + std::string(name), joinPath(root, name)};
}

// /media/<user>/<N>, /media/<N>, /run/media/<user>/<N>.
std::optional<QXAccessLocation> classifyRemovable(std::string_view path, const QXAccessLocation::Context& ctx) {
    // The user level is required here: "/run/media/user/USB/a.mkv" gives key "volume:USB" and root
    // "/run/media/user/USB", while "/run/media/user" alone is no volume.
    if (auto rest = QXAccessLocation::remainderUnder(path, kRunMediaRoot)) {
        const auto user = firstComponent(*rest);
        if (!user) return std::nullopt;
        const std::string userRoot = joinPath(kRunMediaRoot, *user);
        const auto inner = QXAccessLocation::remainderUnder(path, userRoot);
        if (!inner) return std::nullopt;
        if (const auto name = firstComponent(*inner)) return volumeAt(userRoot, *name);
        return std::nullopt;
    }
    if (auto rest = QXAccessLocation::remainderUnder(path, kMediaRoot)) {
        const auto first = firstComponent(*rest);
        if (!first) return std::nullopt;
        // udisks mounts under a folder named after the user; older systems
        // mount straight under /media.
        if (!ctx.userName.empty() && *first == ctx.userName) {
            // With userName "user", "/media/user/USB/x" has root "/media/user/USB". If the name is
            // unknown or differs, the folder below /media is itself taken as the volume, giving
            // key "volume:user" and root "/media/user".
            const std::string userRoot = joinPath(kMediaRoot, *first);
            const auto inner = QXAccessLocation::remainderUnder(path, userRoot);
            if (const auto name = inner ? firstComponent(*inner) : std::nullopt) return volumeAt(userRoot, *name);
            return std::nullopt;
        }
        return volumeAt(kMediaRoot, *first);
    }
    return std::nullopt;
}

std::optional<QXAccessLocation> classifyNetwork(std::string_view path, const QXAccessLocation::Context& ctx) {
    // The innermost mount point holding the path.
    const std::string* best = nullptr;
    for (const auto& mount : ctx.networkMountPoints) {
        // A network file system mounted at "/" would hold every absolute path, so it is left out.
        if (mount.empty() || mount == "/") continue;
        if (!QXAccessLocation::remainderUnder(path, mount)) continue;
        // All candidates are leading parts of the same path, so the longest one is the deepest
        // mount.
        if (!best || mount.size() > best->size()) best = &mount;
    }
    if (!best) return std::nullopt;
    return QXAccessLocation{QXAccessLocation::Kind::volume, "network:" + *best, *best};
}

// The password database comes before $HOME, so a changed environment variable matters only when
// the database has no usable entry. Empty when neither gives a home.
std::string lookUpHome() {
    const uid_t uid = getuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 when the system names no limit.
    if (size <= 0) size = 16384;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r() returns 0 even when the user has no entry; only a null result tells. The
    // strings point into buffer, so they are copied into the returned std::string before it goes
    // away.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] != '\0')
        return result->pw_dir;
    if (const char* home = std::getenv("HOME")) return home;
    return {};
}

// An empty result is allowed: classifyRemovable() then skips the /media/<user> level.
std::string lookUpUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name)
        return result->pw_name;
    return {};
}

// Reads at most limit bytes and cuts off the rest. The size is not asked for beforehand, because
// files under /proc report 0. A file that cannot be opened looks the same as an empty one.
std::string readSmallFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto digit = [](char c) { return c >= '0' && c <= '7'; };
        // All three digits must be present, otherwise the backslash is kept as it stands. "\040"
        // becomes 0*64 + 4*8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && digit(field[i + 1]) && digit(field[i + 2]) &&
            digit(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// The match is exact: "fuse.sshfs" counts, other "fuse." types outside the list do not.
bool isNetworkFileSystem(std::string_view type) {
    static constexpr std::string_view kTypes[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "davfs",
                                                  "fuse.davfs"};
    for (auto t : kTypes)
        if (type == t) return true;
    return false;
}

}  // namespace

// Both arguments should already be standardized, since only bytes are compared. "/media/a" under
// "/media" gives "a", "/media" gives an empty remainder, and "/media2" gives none because the rest
// does not begin with "/".
std::optional<std::string_view> QXAccessLocation::remainderUnder(std::string_view path, std::string_view root) {
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return std::nullopt;
    std::string_view rest = path.substr(root.size());
    // "/" as root: every absolute path lies under it.
    if (!rest.empty() && rest.front() != '/' && !(root.size() > 0 && root.back() == '/')) return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
}

// Works on the text alone, without touching the disk, so symbolic links are not followed.
// "/a/./b//../c" becomes "/a/c". Only "~" and "~/..." are expanded; "~name" stays an ordinary
// component.
std::string QXAccessLocation::standardizePath(std::string_view path, std::string_view home) {
    std::string expanded;
    if (!path.empty() && path.front() == '~' && (path.size() == 1 || path[1] == '/')) {
        expanded = std::string(home);
        expanded.append(path.substr(1));
    } else {
        expanded = std::string(path);
    }
    const bool absolute = !expanded.empty() && expanded.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = expanded;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." that could not be resolved in a relative path must stay: "../../x" keeps
            // both, as removing one would name another folder.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // A relative path that cancels out, such as "a/..", means the current folder; only empty input
    // stays empty.
    if (out.empty() && !absolute && !expanded.empty()) out = ".";
    return out;
}

std::optional<QXAccessLocation> QXAccessLocation::classify(std::string_view rawPath, const Context& ctx) {
    // home is put into the same form as the path, so a trailing "/" in it cannot spoil the
    // comparisons below.
    const std::string home = standardizePath(ctx.home, ctx.home);
    const std::string path = standardizePath(rawPath, home);
    if (path.empty() || path.front() != '/') return std::nullopt;

    // Mount locations are tried before home, so they are found even when home is unknown. A
    // network share mounted at /media/user/nas is caught here and gets the key "volume:nas", not a
    // "network:" one.
    if (auto removable = classifyRemovable(path, ctx)) return removable;
    if (auto network = classifyNetwork(path, ctx)) return network;

    if (home.empty() || home == "/") return std::nullopt;
    const auto underHome = remainderUnder(path, home);
    // The home folder itself is not a protected place; at least one component below it is needed.
    if (!underHome || !firstComponent(*underHome)) return std::nullopt;

    for (const auto& [name, folder] : ctx.homeFolders) {
        const std::string root = standardizePath(folder, home);
        // A user dir set to the home folder itself is switched off.
        if (root == home || !remainderUnder(root, home)) continue;
        // An empty remainder also counts, so the folder itself matches. When the folders are
        // nested, the first in the list wins.
        if (remainderUnder(path, root)) return QXAccessLocation{Kind::homeFolder, "home:" + name, root};
    }

    const std::string appRoot = joinPath(home, kAppDataFolder);
    if (const auto rest = remainderUnder(path, appRoot)) {
        if (const auto id = firstComponent(*rest))
            return QXAccessLocation{Kind::appData, "app:" + std::string(*id), joinPath(appRoot, *id)};
    }
    return std::nullopt;
}

// The cached user dirs belong to the cached home. For another home the default folder names are
// used and no configuration file is read. The comparison is on raw bytes, so pass the value of
// userHomePath() to keep the configured folders.
std::optional<QXAccessLocation> QXAccessLocation::classify(std::string_view path, std::string_view home) {
    Context ctx = systemContext();
    if (home != ctx.home) {
        ctx.homeFolders = homeFoldersFromUserDirs({}, home);
        ctx.home = std::string(home);
    }
    return classify(path, ctx);
}

// The process's values are never destroyed: listings on pool threads may still
// read them while the process exits.
const std::string& QXAccessLocation::userHomePath() {
    static const std::string* home = new std::string(standardizePath(lookUpHome(), ""));
    return *home;
}

QXAccessLocation::Context QXAccessLocation::systemContext() {
    static const std::string* userName = new std::string(lookUpUserName());
    // Read once per process, so later changes to user-dirs.dirs are not seen. A relative
    // XDG_CONFIG_HOME is ignored in favour of ~/.config.
    static const auto* homeFolders = new std::vector<std::pair<std::string, std::string>>([] {
        const std::string& home = userHomePath();
        std::string configHome;
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') configHome = xdg;
        else configHome = home + "/.config";
        return homeFoldersFromUserDirs(readSmallFile(configHome + "/user-dirs.dirs", 64 * 1024), home);
    }());
    return Context{userHomePath(), *userName, *homeFolders, currentNetworkMountPoints()};
}

namespace {

// Calls take(mount point, file-system type) for every well-formed line.
template <class Take>
void forEachMount(std::string_view text, Take take) {
    // Fields are split before they are unescaped: a space inside a mount point is still "\040"
    // here and cannot break the line apart.
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::vector<std::string_view> fields;
        std::string_view l = line;
        while (!l.empty()) {
            const auto sp = l.find(' ');
            fields.push_back(l.substr(0, sp));
            l = sp == std::string_view::npos ? std::string_view{} : l.substr(sp + 1);
        }
        if (fields.size() < 7) continue;
        // The number of optional fields varies, so the type is found through the "-" after them.
        // In "36 35 0:50 / /mnt/nas rw shared:1 - nfs4 src rw" the mount point is field 4, the
        // dash is field 7 and the type is field 8. Starting at 6 skips a mount point that is
        // itself named "-".
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size()) continue;
        take(unescapeMountField(fields[4]), fields[dash + 1]);
    }
}

}  // namespace

std::vector<std::string> networkMountPointsFromMountInfo(std::string_view text) {
    std::vector<std::string> out;
    forEachMount(text, [&](std::string mountPoint, std::string_view type) {
        if (isNetworkFileSystem(type)) out.push_back(std::move(mountPoint));
    });
    return out;
}

std::vector<std::string> mountPointsFromMountInfo(std::string_view text) {
    std::vector<std::string> out;
    forEachMount(text, [&](std::string mountPoint, std::string_view) { out.push_back(std::move(mountPoint)); });
    return out;
}

std::vector<std::string> currentNetworkMountPoints() {
    // The table of a busy desktop is a few tens of KiB.
    return networkMountPointsFromMountInfo(readSmallFile("/proc/self/mountinfo", 1 << 20));
}

std::vector<std::string> currentMountPoints() {
    return mountPointsFromMountInfo(readSmallFile("/proc/self/mountinfo", 1 << 20));
}

// The result has one entry for each row of kEntries, in that order, even for empty text. The key
// name is fixed, so a renamed folder keeps its key.
std::vector<std::pair<std::string, std::string>> homeFoldersFromUserDirs(std::string_view text,
                                                                         std::string_view home) {
    struct Entry {
        const char* variable;
        const char* keyName;
        const char* fallback;
    };
    static constexpr Entry kEntries[] = {{"XDG_DESKTOP_DIR", "Desktop", "Desktop"},
                                         {"XDG_DOCUMENTS_DIR", "Documents", "Documents"},
                                         {"XDG_DOWNLOAD_DIR", "Downloads", "Downloads"}};
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : kEntries) {
        std::optional<std::string> value;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            const std::string_view var = entry.variable;
            // The "=" must follow the name directly, which rejects longer names with the same
            // beginning as well as commented-out lines.
            if (line.substr(0, var.size()) != var || line.substr(var.size(), 1) != "=") continue;
            std::string_view v = line.substr(var.size() + 1);
            if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
            v = v.substr(1, v.size() - 2);
            // With home "/home/user", "$HOME/Films" becomes "/home/user/Films". Values that are
            // neither under $HOME nor absolute are ignored and leave an earlier assignment in
            // force.
            if (v.substr(0, 5) == "$HOME" && (v.size() == 5 || v[5] == '/'))
                value = std::string(home) + std::string(v.substr(5));
            else if (!v.empty() && v.front() == '/')
                value = std::string(v);
            // The last assignment wins, as when the file is sourced.
        }
        out.emplace_back(entry.keyName, value ? *value : joinPath(home, entry.fallback));
    }
    return out;
}
