// File-manager order of names: the localized comparison people see in file
// managers: letters compared without regard to case (accents still count),
// runs of digits compared by their numeric value ("Episode 2" before
// "Episode 10"). ICU collation with numeric ordering at secondary strength,
// in the locale of LC_ALL, LC_COLLATE or LANG (the root collation under the C
// locale).
//
// Names that are not valid UTF-8 compare with their bad bytes replaced by
// U+FFFD; names that compare equal keep their given order.
//
// Threads: any; each call uses a collator of its own.
#pragma once

#include "platform/Url.hpp"

#include <string>
#include <string_view>
#include <vector>

// Negative, zero or positive as a sorts before, with or after b.
int finderOrderCompare(std::string_view a, std::string_view b);

// Stable sort of names into file-manager order.
void sortNamesFinderOrder(std::vector<std::string>& names);

// Stable sort of URLs by their last path component into file-manager order.
void sortUrlsFinderOrder(std::vector<platform::Url>& urls);
