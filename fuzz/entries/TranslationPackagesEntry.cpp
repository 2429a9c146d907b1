// The package system's answers about translation packages: `apt-cache
// policy` output read as the package query reads it, and two language
// identifiers (the input's first two lines) turned into package names, which
// must never hold anything but lower-case letters and dashes.
#include "FuzzCheck.hpp"
#include "FuzzEntries.hpp"

#include "platform/TranslationPackages.hpp"

#include <string_view>

namespace brimlo::fuzz {

void translationPackages(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, state] : platform::translation::parseAptCachePolicy(text)) {
        BRIMLO_FUZZ_CHECK(!name.empty());
        (void)state;
    }
    const std::size_t firstEnd = text.find('\n');
    const std::string_view source = text.substr(0, firstEnd);
    const std::string_view rest = firstEnd == std::string_view::npos ? std::string_view{} : text.substr(firstEnd + 1);
    const std::string_view target = rest.substr(0, rest.find('\n'));
    if (const auto code = platform::translation::languageCode(source))
        BRIMLO_FUZZ_CHECK(code->size() >= 2 && code->size() <= 3);
    for (const auto& name : platform::translation::pairPackageCandidates(source, target)) {
        BRIMLO_FUZZ_CHECK(name.rfind("apertium-", 0) == 0);
        BRIMLO_FUZZ_CHECK(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos);
    }
}

}  // namespace brimlo::fuzz
