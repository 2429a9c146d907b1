// platform::UserDefaults: the persistent, typed key-value store of the user's
// choices, shared by every program of the installation (the application and
// the preview program read and write the same file).
//
// File: $XDG_CONFIG_HOME/BrimloPlayer/defaults.json (XDG_CONFIG_HOME unset or
// relative: ~/.config). One JSON object, key -> value, where
//   Bool -> true/false, Int -> integer, Double -> number with a fraction or
//   exponent (2.0 is written "2.0" and read back as Double), String -> string,
//   Array -> array, Dictionary -> object, Data -> {"$data": "<base64>"}.
// A dictionary key that begins with "$" is written with one more "$" in front,
// so {"$data": ...} written by us is always Data. Keys may hold any UTF-8 text,
// "/" and "." included; there is no key path syntax.
//
// Writes: every set/remove (and every batch of them) is a read-modify-write of the file under an
// exclusive flock on "defaults.json.lock" beside it: the file as other
// processes left it is read, this change is applied on top (the key this
// process changed wins, every other key keeps the value on disk), and the
// result is written to a temporary file in the same folder, flushed and
// renamed over the file. Readers never see a half-written file.
//
// Reads are served from memory; the file is read again when its identity,
// size or modification time changed since the last look.
//
// A file that is not a valid store (unparsable, wrong shape, too large or too
// deep) is renamed to "defaults.json.corrupt-<UTC time>", one line is written
// to the log (even outside debug mode) and the store carries on from the last
// good state this process knew. It is never deleted.
//
// Threads: every member may be called from any thread.
#pragma once

#include "platform/DefaultsValue.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class UserDefaults {
public:
    // A store on an explicit file (tests, tools). Nothing is read until the
    // first access; the folder is created on the first write.
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The process-wide store at defaultPath(), created on first use.
    static UserDefaults& standard();
    // $XDG_CONFIG_HOME/BrimloPlayer/defaults.json, or ~/.config/... .
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const;

    // The value under key, whatever its kind.
    std::optional<DefaultsValue> objectForKey(const std::string& key) const;

    // Typed reads: empty when the key is absent or holds another kind.
    // A Bool is never a number and a number never a Bool. Int and Double are
    // both numbers: doubleForKey reads either; integerForKey reads an Int, or
    // a Double with no fraction inside the 64-bit range.
    std::optional<bool> boolForKey(const std::string& key) const;
    std::optional<std::int64_t> integerForKey(const std::string& key) const;
    std::optional<double> doubleForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<DefaultsValue::Data> dataForKey(const std::string& key) const;
    std::optional<DefaultsValue::Array> arrayForKey(const std::string& key) const;
    std::optional<DefaultsValue::Dictionary> dictionaryForKey(const std::string& key) const;
    // An Array whose every element is a String.
    std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;

    // Stores value under key and writes the file. Returns false, changing
    // nothing, when the key is empty or not UTF-8, when the value holds a NaN
    // or infinite Double, text that is not UTF-8 or nesting deeper than
    // kMaxDepth, or when the file cannot be written (the change then stays
    // in memory for this process and is written with the next successful write).
    bool set(const std::string& key, const DefaultsValue& value);
    // Removes key (absent: nothing to do, true). False when the file cannot be written.
    bool removeObjectForKey(const std::string& key);

    // One change of a batch: a value to store under key, or none to remove it.
    struct Change {
        std::string key;
        std::optional<DefaultsValue> value;
    };
    // Applies many changes with one read-modify-write of the file (one lock,
    // one write), in order (a later change of a key wins). Refused as a whole,
    // changing nothing, when any change would be refused by set. False when
    // the file cannot be written (the changes then stay in memory, as with set).
    bool applyChanges(const std::vector<Change>& changes);
    // Removes every key of the list with one write.
    bool removeObjectsForKeys(const std::vector<std::string>& keys);

    // Every key and value, as this process sees them now.
    DefaultsValue::Dictionary dictionaryRepresentation() const;

    // Writes any change not yet on disk, then reads the file again so changes
    // from other processes show. False when a pending change could not be written.
    bool synchronize();

    // Named limits. The store is small (recent plays, resume positions,
    // settings); a file larger than this or nested deeper is not ours.
    static constexpr std::size_t kMaxFileBytes = 32u << 20;
    static constexpr int kMaxDepth = 64;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
