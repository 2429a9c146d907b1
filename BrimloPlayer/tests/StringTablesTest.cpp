// The string tables against the code that reads them: every key the
// application and the engine look up has an English text, every format text
// carries the directives its caller fills, and every other language's table
// keeps English's directives.
//
// The keys are collected from the sources: every string literal (outside
// comments) of a text-key family, in the application, the engine, the preview
// program and the captions library. A key built at run time from pieces is
// not seen here; keep lookups to whole literal keys.
#include "platform/Bundle.hpp"
#include "platform/PluralFormat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The build passes in the source root, so these tests read the tables and the code as they stand
// in the source tree, not copies made by a build.
const fs::path kSourceRoot = BRIMLO_SOURCE_ROOT;
const fs::path kTablesDir = kSourceRoot / "share" / "BrimloPlayer" / "strings";

// The first dotted word of every text key.
const std::set<std::string> kKeyFamilies = {
    "alert", "app",    "captions", "chrome",   "clearHistory", "defaultPlayer", "dovi",  "emptyState",
    "error", "hdr",    "hint",     "lang",     "media",    "memc",         "menu",          "playback", "quicklook", "renderer",
    "privacy", "settings",
    "subtitle", "timeline", "track", "welcome",
};

// The folders whose code looks texts up.
const char* const kLookupFolders[] = {"BrimloPlayer", "media-core", "BrimloPlayerQuickLook", "captions-download"};

// A file that cannot be opened gives an empty text and no error. For a table that then fails as
// not being a JSON object; for a source it means no keys.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The string literals of a C++ source, without those inside comments and
// character literals. Escapes are kept as written (keys never hold any).
std::vector<std::string> stringLiterals(const std::string& source) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = source.size();
    while (i < n) {
        // The order of the branches matters. Comments go first so that quotes inside them are not
        // seen, raw literals come before plain ones, and digit separators before character
        // literals.
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            // Stops on the newline itself, which the last branch then steps over. A comment on the
            // last line without a newline ends the scan, and the literals found so far are
            // returned.
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (c == 'R' && i + 1 < n && source[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '_'))) {
            // The delimiter stands between the quote and the parenthesis. For R"x(a"b)x" the
            // closing text is )x", so the quote after a does not end the literal and the result is
            // a"b.
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = source.find(close, open + 1);
            if (end == std::string::npos) break;
            out.push_back(source.substr(open + 1, end - open - 1));
            i = end + close.size();
        } else if (c == '\'' && i > 0 && i + 1 < n && std::isxdigit(static_cast<unsigned char>(source[i - 1])) &&
                   std::isxdigit(static_cast<unsigned char>(source[i + 1]))) {
            // Only this one character is skipped. Taken as an opening quote, it would swallow the
            // source up to the next apostrophe, with any key in between.
            ++i;  // a digit separator (10'000'000), not a character literal
        } else if (c == '"' || c == '\'') {
            std::string literal;
            ++i;
            while (i < n && source[i] != c) {
                // The backslash is copied here and the character after it by the next line, so an
                // escaped quote does not end the literal.
                if (source[i] == '\\' && i + 1 < n) literal.push_back(source[i++]);
                literal.push_back(source[i++]);
            }
            ++i;
            // Character literals are read to their end in the same way but dropped; otherwise the
            // quote in '"' would open a string and turn the rest of the source inside out.
            if (c == '"') out.push_back(std::move(literal));
        } else {
            ++i;
        }
    }
    return out;
}

// A literal counts as a key when its first dotted word is a known family and the rest is made of
// letters, digits, dots and underscores. "qx.turbo.rate" fails on the family, and a sentence that
// starts with a family word fails on its spaces.
bool isTextKey(const std::string& literal) {
    const auto dot = literal.find('.');
    if (dot == std::string::npos || !kKeyFamilies.contains(literal.substr(0, dot))) return false;
    // The dot found above means the literal is not empty, so back() has a character to read.
    if (literal.back() == '.') return false;  // a prefix, not a key
    return std::all_of(literal.begin(), literal.end(),
                       [](unsigned char ch) { return std::isalnum(ch) || ch == '.' || ch == '_'; });
}

// Every text key written in the code, with the first file that names it.
std::map<std::string, std::string> lookedUpKeys() {
    std::map<std::string, std::string> keys;
    for (const char* folder : kLookupFolders) {
        const fs::path base = kSourceRoot / folder;
        // A folder that is absent is passed over, since the directory iterator would throw on it.
        if (!fs::exists(base)) continue;
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& path = it->path();
            // Tests name made-up keys, such as menu.x below, which would then need an English
            // text. The call must come before the continue: it acts on the loop's next ++it, which
            // then does not enter the folder.
            if (it->is_directory() && (path.filename() == "tests" || path.filename() == "bench")) {
                it.disable_recursion_pending();
                continue;
            }
            const std::string ext = path.extension().string();
            if (!it->is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".in")) continue;
            // A key that is already there keeps its first file. The order in which a directory is
            // walked is not fixed, so the file named in a failure may differ between machines.
            for (const std::string& literal : stringLiterals(readText(path)))
                if (isTextKey(literal)) keys.emplace(literal, fs::relative(path, kSourceRoot).string());
        }
    }
    return keys;
}

using Table = std::map<std::string, std::string>;

// On failure why holds the reason and the result is empty; on success why is left as it was. One
// value that is not text rejects the whole table.
std::optional<Table> loadTable(const fs::path& file, std::string* why) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
    // broken and empty files both end in the check below.
    const auto json = nlohmann::json::parse(readText(file), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        *why = "not a JSON object";
        return std::nullopt;
    }
    Table table;
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!it.value().is_string()) {
            *why = it.key() + " is not text";
            return std::nullopt;
        }
        // A key written twice in the file has already become one entry here; keysAsWritten is what
        // finds such repeats.
        table.emplace(it.key(), it.value().get<std::string>());
    }
    return table;
}

// The directives of a format text, by the argument each takes (positions
// resolved): "%2$@ of %1$d" gives {1: "d", 2: "@"}. The length modifier stays
// part of the conversion ("%lld" is "lld"); flags, width and precision do not
// change what a directive takes. "%%" is text. Malformed directives are
// reported under argument 0.
struct Directives {
    std::map<int, std::string> byArgument;
    // True as soon as one directive is numbered, even if the others are not.
    bool positional = false;
    // Set when a percent sign is not followed by a complete directive. Such a directive gets no
    // entry in byArgument, so this flag must be checked as well.
    bool malformed = false;
    // Compares what each argument takes, so "%1$@" equals "%@". The two flags are left out of the
    // comparison.
    bool operator==(const Directives& o) const { return byArgument == o.byArgument; }
};

// Each percent sign is read in printf order: position, flags, width, precision, length modifier,
// and then one conversion character, either a letter or "@".
Directives directivesOf(const std::string& text) {
    Directives d;
    // Only directives without a number take from this counter, so "%2$@ %d" gives the "@" to
    // argument 2 and the "d" to argument 1.
    int next = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 1 < text.size() && text[i + 1] == '%') {
            // Steps over the second percent sign as well, which would otherwise start a directive
            // of its own.
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int position = 0;
        // k looks ahead while j stays put, because digits are a position only when "$" follows. In
        // "%2$@" the 2 is the argument; in "%12d" there is no "$", so j is still before the 12 and
        // the width loop reads it.
        std::size_t k = j;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        if (k > j && k < text.size() && text[k] == '$') {
            position = std::stoi(text.substr(j, k - j));
            d.positional = true;
            j = k + 1;
        }
        while (j < text.size() && std::string_view("-+ #0").find(text[j]) != std::string_view::npos) ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '.') {
            ++j;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
        }
        // Flags, width and precision lie before this point, so "%.1f" is recorded as "f" and
        // "%lld" as "lld".
        const std::size_t lengthStart = j;
        while (j < text.size() && std::string_view("hlqzjt").find(text[j]) != std::string_view::npos) ++j;
        // Either the text has ended or the next character cannot be a conversion. i still stands
        // on the percent sign, so the scan resumes right after it: "% %d" is malformed but still
        // yields its "%d".
        if (j >= text.size() || !(std::isalpha(static_cast<unsigned char>(text[j])) || text[j] == '@')) {
            d.malformed = true;
            continue;
        }
        const int argument = position > 0 ? position : next++;
        // An argument used twice keeps one entry, that of its last directive, so a text may repeat
        // "%1$@" and still match.
        d.byArgument[argument] = text.substr(lengthStart, j + 1 - lengthStart);
        // The loop's own ++i then moves past the conversion character.
        i = j;
    }
    return d;
}

// Gives one readable line such as "1:%d 2:%@ ", sorted by argument and not by place in the text.
// The tests compare these lines, so a failure shows both sides and a malformed text cannot equal a
// good one.
std::string describe(const Directives& d) {
    std::ostringstream out;
    for (const auto& [argument, conversion] : d.byArgument) out << argument << ":%" << conversion << ' ';
    if (d.malformed) out << "(malformed)";
    return out.str();
}

// What each caller passes, argument by argument, and whether its filler
// understands numbered directives ("%2$@"). Fillers:
//   formatLocalized   %@ %d %u %f with flags, width, precision and positions
//   fillTextFormat    %@ and %1$@ ... %9$@
//   the engine's HDR detail and track titles: plain sequential "%@", "%d", "%lld"
struct Expected {
    // Conversions in argument order, spelled as directivesOf records them with the length
    // modifier, so "ld" and "d" do not match each other.
    std::vector<std::string> arguments;
    // When false, a numbered directive fails in every table, even if its arguments are right.
    bool positionsAllowed;
};
// Works both ways: a listed key must exist in English with exactly these directives, and a key
// that is not listed must have none. A new format text therefore needs a row here in the same
// change.
const std::map<std::string, Expected> kFormatKeys = {
    {"captions.download.consent.message", {{"@", "@", "@"}, true}},
    {"captions.download.error.installFailed", {{"@", "@"}, true}},
    {"captions.download.error.noPackage", {{"@", "@"}, true}},
    {"captions.dialog.behindTitle", {{"@", "d"}, true}},
    {"captions.dialog.eta", {{"@"}, true}},
    {"captions.dialog.jumpAheadETA", {{"@"}, true}},
    {"captions.dialog.queued", {{"@"}, true}},
    {"captions.dialog.queuedTitle", {{"@"}, true}},
    {"captions.dialog.running", {{"d"}, true}},
    {"captions.dialog.runningTitle", {{"@"}, true}},
    {"captions.dialog.stillGeneratingTitle", {{"@", "d"}, true}},
    {"captions.error.readFailed", {{"@"}, true}},
    {"captions.error.saveOutput", {{"@"}, true}},
    {"captions.error.translationStillMissing", {{"@", "@"}, true}},
    {"captions.error.translationUnsupported", {{"@", "@"}, true}},
    {"captions.existing.file", {{"@"}, true}},
    {"captions.menu.done", {{"@"}, true}},
    {"captions.menu.failed", {{"@"}, true}},
    {"captions.menu.running", {{"d"}, true}},
    {"captions.menu.runningOther", {{"@", "d"}, true}},
    {"captions.menu.savingOther", {{"@"}, true}},
    {"captions.menu.stoppingOther", {{"@"}, true}},
    {"captions.menu.unsaved", {{"@"}, true}},
    {"captions.menu.waitingOther", {{"@"}, true}},
    {"captions.quit.message", {{"@"}, true}},
    {"captions.quit.savingMessage", {{"@"}, true}},
    {"captions.quit.title", {{"d"}, true}},
    {"captions.status.detectingSample", {{"d"}, true}},
    {"captions.status.done", {{"@"}, true}},
    {"captions.status.downloading", {{"d"}, true}},
    {"captions.status.failed", {{"@"}, true}},
    {"captions.status.loadingExisting", {{"@"}, true}},
    {"captions.status.queued", {{"@"}, true}},
    {"captions.status.speechSameLanguage", {{"@"}, true}},
    {"captions.status.subtitleSameLanguage", {{"@"}, true}},
    {"captions.status.supersededBy", {{"@"}, true}},
    {"captions.status.transcribingAt", {{"d", "@"}, true}},
    {"captions.status.transcribingETA", {{"d", "@", "@"}, true}},
    {"captions.status.translating", {{"d"}, true}},
    {"captions.track.generated", {{"@"}, true}},
    {"captions.track.generatedBilingual", {{"@"}, true}},
    {"captions.welcome.background", {{"@", "d"}, true}},
    {"captions.welcome.saving", {{"@"}, true}},
    {"captions.welcome.stopping", {{"@"}, true}},
    {"captions.welcome.waitingForPlayback", {{"@"}, true}},
    {"chrome.memc.tooltip.withSourceFPS", {{"@", "@"}, true}},
    {"error.operationFailedFmt", {{"@", "@"}, true}},
    {"hint.openingFmt", {{"@"}, true}},
    {"hdr.colorLineFmt", {{"@", "@", "d"}, true}},
    {"hdr.formatCompatFmt", {{"@", "@"}, true}},
    {"hdr.outputLineFmt", {{"@", "@"}, false}},
    {"hdr.peakAvgFmt", {{"d", "d"}, true}},
    {"hdr.peakFmt", {{"d"}, true}},
    {"hdr.resolutionLineFmt", {{"d", "d", "@"}, true}},
    {"media.value.audioOutputFmt", {{"@"}, true}},
    {"media.value.durationFmt", {{"f"}, true}},
    {"media.value.maxcllFmt", {{"d"}, true}},
    {"media.value.maxfallFmt", {{"d"}, true}},
    {"memc.status.budget.activeFmt", {{"u", "u", "ld", "f", "u"}, true}},
    {"memc.status.budget.bufferingFmt", {{"ld"}, true}},
    {"memc.status.budget.engineFailedFmt", {{"@"}, true}},
    {"memc.status.budget.memoryFmt", {{"f"}, true}},
    {"memc.status.displayCadenceFmt", {{"f", "f"}, true}},
    {"playback.notice.seekLandedAfterMissing", {{"@", "@"}, true}},
    {"playback.notice.skippedMissing", {{"@", "@"}, true}},
    {"renderer.edrPassthroughFmt", {{"f"}, true}},
    {"renderer.xdrBoostFmt", {{"f"}, true}},
    {"screenshot.notice.savedToFmt", {{"@"}, true}},
    {"subtitle.load.failed", {{"@", "@"}, true}},
    {"track.audioChannelsFmt", {{"@", "d"}, false}},
    {"track.audioFmt", {{"lld"}, false}},
    {"track.subtitleFmt", {{"lld"}, false}},
    {"welcome.remainFmt", {{"@"}, true}},
    {"welcome.versionFmt", {{"@"}, true}},
};

// The counted texts: ICU message patterns filled by formatPlural with the
// count as argument 0 and this many further texts (1, 2, ...). Each table
// gives the forms its own language tells apart.
const std::map<std::string, int> kCountedKeys = {
    {"captions.quit.unsavedMessage", 0},
    {"defaultPlayer.done.message", 0},
    {"defaultPlayer.fail.message", 0},
    {"media.value.audioChannelsFmt", 1},
    {"playback.notice.skippedMissingCount", 0},
};

Directives expectedDirectives(const Expected& e) {
    Directives d;
    // Places count from 0 and arguments from 1: {"@", "d"} becomes {1: "@", 2: "d"}, the form
    // directivesOf gives for "%@ %d".
    for (std::size_t i = 0; i < e.arguments.size(); ++i) d.byArgument[static_cast<int>(i) + 1] = e.arguments[i];
    return d;
}

// ASSERT needs a function that returns void, so a failed load is reported with EXPECT and an empty
// table is returned. Callers that look up keys then report them as missing too.
Table englishTable() {
    std::string why;
    auto table = loadTable(kTablesDir / "en.json", &why);
    EXPECT_TRUE(table.has_value()) << "en.json: " << why;
    return table ? *table : Table{};
}

}  // namespace

TEST(StringTables, TheSourceScanFindsTheKeysItShould) {
    const auto keys = lookedUpKeys();
    // A floor against a scan that quietly finds too little, as the next test checks only the keys
    // found here and would pass with none.
    EXPECT_GT(keys.size(), 90u);
    for (const char* key : {"app.displayName", "welcome.emptyList", "emptyState.reason.generic", "alert.playFailed",
                            "error.openFailed", "renderer.decoder.ffmpegSW", "media.value.durationFmt", "lang.zhHant"})
        EXPECT_TRUE(keys.contains(key)) << key;
    // Comments and non-key literals are not taken.
    EXPECT_EQ(stringLiterals("a(\"menu.x\"); // \"menu.y\"\n/* \"menu.z\" */ R\"(menu.w)\" '\"' 1'000'000'0 \"menu.v\""),
              (std::vector<std::string>{"menu.x", "menu.w", "menu.v"}));
    // The first has no known family, and the second ends in a dot and so is a prefix. Only the
    // third is a whole key.
    EXPECT_FALSE(isTextKey("qx.turbo.rate"));
    EXPECT_FALSE(isTextKey("dovi.status."));
    EXPECT_TRUE(isTextKey("dovi.status.active"));
}

TEST(StringTables, EveryLookedUpKeyHasAnEnglishText) {
    const Table english = englishTable();
    for (const auto& [key, file] : lookedUpKeys()) {
        const auto it = english.find(key);
        if (it == english.end()) {
            ADD_FAILURE() << key << " (looked up in " << file << ") has no English text";
            // Goes on with the next key, so one run lists every missing text with a file that
            // needs it.
            continue;
        }
        EXPECT_FALSE(it->second.empty()) << key;
        // A text equal to its key would put the raw key on screen while still counting as present.
        EXPECT_NE(it->second, key) << key << " is its own text";
    }
}

TEST(StringTables, EnglishFormatsCarryWhatTheirCallersPass) {
    const Table english = englishTable();
    for (const auto& [key, expected] : kFormatKeys) {
        const auto it = english.find(key);
        // Ends the whole test at the first missing key, since the iterator is read right after
        // this.
        ASSERT_NE(it, english.end()) << key;
        const Directives got = directivesOf(it->second);
        EXPECT_FALSE(got.malformed) << key;
        // Compared by argument, so the English text may use the arguments in another order as long
        // as it numbers them.
        EXPECT_EQ(describe(got), describe(expectedDirectives(expected))) << key << ": \"" << it->second << "\"";
    }
    // A text outside the list must not hold a directive: its caller fills nothing.
    for (const auto& [key, text] : english) {
        if (kFormatKeys.contains(key)) continue;
        const Directives got = directivesOf(text);
        EXPECT_TRUE(got.byArgument.empty() && !got.malformed)
            << key << ": \"" << text << "\" holds a directive: list the key in kFormatKeys with what its caller passes";
    }
}

TEST(StringTables, EveryTableKeepsEnglishDirectives) {
    const Table english = englishTable();
    std::size_t tables = 0;
    for (const auto& entry : fs::directory_iterator(kTablesDir)) {
        if (entry.path().extension() != ".json") continue;
        ++tables;
        const std::string language = entry.path().stem().string();
        std::string why;
        const auto table = loadTable(entry.path(), &why);
        if (!table) {
            ADD_FAILURE() << language << ": " << why;
            continue;
        }
        for (const auto& [key, text] : *table) {
            SCOPED_TRACE(language + " " + key);
            const auto en = english.find(key);
            if (en == english.end()) {
                ADD_FAILURE() << "a key English does not have";
                continue;
            }
            EXPECT_FALSE(text.empty());
            const Directives got = directivesOf(text);
            EXPECT_FALSE(got.malformed) << text;
            // A translation may change the word order: "%2$@ of %1$d" matches an English "%d of
            // %@". Without the numbers the same order would hand each argument to the wrong
            // directive, and the two lines would differ.
            EXPECT_EQ(describe(got), describe(directivesOf(en->second))) << text;
            // English is one of the tables in the folder, so it is held to this rule as well.
            if (auto it = kFormatKeys.find(key); it != kFormatKeys.end() && !it->second.positionsAllowed) {
                EXPECT_FALSE(got.positional) << "numbered directives are not understood here: " << text;
            }
        }
    }
    // Without a floor, a folder with no tables would pass with nothing checked.
    EXPECT_GE(tables, 1u);
}

// The keys of a table as the file writes them, repeats included.
std::vector<std::string> keysAsWritten(const fs::path& file) {
    std::vector<std::string> keys;
    const nlohmann::json::parser_callback_t collect = [&keys](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
        // Depth 1 is the table's own level; keys of an object nested inside a value are deeper and
        // left out.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
        // Returning true keeps the value, so that the parsed result can be checked as a whole
        // below.
        return true;
    };
    const auto parsed = nlohmann::json::parse(readText(file), collect, /*allow_exceptions=*/false);
    // A broken file may have given some keys before the error. They are replaced by this one
    // marker, which the caller then reports as not being an English key.
    if (!parsed.is_object()) keys.assign(1, "(not a JSON object)");
    return keys;
}

// Every offered language has a text for every English key and nothing else, so
// no person meets an English line in another language; each table is sorted by
// key, so an added key has one place to go.
TEST(StringTables, EveryTableHoldsTheEnglishKeysSorted) {
    const Table english = englishTable();
    std::size_t tables = 0;
    for (const auto& entry : fs::directory_iterator(kTablesDir)) {
        if (entry.path().extension() != ".json") continue;
        ++tables;
        const std::string language = entry.path().stem().string();
        SCOPED_TRACE(language);
        const std::vector<std::string> keys = keysAsWritten(entry.path());
        // Starting at 1 gives every key a predecessor. The comparison is strict, so a repeat fails
        // as well as a wrong order, and it goes by bytes: upper-case letters come before
        // lower-case ones.
        for (std::size_t i = 1; i < keys.size(); ++i)
            EXPECT_LT(keys[i - 1], keys[i]) << (keys[i - 1] == keys[i] ? "written twice" : "out of order");
        // The set drops repeats, which were reported above, and serves both directions of the
        // comparison with English.
        const std::set<std::string> have(keys.begin(), keys.end());
        for (const auto& [key, text] : english) EXPECT_TRUE(have.count(key)) << "missing " << key;
        for (const std::string& key : have) EXPECT_TRUE(english.count(key)) << "not an English key: " << key;
    }
    EXPECT_GE(tables, 17u);
}

// A counted text has a form for every plural category of its table's
// language (Russian: one, few, many, other), reads as ICU reads it, and
// carries the further texts its caller passes; no other text is counted.
TEST(StringTables, EveryCountedTextHasTheFormsOfItsLanguage) {
    std::size_t tables = 0;
    for (const auto& entry : fs::directory_iterator(kTablesDir)) {
        if (entry.path().extension() != ".json") continue;
        ++tables;
        const std::string language = entry.path().stem().string();
        std::string why;
        const auto table = loadTable(entry.path(), &why);
        ASSERT_TRUE(table) << language << ": " << why;
        // The file's name without its extension is the language code, so ru.json is checked
        // against the Russian categories.
        const std::vector<std::string> needed = platform::pluralCategories(language);
        // An empty list would leave the loop over the categories with nothing to check, and the
        // table would pass.
        ASSERT_FALSE(needed.empty()) << language;
        for (const auto& [key, further] : kCountedKeys) {
            SCOPED_TRACE(language + " " + key);
            const auto it = table->find(key);
            ASSERT_NE(it, table->end());
            const std::vector<std::string> offered = platform::pluralCategoriesOffered(it->second);
            for (const std::string& category : needed)
                EXPECT_TRUE(std::find(offered.begin(), offered.end(), category) != offered.end())
                    << "no \"" << category << "\" form: " << it->second;
            // Checked in both directions: with one further text {1} must appear and {2} must not;
            // with none, neither may appear.
            for (int n = 1; n <= 2; ++n) {
                const bool uses = it->second.find("{" + std::to_string(n) + "}") != std::string::npos;
                EXPECT_EQ(uses, n <= further) << "argument {" << n << "}: " << it->second;
            }
            // 21 takes the same Russian form as 1. A form that spells out the digit 1 where the
            // count belongs would lose the 21 and fail below. The further text is passed for every
            // key, used or not.
            const std::string filled = platform::formatPlural(it->second, 21, {"5.1"}, language);
            // A brace left in the result means that a part of the pattern was not filled in.
            EXPECT_EQ(filled.find('{'), std::string::npos) << filled;
            EXPECT_NE(filled.find("21"), std::string::npos) << filled;
        }
        // The reverse check: a text with plural forms must be listed in kCountedKeys, or its forms
        // would go unchecked.
        for (const auto& [key, text] : *table) {
            if (kCountedKeys.contains(key)) continue;
            EXPECT_TRUE(platform::pluralCategoriesOffered(text).empty()) << language << " " << key << " is counted";
        }
    }
    EXPECT_GE(tables, 17u);
}

// The counted texts as a person reads them: 1, 2, 5 and 21 in English and Russian.
TEST(StringTables, CountedTextsReadRightInEnglishAndRussian) {
    std::string why;
    const auto english = loadTable(kTablesDir / "en.json", &why);
    const auto russian = loadTable(kTablesDir / "ru.json", &why);
    ASSERT_TRUE(english && russian) << why;
    // at() throws on a missing key, which fails the test at once and does not compare against an
    // empty text.
    const auto filled = [](const Table& table, const char* key, std::int64_t n, const char* language) {
        return platform::formatPlural(table.at(key), n, {"5.1"}, language);
    };
    struct Case {
        std::int64_t count;
        const char* english;
        const char* russian;
    };
    // After this preposition Russian uses one word form for 2 and 5, while 21 goes with 1 and not
    // with 5.
    const Case files[] = {
        {1, "Subtitles for 1 file could not be saved.", "Не удалось сохранить субтитры для 1 файла."},
        {2, "Subtitles for 2 files could not be saved.", "Не удалось сохранить субтитры для 2 файлов."},
        {5, "Subtitles for 5 files could not be saved.", "Не удалось сохранить субтитры для 5 файлов."},
        {21, "Subtitles for 21 files could not be saved.", "Не удалось сохранить субтитры для 21 файла."},
    };
    for (const Case& c : files) {
        // Only the start is compared, so the message may go on after its first sentence; the whole
        // text is printed on a failure.
        EXPECT_EQ(filled(*english, "captions.quit.unsavedMessage", c.count, "en").rfind(c.english, 0), 0u)
            << filled(*english, "captions.quit.unsavedMessage", c.count, "en");
        EXPECT_EQ(filled(*russian, "captions.quit.unsavedMessage", c.count, "ru").rfind(c.russian, 0), 0u)
            << filled(*russian, "captions.quit.unsavedMessage", c.count, "ru");
    }
    // Here all three Russian forms differ: 1 and 21 share one, 2 has its own, and 5 has a third.
    // These texts are compared in full.
    const Case types[] = {
        {1, "BrimloPlayer now opens 1 file type.", "Теперь BrimloPlayer открывает 1 тип файлов."},
        {2, "BrimloPlayer now opens 2 file types.", "Теперь BrimloPlayer открывает 2 типа файлов."},
        {5, "BrimloPlayer now opens 5 file types.", "Теперь BrimloPlayer открывает 5 типов файлов."},
        {21, "BrimloPlayer now opens 21 file types.", "Теперь BrimloPlayer открывает 21 тип файлов."},
    };
    for (const Case& c : types) {
        EXPECT_EQ(filled(*english, "defaultPlayer.done.message", c.count, "en"), c.english);
        EXPECT_EQ(filled(*russian, "defaultPlayer.done.message", c.count, "ru"), c.russian);
    }
    // The further text comes first and the count second, so the two cannot be mixed up unnoticed.
    EXPECT_EQ(filled(*english, "media.value.audioChannelsFmt", 1, "en"), "5.1, 1 channel");
    EXPECT_EQ(filled(*russian, "media.value.audioChannelsFmt", 5, "ru"), "5.1, 5 каналов");
}

TEST(StringTables, TheDirectiveReaderResolvesPositions) {
    EXPECT_EQ(describe(directivesOf("%2$@ of %1$d")), "1:%d 2:%@ ");
    EXPECT_EQ(describe(directivesOf("%@ · %@ · %d-bit")), "1:%@ 2:%@ 3:%d ");
    // The doubled percent sign is text and takes no argument, so the "f" is argument 1, and its
    // precision is not part of what is recorded.
    EXPECT_EQ(describe(directivesOf("100%% %.1f×")), "1:%f ");
    EXPECT_EQ(describe(directivesOf("Audio %lld")), "1:%lld ");
    // The percent sign is the last character, so no conversion can follow it.
    EXPECT_TRUE(directivesOf("at 50%").malformed);
    // A bare percent sign before a letter reads as a directive: tables write "%%".
    EXPECT_EQ(describe(directivesOf("50% off")), "1:%o ");
}

// The program's bundle (the build tree's resources) carries every table: the
// engine, hosted by this program, answers in the language chosen.
TEST(StringTables, TheHostBundleAnswersInEveryShippedLanguage) {
    const fs::path root = platform::Bundle::main().bundlePath();
    std::size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(kTablesDir)) {
        if (entry.path().extension() != ".json") continue;
        const std::string language = entry.path().stem().string();
        std::string why;
        const auto table = loadTable(entry.path(), &why);
        ASSERT_TRUE(table) << language << ": " << why;
        // The wanted language is the only one offered to the bundle. If its table were not there,
        // the localization would not come out as that language and the next line would fail.
        const platform::Bundle bundle(root, std::vector<std::string>{language});
        EXPECT_EQ(bundle.localization(), language);
        // The expected text comes from the source table, so a bundle that holds an older copy of a
        // changed text fails here.
        EXPECT_EQ(bundle.localizedString("emptyState.title"), table->at("emptyState.title")) << language;
        ++checked;
    }
    EXPECT_GE(checked, 17u) << "the interface languages offered for a relaunch";
}
