#include "ui/XdgMimeAssociations.hpp"

#include <QMimeDatabase>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr int kProgramTimeoutMs = 10000;
// A desktop cache larger than this is not read (a real one is a few hundred KiB).
constexpr std::streamsize kMaxCacheBytes = 16 * 1024 * 1024;

struct ProgramRun {
    bool ran = false;
    int status = -1;
    std::string output;
    std::string errors;
};

ProgramRun runXdgMime(const QStringList& arguments) {
    ProgramRun run;
    QProcess process;
    process.start(QStringLiteral("xdg-mime"), arguments);  // an argument vector: no shell sees these
    if (!process.waitForStarted(kProgramTimeoutMs)) {
        run.errors = process.errorString().toStdString();
        return run;
    }
    if (!process.waitForFinished(kProgramTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        run.errors = "timed out";
        return run;
    }
    run.ran = process.exitStatus() == QProcess::NormalExit;
    run.status = process.exitCode();
    run.output = process.readAllStandardOutput().trimmed().toStdString();
    run.errors = process.readAllStandardError().trimmed().toStdString();
    return run;
}

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

XdgMimeAssociations::XdgMimeAssociations(std::string desktopId) : desktopId_(std::move(desktopId)) {}

std::optional<std::string> XdgMimeAssociations::contentType(const std::string& extension, bool isVideo) const {
    if (extension.empty()) return std::nullopt;
    const QMimeDatabase database;
    const QList<QMimeType> types =
        database.mimeTypesForFileName(QStringLiteral("file.") + QString::fromStdString(extension));
    const QString family = isVideo ? QStringLiteral("video/") : QStringLiteral("audio/");
    for (const QMimeType& type : types)
        if (type.name().startsWith(family)) return type.name().toStdString();
    // Some media types live under application/ (RealMedia, MXF).
    for (const QMimeType& type : types)
        if (!type.isDefault() && type.name().startsWith(QStringLiteral("application/"))) return type.name().toStdString();
    return std::nullopt;
}

std::vector<std::string> XdgMimeAssociations::associationFiles() {
    const char* home = std::getenv("HOME");
    const std::string homeDir = home ? home : "";
    std::vector<std::string> files{environmentOr("XDG_CONFIG_HOME", homeDir + "/.config") + "/mimeapps.list"};
    std::stringstream configDirs(environmentOr("XDG_CONFIG_DIRS", "/etc/xdg"));
    for (std::string dir; std::getline(configDirs, dir, ':');)
        if (!dir.empty()) files.push_back(dir + "/mimeapps.list");
    for (const std::string& folder : applicationFolders()) files.push_back(folder + "/mimeapps.list");
    return files;
}

std::optional<std::string> XdgMimeAssociations::defaultInList(const std::string& listText, const std::string& contentType) {
    std::stringstream lines(listText);
    bool inDefaults = false;
    const std::string prefix = contentType + "=";
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inDefaults = line == "[Default Applications]";
            continue;
        }
        if (!inDefaults || line.rfind(prefix, 0) != 0) continue;
        std::stringstream list(line.substr(prefix.size()));
        for (std::string id; std::getline(list, id, ';');)
            if (!id.empty()) return id;
    }
    return std::nullopt;
}

std::optional<std::string> XdgMimeAssociations::defaultApplication(const std::string& contentType) const {
    // Read as xdg-mime reads them (its query runs a shell script per type,
    // seconds on a busy machine): the first association file that names one.
    for (const std::string& path : associationFiles()) {
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        std::string text(static_cast<std::size_t>(kMaxCacheBytes), '\0');
        file.read(text.data(), kMaxCacheBytes);
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (auto id = defaultInList(text, contentType)) return id;
    }
    return std::nullopt;
}

std::vector<std::string> XdgMimeAssociations::applicationFolders() {
    const char* home = std::getenv("HOME");
    std::vector<std::string> folders{environmentOr("XDG_DATA_HOME", std::string(home ? home : "") + "/.local/share")};
    std::stringstream dirs(environmentOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty()) folders.push_back(dir);
    for (auto& folder : folders) folder += "/applications";
    return folders;
}

std::vector<std::string> XdgMimeAssociations::claimantsInCache(const std::string& cacheText, const std::string& contentType) {
    std::vector<std::string> ids;
    std::stringstream lines(cacheText);
    const std::string prefix = contentType + "=";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::stringstream list(line.substr(prefix.size()));
        for (std::string id; std::getline(list, id, ';');) {
            while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
            if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> XdgMimeAssociations::applicationsClaiming(const std::string& contentType) const {
    std::vector<std::string> ids;
    for (const std::string& folder : applicationFolders()) {
        std::ifstream file(folder + "/mimeinfo.cache", std::ios::binary);
        if (!file) continue;
        std::string text(static_cast<std::size_t>(kMaxCacheBytes), '\0');
        file.read(text.data(), kMaxCacheBytes);
        text.resize(static_cast<std::size_t>(file.gcount()));
        for (std::string& id : claimantsInCache(text, contentType))
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    return ids;
}

bool XdgMimeAssociations::setDefaultApplication(const std::string& application, const std::string& contentType,
                                                std::string* error) {
    const ProgramRun run = runXdgMime(
        {QStringLiteral("default"), QString::fromStdString(application), QString::fromStdString(contentType)});
    if (run.ran && run.status == 0) return true;
    if (error) {
        *error = !run.errors.empty() ? run.errors
                 : run.ran          ? "xdg-mime exited with status " + std::to_string(run.status)
                                    : "xdg-mime could not run";
    }
    return false;
}
