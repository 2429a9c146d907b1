// Path identity of the recents store: two paths name the same file when they
// are equal as Unicode text under canonical equivalence (precomposed and
// decomposed forms of the same characters are equal). No case folding, no
// resolution of symbolic links. Pure function, any thread.
#pragma once

#include <string_view>

// Text that is not valid UTF-8 is compared byte for byte.
bool recentPathsEqual(std::string_view a, std::string_view b);
