/*
 * Tests how a language pair is turned into the name of a package that could be installed for it.
 * Language codes give candidate names, the package system is asked about them, and the first one
 * that is available but not installed is the answer. The tests put their own function in place of
 * that question and count its calls, which shows what the cache holds. That function is shared
 * state, so each test that sets it resets it before its captured locals go out of scope.
 */
#include "platform/TranslationPackages.hpp"
#include "platform/TranslationSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using namespace platform::translation;

namespace {

// Cuts the list but never pads it, so a list shorter than expected still fails the comparison.
std::vector<std::string> firstNames(std::vector<std::string> names, std::size_t count) {
    if (names.size() > count) names.resize(count);
    return names;
}

}  // namespace

TEST(TranslationPackages, PackageNamesComeOnlyFromLetterCodes) {
    struct Case {
        const char* source;
        const char* target;
        std::vector<std::string> first;  // the leading candidates, in order
    };
    const Case cases[] = {
        // Three-letter spellings first, both orders, then the transitional two-letter names.
        {"en", "es", {"apertium-eng-spa", "apertium-spa-eng", "apertium-en-es", "apertium-es-en"}},
        {"es", "en", {"apertium-spa-eng", "apertium-eng-spa", "apertium-es-en", "apertium-en-es"}},
        // Three-letter codes given; a region is ignored, case does not matter.
        {"eng", "CAT", {"apertium-eng-cat", "apertium-cat-eng", "apertium-en-ca", "apertium-ca-en"}},
        {"fr-FR", "es_ES", {"apertium-fra-spa", "apertium-spa-fra", "apertium-fr-es", "apertium-es-fr"}},
        // A code outside the table spells only itself.
        {"ast", "es", {"apertium-ast-spa", "apertium-spa-ast", "apertium-ast-es", "apertium-es-ast"}},
        {"sr", "en", {"apertium-hbs-eng", "apertium-eng-hbs", "apertium-sr-en", "apertium-en-sr"}},
        // Refused: no package name is ever built from these.
        {"en/../x", "es", {}},
        {"e", "es", {}},
        {"engl", "es", {}},
        {"en", "", {}},
        {"e1", "es", {}},
        {"en", "es;rm", {}},
        {"é", "es", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        const auto names = pairPackageCandidates(c.source, c.target);
        EXPECT_EQ(firstNames(names, c.first.size()), c.first);
        // With nothing expected, the comparison above cuts the names to zero and passes whatever
        // they were, so refusal needs its own check.
        if (c.first.empty()) {
            EXPECT_TRUE(names.empty());
        }
        for (const auto& name : names) EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
    }
}

TEST(TranslationPackages, ReadsAptCachePolicy) {
    const auto states = parseAptCachePolicy(
        "apertium-eng-cat:\n"
        "  Installed: (none)\n"
        "  Candidate: 1.0.1-5\n"
        "  Version table:\n"
        "     1.0.1-5 500\n"
        "        500 http://example.invalid/debian bookworm/main amd64 Packages\n"
        "apertium-en-es:\n"
        "  Installed: 0.8.1-2\n"
        "  Candidate: 0.8.1-2\n"
        "apertium-gone:\n"
        "  Installed: (none)\n"
        "  Candidate: (none)\n");
    // Installed "(none)" reads as not installed. Candidate "(none)" means there is no version to
    // install, so the package is listed but not available. The size must hold first, because at()
    // throws on an absent name.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_TRUE(states.at("apertium-eng-cat").available);
    EXPECT_FALSE(states.at("apertium-eng-cat").installed);
    EXPECT_TRUE(states.at("apertium-en-es").installed);
    EXPECT_FALSE(states.at("apertium-gone").available);
}

TEST(TranslationPackages, TheMissingPackageIsTheFirstInstallableCandidateCachedPerPair) {
    std::atomic<int> queries{0};
    setPackageQuery([&](const std::vector<std::string>& names) -> std::optional<std::map<std::string, PackageState>> {
        ++queries;
        std::map<std::string, PackageState> known;
        for (const auto& name : names) {
            if (name == "apertium-fr-es" || name == "apertium-eng-cat") known[name] = {true, false};
            if (name == "apertium-eo-en") known[name] = {true, true};  // installed, but only into Esperanto
            // An empty optional means the question failed, which differs from an answer that
            // leaves a name out: only the latter may be cached.
            if (name == "apertium-ja-en") return std::nullopt;         // the package system cannot answer
        }
        return known;
    });
    EXPECT_EQ(missingPairPackage("fr", "es"), "apertium-fr-es");
    EXPECT_EQ(missingPairPackage("es", "fr"), "apertium-fr-es");
    EXPECT_EQ(missingPairPackage("ca", "en"), "apertium-eng-cat");
    // fr-es took one question, its reverse came from the cache, and ca-en took the second.
    EXPECT_EQ(queries.load(), 2) << "one question per pair, whichever way round";
    EXPECT_EQ(missingPairPackage("en", "eo"), std::nullopt) << "its package is installed already";
    EXPECT_EQ(missingPairPackage("en", "ja"), std::nullopt);
    EXPECT_EQ(missingPairPackage("en", "ja"), std::nullopt);
    // One question for en-eo and two for en-ja, whose failure was not remembered: 2 + 1 + 2 = 5.
    EXPECT_EQ(queries.load(), 5) << "a failed question is asked again";
    EXPECT_EQ(missingPairPackage("en/", "es"), std::nullopt);
    EXPECT_EQ(queries.load(), 5) << "an invalid code asks nothing";
    // The function refers to the local counter, so it must be removed before the test returns.
    setPackageQuery({});
}

TEST(TranslationPackages, ManyTargetsAreAskedOfThePackageSystemOnce) {
    std::atomic<int> queries{0};
    std::vector<std::string> asked;
    setPackageQuery([&](const std::vector<std::string>& names) -> std::optional<std::map<std::string, PackageState>> {
        ++queries;
        // Keeps only the names of the latest question, which the duplicate check below relies on.
        asked = names;
        std::map<std::string, PackageState> known;
        for (const auto& name : names) {
            if (name == "apertium-fr-es" || name == "apertium-eng-cat") known[name] = {true, false};
            if (name == "apertium-eo-en") known[name] = {true, true};
        }
        return known;
    });
    EXPECT_EQ(missingPairPackage("es", "fr"), "apertium-fr-es");
    EXPECT_EQ(queries.load(), 1);
    // A mix of cases whose answers must stay at their own positions: ca can be installed, fr and
    // ja have no known package with English, eo is installed already, x/ is an invalid code, and
    // the second ca must get the same answer as the first without being asked twice.
    const std::vector<std::string> targets = {"ca", "fr", "eo", "ja", "x/", "ca"};
    const std::vector<std::optional<std::string>> expected = {"apertium-eng-cat", std::nullopt, std::nullopt,
                                                              std::nullopt,       std::nullopt, "apertium-eng-cat"};
    // English with five languages: one question; fr-es was not among them.
    EXPECT_EQ(missingPairPackages("en", targets), expected);
    EXPECT_EQ(queries.load(), 2) << "one question for every pair not asked before";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "apertium-eng-cat"), 1) << "each name asked once";
    EXPECT_EQ(missingPairPackages("en", targets), expected);
    // The reverse of a pair asked above. That its answer was "nothing to install" is cached too,
    // since the question itself succeeded.
    EXPECT_EQ(missingPairPackage("ja", "en"), std::nullopt);
    EXPECT_EQ(queries.load(), 2) << "every pair answered from the cache";
    setPackageQuery({});
}
