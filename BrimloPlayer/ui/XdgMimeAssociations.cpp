/*
 * Connects the default-player rules to the desktop: Qt's MIME database turns a file extension into
 * a content type, an XdgAssociationTable answers who opens or claims that type, and the xdg-mime
 * program makes a change. tableForQuestion picks the table, either the one a snapshot holds or a
 * new one for each question. A scan over many types should therefore ask a snapshot, or every
 * question reads the files again.
 */
#include "ui/XdgMimeAssociations.hpp"

#include <QMimeDatabase>
#include <QProcess>
#include <QStringList>

namespace {

constexpr int kProgramTimeoutMs = 10000;

struct ProgramRun {
    bool ran = false;
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs xdg-mime and blocks until it ends or a wait times out. ran becomes true only after a normal
// exit, so a crash, a failed start and a timeout all leave it false.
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
        // Gives the killed program up to a second to end before the QProcess object is destroyed.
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

}  // namespace

XdgMimeAssociations::XdgMimeAssociations(std::string desktopId) : desktopId_(std::move(desktopId)) {}

// The extension is expected without its dot: "mkv" is looked up as "file.mkv". One extension may
// match several types, so the wanted family is searched first and application/ types only after
// it.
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

XdgMimeAssociations::XdgMimeAssociations(std::string desktopId, std::shared_ptr<const XdgAssociationTable> table)
    : desktopId_(std::move(desktopId)), table_(std::move(table)) {}

std::shared_ptr<const XdgAssociationTable> XdgMimeAssociations::tableForQuestion() const {
    return table_ ? table_ : std::make_shared<const XdgAssociationTable>(XdgAssociationTable::sourcesFromEnvironment());
}

// Uses new because the constructor that takes a table is private and make_unique could not reach
// it. The result points to a const object, so setDefaultApplication cannot be called through it.
std::unique_ptr<const QXDefaultPlayer::Associations> XdgMimeAssociations::snapshot() const {
    return std::unique_ptr<const QXDefaultPlayer::Associations>(new XdgMimeAssociations(
        desktopId_, std::make_shared<const XdgAssociationTable>(XdgAssociationTable::sourcesFromEnvironment())));
}

std::optional<std::string> XdgMimeAssociations::defaultApplication(const std::string& contentType) const {
    return tableForQuestion()->defaultApplication(contentType);
}

std::vector<std::string> XdgMimeAssociations::applicationsClaiming(const std::string& contentType) const {
    return tableForQuestion()->applicationsClaiming(contentType);
}

bool XdgMimeAssociations::setDefaultApplication(const std::string& application, const std::string& contentType,
                                                std::string* error) {
    const ProgramRun run = runXdgMime(
        {QStringLiteral("default"), QString::fromStdString(application), QString::fromStdString(contentType)});
    if (run.ran && run.status == 0) return true;
    // The program's own error text comes first. A silent exit with code 4 gives "xdg-mime exited
    // with status 4". On success *error is left untouched.
    if (error) {
        *error = !run.errors.empty() ? run.errors
                 : run.ran          ? "xdg-mime exited with status " + std::to_string(run.status)
                                    : "xdg-mime could not run";
    }
    return false;
}
