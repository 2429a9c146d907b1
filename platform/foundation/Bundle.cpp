/*
 * Finds an application's files below one root directory and answers from them: paths, resources,
 * localized text and the Info.json dictionary. The main bundle is either a test override or one
 * whose root is derived from the running executable. Content is loaded lazily behind const
 * methods: the dictionary and the chosen language are settled once per bundle, and string tables
 * are cached by language code. A text lookup tries the chosen language, then English, then falls
 * back to the key.
 */
#include "platform/Bundle.hpp"

#include "DefaultsCodec.hpp"
#include "platform/Languages.hpp"
#include "platform/Log.hpp"
#include "platform/StringTable.hpp"
#include "platform/ThreadSafety.hpp"
#include "platform/UserDefaults.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxInfoBytes = 1u << 20;
constexpr int kMaxInfoDepth = 16;
constexpr const char* kDevelopmentLocalization = "en";

// A relative path that stays inside its base: no root, no "..".
bool staysInside(const fs::path& p) {
    // Joining a rooted path with operator/ would discard the base, so it is refused here. The loop
    // compares whole components: "a/../b" is refused, "a..b" is accepted.
    if (p.has_root_path()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

// Missing, oversized and undecodable files all yield an empty dictionary, so callers cannot tell
// them apart from a file with no entries. A file whose size cannot be read is not logged.
DefaultsValue::Dictionary readInfo(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) return {};
    // A file of exactly 1048576 bytes still passes.
    if (size > kMaxInfoBytes) {
        log::debug("[Bundle] %s 过大", file.c_str());
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, a syntax error yields a discarded value, and the decode step below
    // decides what becomes of it.
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::string why;
    auto dict = defaults_codec::decodeDictionary(json, kMaxInfoDepth, &why);
    if (!dict) {
        log::debug("[Bundle] %s 无效: %s", file.c_str(), why.c_str());
        return {};
    }
    return std::move(*dict);
}

}  // namespace

// Held through a pointer so that const methods of Bundle can fill these caches; each cache has its
// own once flag or mutex.
struct Bundle::State {
    fs::path root;
    // nullopt means the user's defaults are asked; a given list is used as it is, even when empty.
    std::optional<std::vector<std::string>> preferences;

    std::once_flag infoOnce;
    DefaultsValue::Dictionary info;

    std::once_flag localizationOnce;
    std::string localization;

    platform::Mutex tablesMutex;
    std::map<std::string, std::shared_ptr<const StringTable>> tables GUARDED_BY(tablesMutex);

    fs::path stringsPath() const { return root / "share" / "BrimloPlayer" / "strings"; }

    std::shared_ptr<const StringTable> table(const std::string& code) {
        // The lock is held during the load, so threads asking for the same code at once read the
        // file a single time. Whatever load() returns is cached, so later changes on disk go
        // unnoticed.
        platform::MutexLock lock(tablesMutex);
        auto& slot = tables[code];
        if (!slot) slot = std::make_shared<const StringTable>(StringTable::load(stringsPath() / (code + ".json")));
        return slot;
    }
};

Bundle::Bundle(fs::path root, std::optional<std::vector<std::string>> languagePreferences)
    : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    state_->preferences = std::move(languagePreferences);
}

Bundle::~Bundle() = default;

namespace {

std::atomic<const Bundle*>& mainOverride() {
    static std::atomic<const Bundle*> bundle{nullptr};
    return bundle;
}

fs::path rootFromExecutable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        log::debug("[Bundle] 无法解析 /proc/self/exe: %s", ec.message().c_str());
        return fs::current_path(ec);
    }
    // Drops the file name and its directory: /opt/app/bin/player gives /opt/app. This matches
    // executablesPath(), which appends bin to the root.
    return exe.parent_path().parent_path();
}

}  // namespace

const Bundle& Bundle::main() {
    // The acquire load pairs with the release store in setMainForTesting(), so a thread that sees
    // the pointer also sees a fully built bundle. While an override is set, the real root is not
    // resolved.
    if (const Bundle* b = mainOverride().load(std::memory_order_acquire)) return *b;
    // Never destroyed: references may be held until the process ends.
    static const Bundle* resolved = new Bundle(rootFromExecutable());
    return *resolved;
}

void Bundle::setMainForTesting(fs::path root, std::optional<std::vector<std::string>> languagePreferences) {
    // Earlier bundles are kept alive (and reachable) for the whole process:
    // callers may still hold references to them.
    static platform::Mutex keptMutex;
    static auto* kept PT_GUARDED_BY(keptMutex) = new std::vector<std::unique_ptr<const Bundle>>;
    auto bundle = std::unique_ptr<const Bundle>(new Bundle(std::move(root), std::move(languagePreferences)));
    const Bundle* raw = bundle.get();
    {
        platform::MutexLock lock(keptMutex);
        // Ownership is handed over before the pointer is published, so readers never get a bundle
        // that nothing keeps alive.
        kept->push_back(std::move(bundle));
    }
    mainOverride().store(raw, std::memory_order_release);
}

const fs::path& Bundle::bundlePath() const { return state_->root; }
fs::path Bundle::executablesPath() const { return state_->root / "bin"; }
fs::path Bundle::libraryPath() const { return state_->root / "lib"; }
fs::path Bundle::privateFrameworksPath() const { return state_->root / "lib" / "BrimloPlayer" / "Frameworks"; }
fs::path Bundle::resourcePath() const { return state_->root / "share" / "BrimloPlayer"; }

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                std::string_view subdirectory) const {
    std::string file(name);
    if (!type.empty()) file += "." + std::string(type);
    // Checked after the type is appended, so a slash in either part is caught. Directories have to
    // come through subdirectory, which has its own check.
    if (name.empty() || file.find('/') != std::string::npos || file == "." || file == "..") return std::nullopt;
    fs::path sub(subdirectory);
    if (!staysInside(sub)) return std::nullopt;
    fs::path candidate = resourcePath() / sub / file;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) return std::nullopt;
    return candidate;
}

std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> codes;
    std::error_code ec;
    // A missing directory sets ec and gives an empty list. An error midway ends the loop but keeps
    // the codes found so far.
    for (fs::directory_iterator it(state_->stringsPath(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") codes.push_back(it->path().stem().string());
    }
    // Directory order is unspecified; sorting gives callers and the language match a stable list.
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::string Bundle::localization() const {
    // The language is fixed at the first call. Later changes to the preferences do not affect this
    // bundle, so texts from one run do not mix languages for that reason.
    std::call_once(state_->localizationOnce, [this] {
        auto prefs = state_->preferences ? *state_->preferences : preferredLanguages(UserDefaults::standard());
        std::string match = matchLocalization(prefs, localizations());
        state_->localization = match.empty() ? kDevelopmentLocalization : match;
    });
    return state_->localization;
}

std::string Bundle::localizedString(const std::string& key) const {
    std::string code = localization();
    if (auto text = state_->table(code)->text(key)) return *text;
    // For French, a key absent from fr.json is looked up in en.json next. When English is already
    // the chosen language, the second lookup would repeat the first and is skipped.
    if (code != kDevelopmentLocalization) {
        if (auto text = state_->table(kDevelopmentLocalization)->text(key)) return *text;
    }
    return key;
}

// The reference stays valid as long as the bundle, and the dictionary is not modified after the
// first call. A failed read is remembered as well and not tried again.
const DefaultsValue::Dictionary& Bundle::infoDictionary() const {
    std::call_once(state_->infoOnce, [this] { state_->info = readInfo(resourcePath() / "Info.json"); });
    return state_->info;
}

std::optional<DefaultsValue> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    const auto& info = infoDictionary();
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
}

// The main bundle is looked up on each call, so a test override takes effect at once.
std::string localizedString(const std::string& key) { return Bundle::main().localizedString(key); }

}  // namespace platform
