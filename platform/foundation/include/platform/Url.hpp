// platform::Url: the URL an engine call receives (NSURL's place). File URLs
// carry an absolute path; any other URL keeps its scheme and the rest as it
// came so the callee can refuse it the documented way. Plain value.
#pragma once

#include <string>
#include <utility>

namespace platform {

class Url {
public:
    Url() = default;
    static Url fileURL(std::string path) { return Url("file", std::move(path)); }
    static Url other(std::string scheme, std::string rest) { return Url(std::move(scheme), std::move(rest)); }

    bool isFileURL() const { return scheme_ == "file"; }
    const std::string& scheme() const { return scheme_; }
    // The file path of a file URL; the text after "scheme:" otherwise.
    const std::string& path() const { return path_; }
    bool operator==(const Url&) const = default;

private:
    Url(std::string scheme, std::string path) : scheme_(std::move(scheme)), path_(std::move(path)) {}
    std::string scheme_;
    std::string path_;
};

}  // namespace platform
