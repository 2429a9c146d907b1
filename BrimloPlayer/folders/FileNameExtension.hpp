// The extension of a file name as the folder listings compare it: the text
// after the last dot, in ASCII lower case. ".hidden" has none; "a." has an
// empty one. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

inline std::string lowercaseExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}
