// QXCaptionDownloadHost: opens a small panel over a player window while the
// languages of a caption translation are made ready, one request per id, and
// reports the outcome through the request's completion exactly once. The
// panel hands the request its preparation (the package install) as soon as
// the event loop turns; closing the panel cancels the request.
//
// Threads: main thread only (the Qt event loop's); completions run there,
// synchronously for a duplicate id, for a cancel before the preparation
// started, and otherwise when the preparation reports.
#pragma once

#include "DownloadRequest.hpp"
#include "LanguagePreparation.hpp"

#include <map>
#include <memory>
#include <string>

class QWidget;

class QXCaptionDownloadHost {
public:
    QXCaptionDownloadHost() = delete;

    static void downloadWithSource(const std::string& source, const std::string& target, QWidget* window,
                                   const std::string& requestID, DownloadRequest::Completion completion);
    static void cancelWithRequestID(const std::string& requestID);

    // The requests in flight by id.
    static std::map<std::string, std::shared_ptr<DownloadRequest>>& requests();

    // What the panel hands each request; by default the package install of
    // the pair. Tests put their own.
    static void setPreparationFactory(PreparationFactory factory);

    static void showPanel(const std::string& source, const std::string& target, QWidget* window,
                          const std::shared_ptr<DownloadRequest>& request);
};
