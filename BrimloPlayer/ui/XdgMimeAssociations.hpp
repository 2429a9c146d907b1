// The desktop's media-type associations as the default-player rules see them:
// content types from shared-mime-info; the default opener of a type and the
// applications that declare it from the association files and the desktop
// entries' caches, read as the freedesktop rules read them
// (ui/XdgAssociationTable); a change through xdg-mime (run from an argument
// vector, never a shell).
//
// Threads: any, one call at a time per object (a snapshot belongs to its
// scan); a change runs xdg-mime to its end (at most 10 s).
#pragma once

#include "shell/QXDefaultPlayer.hpp"
#include "ui/XdgAssociationTable.hpp"

#include <memory>
#include <string>
#include <vector>

class XdgMimeAssociations final : public QXDefaultPlayer::Associations {
public:
    // desktopId: this application's desktop entry ("<application id>.desktop").
    explicit XdgMimeAssociations(std::string desktopId);

    std::optional<std::string> contentType(const std::string& extension, bool isVideo) const override;
    // Each answer reads the association files afresh, unless this is a snapshot.
    std::optional<std::string> defaultApplication(const std::string& contentType) const override;
    std::vector<std::string> applicationsClaiming(const std::string& contentType) const override;
    bool setDefaultApplication(const std::string& application, const std::string& contentType,
                               std::string* error) override;
    std::string thisApplication() const override { return desktopId_; }
    // Answers from one XdgAssociationTable: every file read once for the whole scan.
    std::unique_ptr<const QXDefaultPlayer::Associations> snapshot() const override;

private:
    XdgMimeAssociations(std::string desktopId, std::shared_ptr<const XdgAssociationTable> table);
    std::shared_ptr<const XdgAssociationTable> tableForQuestion() const;

    std::string desktopId_;
    std::shared_ptr<const XdgAssociationTable> table_;  // a snapshot's; null: read afresh
};
