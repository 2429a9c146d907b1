/*
 * Holds a URL as a scheme and the text after it, and takes the last path component and the
 * extension from that text.
 */
#include "platform/Url.hpp"

#include <algorithm>

namespace platform {

Url Url::fileURL(std::string path) {
    Url url;
    url.scheme_ = "file";
    url.path_ = std::move(path);
    return url;
}

Url Url::other(std::string scheme, std::string rest) {
    Url url;
    url.scheme_ = std::move(scheme);
    url.path_ = std::move(rest);
    return url;
}

std::string Url::lastPathComponent() const {
    std::string_view p = path_;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string(p);
    // A single character holding a slash is the root "/", which has no last component. "/music/a/"
    // gives "a".
    if (p.size() == 1) return {};
    return std::string(p.substr(slash + 1));
}

std::string Url::lowercasePathExtension() const {
    const std::string name = lastPathComponent();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".profile" gives none, while "A.TAR.GZ"
    // gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    // Only ASCII letters change, whatever the locale, so the bytes of other UTF-8 characters stay
    // intact.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return ext;
}

std::string Url::absoluteString() const {
    if (isFileURL()) return "file://" + path_;
    return scheme_ + ":" + path_;
}

}  // namespace platform
