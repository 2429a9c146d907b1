// The desktop's media-type associations as the default-player rules see them:
// content types from shared-mime-info, the default opener of a type read from
// the mimeapps.list files, its change through xdg-mime (run from an argument
// vector, never a shell), and
// the applications that declare a type from the desktop entries' caches
// (applications/mimeinfo.cache under the XDG data folders).
//
// Threads: any; a change runs xdg-mime to its end (at most 10 s).
#pragma once

#include "shell/QXDefaultPlayer.hpp"

#include <string>
#include <vector>

class XdgMimeAssociations final : public QXDefaultPlayer::Associations {
public:
    // desktopId: this application's desktop entry ("<application id>.desktop").
    explicit XdgMimeAssociations(std::string desktopId);

    std::optional<std::string> contentType(const std::string& extension, bool isVideo) const override;
    std::optional<std::string> defaultApplication(const std::string& contentType) const override;
    std::vector<std::string> applicationsClaiming(const std::string& contentType) const override;
    bool setDefaultApplication(const std::string& application, const std::string& contentType,
                               std::string* error) override;
    std::string thisApplication() const override { return desktopId_; }

    // The application folders searched for mimeinfo.cache, most important first:
    // $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
    // /usr/local/share:/usr/share), each with "/applications".
    static std::vector<std::string> applicationFolders();
    // The association files, most important first: mimeapps.list in
    // $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS and the application folders.
    static std::vector<std::string> associationFiles();
    // The first desktop id a mimeapps.list text's [Default Applications] names for the type.
    static std::optional<std::string> defaultInList(const std::string& listText, const std::string& contentType);
    // The desktop ids a mimeinfo.cache text lists for the type.
    static std::vector<std::string> claimantsInCache(const std::string& cacheText, const std::string& contentType);

private:
    std::string desktopId_;
};
