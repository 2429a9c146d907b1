// platform::Bundle: the installed tree a program runs from, and what it ships.
// Build and install trees have one shape:
//
//   <root>/bin/                          programs
//   <root>/lib/                          the engine library
//   <root>/lib/BrimloPlayer/Frameworks/  private frameworks (loaded at run time)
//   <root>/share/BrimloPlayer/           resources: strings/<lang>.json string
//                                        tables, GLSL sources, images, Info.json
//
// The main bundle's root is the folder above the one holding the running
// program (/proc/self/exe), so a test program in <build>/tests/ finds the
// build tree's resources too.
//
// Info.json (optional) is the bundle's information dictionary: a JSON object
// in the user-defaults encoding (QXProductName, update feed settings, ...).
//
// Threads: every const member may be called from any thread.
#pragma once

#include "platform/DefaultsValue.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Bundle {
public:
    // A bundle on an explicit root. Its language is the user's
    // (preferredLanguages of the standard user defaults, read on first
    // lookup) unless preferences are given.
    explicit Bundle(std::filesystem::path root,
                    std::optional<std::vector<std::string>> languagePreferences = std::nullopt);
    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    // The bundle of the running program, resolved once from /proc/self/exe.
    static const Bundle& main();
    // Makes later main() calls answer a bundle on root (tests). Call before
    // other threads use main(); bundles handed out earlier stay valid.
    static void setMainForTesting(std::filesystem::path root,
                                  std::optional<std::vector<std::string>> languagePreferences = std::nullopt);

    const std::filesystem::path& bundlePath() const;
    std::filesystem::path executablesPath() const;         // <root>/bin
    std::filesystem::path libraryPath() const;             // <root>/lib
    std::filesystem::path privateFrameworksPath() const;   // <root>/lib/BrimloPlayer/Frameworks
    std::filesystem::path resourcePath() const;            // <root>/share/BrimloPlayer

    // The resource "name.type" (type may be empty: name alone) in the
    // resources folder or its subdirectory; empty when it does not exist.
    // Names and subdirectories that would leave the resources folder ("..",
    // absolute paths, "/" inside a name) are refused.
    std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type = {},
                                                         std::string_view subdirectory = {}) const;

    // Language codes with a string table, sorted.
    std::vector<std::string> localizations() const;
    // The localization in use: the first preference with a table, else "en".
    std::string localization() const;
    // The text of key in the table of localization(), else in the "en"
    // table, else the key itself.
    std::string localizedString(const std::string& key) const;

    // The information dictionary (empty without a valid Info.json).
    const DefaultsValue::Dictionary& infoDictionary() const;
    std::optional<DefaultsValue> objectForInfoDictionaryKey(const std::string& key) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Bundle::main().localizedString(key).
std::string localizedString(const std::string& key);

}  // namespace platform
