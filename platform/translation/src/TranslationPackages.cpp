/*
 * Turns two language identifiers into Debian package names and finds which package would add the
 * pair. languageCodeSpellings widens each code, pairPackageCandidates joins the spellings into
 * names, and missingPairPackages looks these up through the query given to setPackageQuery or,
 * with none set, through apt-cache. Answers are kept per pair in one process-wide catalog behind a
 * mutex, which is not held while the query runs. A generation number keeps answers from a replaced
 * query out of that cache.
 */
#include "platform/TranslationPackages.hpp"
#include "platform/ThreadSafety.hpp"

#include "ProcessPipeline.hpp"

#include <algorithm>

namespace platform::translation {

namespace {

// Two-letter codes and the three-letter spellings Debian's pair packages use
// for them; Serbian, Croatian and Bosnian share one pair name (hbs), Malay
// appears as its individual language (zlm).
struct CodeSpelling {
    const char* twoLetter;
    const char* threeLetter;
};
// Neither column is unique: "ms" has two rows and "hbs" four. Row order sets the order of the
// spellings, and so which package name is preferred.
constexpr CodeSpelling kSpellings[] = {
    {"af", "afr"}, {"an", "arg"}, {"be", "bel"}, {"bg", "bul"}, {"br", "bre"}, {"bs", "hbs"}, {"ca", "cat"},
    {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"eu", "eus"},
    {"fr", "fra"}, {"gl", "glg"}, {"hi", "hin"}, {"hr", "hbs"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"},
    {"kk", "kaz"}, {"mk", "mkd"}, {"ms", "zlm"}, {"ms", "msa"}, {"mt", "mlt"}, {"nb", "nob"}, {"nl", "nld"},
    {"nn", "nno"}, {"no", "nor"}, {"oc", "oci"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"},
    {"sc", "srd"}, {"sh", "hbs"}, {"sl", "slv"}, {"sr", "hbs"}, {"sv", "swe"}, {"tt", "tat"}, {"uk", "ukr"},
    {"ur", "urd"},
};
// Languages of Debian's pairs that have no two-letter code.
constexpr const char* kThreeLetterOnly[] = {"ast", "frp", "szl"};

// A pair has at most a few spellings per language; this bounds the names
// handed to the package system in one query.
constexpr std::size_t kMaxCandidates = 32;
// `apt-cache policy` of a few dozen names prints a few kilobytes.
constexpr std::size_t kMaxPolicyOutput = 1 << 20;

// Keeps the first place of a value, since list order is order of preference.
void addUnique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

struct Catalog {
    platform::Mutex mutex;
    PackageQuery query GUARDED_BY(mutex);
    // A key with an empty value is an answer, nothing to install; a pair not yet answered has no
    // key.
    std::map<std::string, std::optional<std::string>> missingByPair GUARDED_BY(mutex);
    // Raised whenever the query is replaced, so a lookup under way can tell that its answers are
    // out of date.
    unsigned generation GUARDED_BY(mutex) = 0;
};

Catalog& catalog() {
    static Catalog instance;
    return instance;
}

}  // namespace

std::optional<std::string> languageCode(std::string_view identifier) {
    // Keeps what precedes the first "-" or "_": "pt_BR" gives "pt" and "EN" gives "en", while "x"
    // and "e1" give none.
    const std::string_view base = identifier.substr(0, identifier.find_first_of("-_"));
    if (base.size() < 2 || base.size() > 3) return std::nullopt;
    std::string code;
    for (char c : base) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower < 'a' || lower > 'z') return std::nullopt;
        code += lower;
    }
    return code;
}

// Three-letter spellings come first: "en" gives eng, en; "ms" gives zlm, msa, ms; "hbs" gives hbs,
// bs, hr, sh, sr. A valid code that is not in the table gives just itself, an invalid one an empty
// list.
std::vector<std::string> languageCodeSpellings(std::string_view identifier) {
    const auto code = languageCode(identifier);
    if (!code) return {};
    std::vector<std::string> threeLetter, twoLetter;
    if (code->size() == 2) twoLetter.push_back(*code);
    else threeLetter.push_back(*code);
    for (const auto& spelling : kSpellings) {
        if (*code == spelling.twoLetter) addUnique(threeLetter, spelling.threeLetter);
        // A three-letter code given: its own spelling first, then the
        // two-letter one (several two-letter codes may share it: "hbs").
        if (*code == spelling.threeLetter) addUnique(twoLetter, spelling.twoLetter);
    }
    for (auto& c : twoLetter) addUnique(threeLetter, std::move(c));
    return threeLetter;
}

// Both orders of each pair are listed, as one package serves both directions. For en and ca the
// first pass gives eng-cat, cat-eng, en-ca, ca-en and the second eng-ca, ca-eng, en-cat, cat-en,
// each with the prefix. Empty when either code is invalid.
std::vector<std::string> pairPackageCandidates(std::string_view source, std::string_view target) {
    const auto a = languageCodeSpellings(source), b = languageCodeSpellings(target);
    std::vector<std::string> out;
    if (a.empty() || b.empty()) return out;
    // Spellings of equal length first (eng-cat before en-cat), then mixed.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& s : a) {
            for (const auto& t : b) {
                if ((s.size() == t.size()) != (pass == 0)) continue;
                addUnique(out, "apertium-" + s + "-" + t);
                addUnique(out, "apertium-" + t + "-" + s);
            }
        }
    }
    // Cuts from the end, so the mixed spellings are the first to go.
    if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
    return out;
}

std::vector<std::string> tableLanguages() {
    std::vector<std::string> out;
    for (const auto& spelling : kSpellings) addUnique(out, spelling.twoLetter);
    for (const char* code : kThreeLetterOnly) addUnique(out, code);
    std::sort(out.begin(), out.end());
    return out;
}

// An unindented line ending in ":" names the package, and the fields below it belong to that name.
// "Installed: (none)" with "Candidate: 1.0-1" gives available but not installed. A name with
// neither field gets no entry.
std::map<std::string, PackageState> parseAptCachePolicy(std::string_view output) {
    std::map<std::string, PackageState> out;
    std::string current;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        // Steps past the newline; after a last line without one this lies beyond the end and stops
        // the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.front() != ' ' && line.back() == ':') {
            current = std::string(line.substr(0, line.size() - 1));
            continue;
        }
        if (current.empty()) continue;
        const auto field = line.find_first_not_of(' ');
        // Package fields are indented by two spaces; deeper lines are skipped.
        if (field == std::string_view::npos || field > 2) continue;  // the version table below
        line.remove_prefix(field);
        const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
            if (line.substr(0, key.size()) != key) return std::nullopt;
            std::string_view v = line.substr(key.size());
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            return v;
        };
        if (auto v = value("Installed:")) out[current].installed = !v->empty() && *v != "(none)";
        else if (auto c = value("Candidate:")) out[current].available = !c->empty() && *c != "(none)";
    }
    return out;
}

// None means that the query failed, which differs from an empty map, where no name was known.
std::optional<std::map<std::string, PackageState>> aptCachePolicyQuery(const std::vector<std::string>& names) {
    if (names.empty()) return std::map<std::string, PackageState>{};
    // The "--" ends the options, so no name can be read as one.
    std::vector<std::string> argv{"apt-cache", "policy", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    // No cancel test is passed, so this blocks until apt-cache ends.
    auto run = runPipeline({argv}, {}, {});
    if (!run || !run->succeeded || run->output.size() > kMaxPolicyOutput) return std::nullopt;
    return parseAptCachePolicy(run->output);
}

// Answers from the old query are dropped with it. An empty query brings back apt-cache.
void setPackageQuery(PackageQuery query) {
    Catalog& c = catalog();
    platform::MutexLock lock(c.mutex);
    c.query = std::move(query);
    c.missingByPair.clear();
    ++c.generation;
}

namespace {

// One package serves both directions: the pair's cache key orders its codes.
std::string pairKey(std::string_view source, std::string_view target) {
    // Both codes must be valid, as they are dereferenced unchecked; callers first make sure that
    // the pair has candidates. en and ca give "ca-en" in either order.
    auto a = *languageCode(source), b = *languageCode(target);
    if (b < a) std::swap(a, b);
    return a + "-" + b;
}

// The first installable candidate, none when one is installed already.
std::optional<std::string> missingAmong(const std::vector<std::string>& candidates,
                                        const std::map<std::string, PackageState>& states) {
    std::optional<std::string> missing;
    for (const auto& name : candidates) {
        const auto it = states.find(name);
        if (it == states.end()) continue;
        // The loop goes on after a first installable name because a later spelling may be
        // installed, which settles the pair.
        if (it->second.installed) return std::nullopt;
        if (it->second.available && !missing) missing = name;
    }
    return missing;
}

}  // namespace

std::optional<std::string> missingPairPackage(std::string_view source, std::string_view target) {
    // One target gives exactly one element, so front() is valid.
    return missingPairPackages(source, {std::string(target)}).front();
}

// Answers in the order of the targets. An empty element can mean an invalid code, a pair already
// installed, no installable package or a failed query.
std::vector<std::optional<std::string>> missingPairPackages(std::string_view source,
                                                            const std::vector<std::string>& targets) {
    std::vector<std::optional<std::string>> out(targets.size());
    Catalog& c = catalog();
    // The pairs not answered before, with their candidates.
    std::map<std::string, std::vector<std::string>> asked;
    PackageQuery query;
    unsigned generation = 0;
    {
        platform::MutexLock lock(c.mutex);
        for (const auto& target : targets) {
            auto candidates = pairPackageCandidates(source, target);
            if (candidates.empty()) continue;
            const std::string key = pairKey(source, target);
            // Tests for the key and not its value, so a pair known to need nothing is not asked
            // again. Targets with the same key, such as "en" and "en-GB", are asked once.
            if (c.missingByPair.count(key) == 0) asked.emplace(key, std::move(candidates));
        }
        // Copied together under the lock, so that the generation belongs to the query which is
        // called after the lock is released.
        query = c.query;
        generation = c.generation;
    }
    std::optional<std::map<std::string, PackageState>> states;
    if (!asked.empty()) {
        std::vector<std::string> names;
        for (const auto& [key, candidates] : asked) {
            for (const auto& name : candidates) addUnique(names, name);
        }
        // Asked once for every pair, without the lock: the package system may take seconds.
        states = query ? query(names) : aptCachePolicyQuery(names);
    }
    platform::MutexLock lock(c.mutex);
    std::map<std::string, std::optional<std::string>> answered;
    // A failed query stores nothing, so the next call asks again.
    if (states) {
        for (const auto& [key, candidates] : asked) {
            answered.emplace(key, missingAmong(candidates, *states));
            // If the query was replaced meanwhile, the answers still serve this call but are not
            // cached. When two threads asked for the same pair, emplace keeps the first answer.
            if (generation == c.generation) c.missingByPair.emplace(key, answered.at(key));
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (pairPackageCandidates(source, targets[i]).empty()) continue;
        const std::string key = pairKey(source, targets[i]);
        // This call's own answers come first; the cache fills in pairs that were known before. If
        // it was cleared in between, such a pair stays empty.
        if (auto it = answered.find(key); it != answered.end()) out[i] = it->second;
        else if (auto cached = c.missingByPair.find(key); cached != c.missingByPair.end()) out[i] = cached->second;
    }
    return out;
}

}  // namespace platform::translation
