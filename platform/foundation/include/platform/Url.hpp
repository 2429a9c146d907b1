// A URL as the programs hand it around: a scheme and, for file URLs, an
// absolute path. Only file URLs are ever played; anything else is kept as it
// came so whoever receives it can refuse it the documented way. Plain value,
// any thread.
#pragma once

#include <string>

namespace platform {

class Url {
public:
    Url() = default;

    // A file URL for an absolute path (a relative path is taken as it stands).
    static Url fileURL(std::string path);
    // Any other URL, e.g. "https://example.org/a.mp4": scheme and the rest.
    static Url other(std::string scheme, std::string rest);

    bool isFileURL() const { return scheme_ == "file"; }
    bool isEmpty() const { return scheme_.empty(); }
    const std::string& scheme() const { return scheme_; }
    // The file path of a file URL; the text after "scheme:" otherwise.
    const std::string& path() const { return path_; }

    // The last path component ("movie.MKV" for "/a/movie.MKV"), empty for "/".
    std::string lastPathComponent() const;
    // The extension of the last component, lower-cased, without the dot;
    // empty when there is none ("archive.tar.gz" gives "gz", ".hidden" none).
    std::string lowercasePathExtension() const;
    // "file:///a/b.mkv" for file URLs, "scheme:rest" otherwise.
    std::string absoluteString() const;

    bool operator==(const Url&) const = default;

private:
    std::string scheme_;
    std::string path_;
};

}  // namespace platform
