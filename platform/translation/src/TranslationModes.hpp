// Apertium mode files: the folder, the file of a pair, and a mode turned into
// the argument vectors of its stages. A mode is a shell pipeline of the form
// prog 'arg' ... | prog ...; we never hand it to a shell: only plain words,
// single-quoted words, "|" and the two placeholders $1 (the generator's
// unknown-word option, here -n: no marks) and $2 (the tagger's options, here
// none) are accepted, anything else makes the mode unusable.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::translation {

std::string modesDir();
// The installed mode file of the pair in any code spelling ("eng-spa",
// "en-es"); none when not installed or a code is not [a-z]{2,3}.
std::optional<std::string> modeFile(const std::string& source, const std::string& target);
// The stages of a mode's text; none when it holds anything but the accepted forms.
std::optional<std::vector<std::vector<std::string>>> parseMode(const std::string& text);

}  // namespace platform::translation
