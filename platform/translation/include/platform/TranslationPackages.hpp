// Which Debian package brings the apertium pair of two languages. Language
// codes are ISO 639-1 or 639-3 ("en", "eng"); a region or script after "-" or
// "_" is ignored, and only [a-z]{2,3} codes (after lower-casing) ever become
// part of a package name, so no text from outside reaches a package manager
// or a path. Debian names a pair either way round and with either code length
// ("apertium-eng-cat", "apertium-fr-es", "apertium-spa-cat"), and keeps the
// old two-letter names as transitional packages ("apertium-en-es"): every
// spelling is a candidate, the three-letter ones first.
//
// What the package system knows comes from one query function: PackageKit's
// Resolve where the program installs one, else `apt-cache policy` started
// with an argument vector. Answers are cached per pair for the life of the
// process (a failed query is not cached).
//
// Threads: every function may be called from any thread; the query runs on
// the caller's thread and may block for as long as the package system takes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::translation {

// The code of a language identifier ("en-US" -> "en"), lower-cased; none when
// it is not two or three letters a-z.
std::optional<std::string> languageCode(std::string_view identifier);

// Every spelling of a code that Debian's pair names use: its three-letter
// forms first, then the two-letter one ("en" -> eng, en; "nb" -> nob, nb);
// a code outside the table spells only itself. Empty for an invalid code.
std::vector<std::string> languageCodeSpellings(std::string_view identifier);

// The candidate package names of the pair, both orders, most current spelling
// first; empty when either code is invalid.
std::vector<std::string> pairPackageCandidates(std::string_view source, std::string_view target);

// The two-letter code of every language in the table (three-letter where the
// language has none), sorted.
std::vector<std::string> tableLanguages();

struct PackageState {
    bool available = false;  // the package system can install it
    bool installed = false;
};
// The state of each name the package system knows; unknown names are left
// out. None when the package system cannot be asked.
using PackageQuery = std::function<std::optional<std::map<std::string, PackageState>>(const std::vector<std::string>&)>;

// `apt-cache policy NAME...` (argument vector, no shell) and its answer.
std::optional<std::map<std::string, PackageState>> aptCachePolicyQuery(const std::vector<std::string>& names);
// The package states in `apt-cache policy` output.
std::map<std::string, PackageState> parseAptCachePolicy(std::string_view output);

// Replaces the query (a PackageKit one, or a test's) and forgets every cached
// answer; an empty function restores `apt-cache policy`.
void setPackageQuery(PackageQuery query);

// The package that would bring the pair: the first candidate the package
// system can install and has not installed. None when no candidate is
// installable, when one is installed already (the pair does not translate
// this way) or when the package system cannot be asked.
std::optional<std::string> missingPairPackage(std::string_view source, std::string_view target);
// missingPairPackage of source with each target, in the targets' order; the
// pairs not answered before are asked of the package system in one query.
std::vector<std::optional<std::string>> missingPairPackages(std::string_view source,
                                                            const std::vector<std::string>& targets);

}  // namespace platform::translation
