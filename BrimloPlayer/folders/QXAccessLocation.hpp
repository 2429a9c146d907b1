// The protected places a path may lie in: places where a read may be refused
// or may wake something slow (a removable disk, a network share), and where
// background work must therefore not be the first to read. On this system:
//
//   volume     removable media mounted by the desktop under /media/<user>/<N>,
//              /media/<N> or /run/media/<user>/<N>: key "volume:" + N;
//              a network mount (nfs, cifs/smb3, sshfs, davfs, as listed in
//              /proc/self/mountinfo): key "network:" + its mount point;
//   homeFolder the user's desktop, documents and downloads folders as the XDG
//              user dirs name them (default ~/Desktop, ~/Documents,
//              ~/Downloads): keys "home:Desktop", "home:Documents",
//              "home:Downloads" whatever the folders are called;
//   appData    a sandboxed application's data folder ~/.var/app/<id>:
//              key "app:" + id.
//   cloud      kept for the granted list's vocabulary; no place here is
//              classified as cloud storage.
//
// Paths, roots and keys are byte strings and compare as bytes: two names the
// file system keeps apart (a composed and a decomposed accent, say) are two
// places.
//
// Threads: classify is pure given its context; the cached values (home path,
// user dirs) are computed once, thread-safely; the mount table is read afresh
// by systemContext().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct QXAccessLocation {
    enum class Kind { homeFolder, cloud, appData, volume };

    Kind kind = Kind::homeFolder;
    std::string key;
    std::string rootPath;

    bool operator==(const QXAccessLocation&) const = default;

    // What classification needs to know of the system; tests build their own.
    struct Context {
        std::string home;      // the user's home folder
        std::string userName;  // the login name (the /media/<user> level)
        // The user's protected home folders: (name used in the key, folder).
        std::vector<std::pair<std::string, std::string>> homeFolders;
        // Mount points of network file systems.
        std::vector<std::string> networkMountPoints;
    };

    // Classifies with the cached home path, user dirs and the current mount table.
    static std::optional<QXAccessLocation> classify(std::string_view path, std::string_view home);
    static std::optional<QXAccessLocation> classify(std::string_view path, const Context& context);

    // The home folder of the real user from the password database, else $HOME;
    // looked up once per process.
    static const std::string& userHomePath();
    // The context of this process now: cached home and user dirs, the mount
    // table as it stands.
    static Context systemContext();

    // Tilde expansion against home, "." and ".." components and repeated
    // separators resolved lexically, trailing "/" dropped (except for "/").
    static std::string standardizePath(std::string_view path, std::string_view home);

    // The remainder of path under root ("" when path is root itself), or none
    // when path does not lie under root.
    static std::optional<std::string_view> remainderUnder(std::string_view path, std::string_view root);
};

// The mount points of network file systems in a mountinfo text (the format of
// /proc/self/mountinfo), octal escapes decoded.
std::vector<std::string> networkMountPointsFromMountInfo(std::string_view mountInfo);
// The same for this process, read now; empty when the table cannot be read.
std::vector<std::string> currentNetworkMountPoints();
// Every mount point of a mountinfo text, in its order; and of this process.
std::vector<std::string> mountPointsFromMountInfo(std::string_view mountInfo);
std::vector<std::string> currentMountPoints();
// The desktop, documents and download folders of an XDG user-dirs file text
// ("$HOME/..." and absolute values), with the defaults for absent entries.
std::vector<std::pair<std::string, std::string>> homeFoldersFromUserDirs(std::string_view userDirsText,
                                                                         std::string_view home);
