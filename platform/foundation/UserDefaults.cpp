#include "platform/UserDefaults.hpp"
#include "platform/ThreadSafety.hpp"

#include "DefaultsCodec.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/UniqueFd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace platform {

namespace {

namespace fs = std::filesystem;
namespace codec = defaults_codec;

// What a write or a read saw of the file: a rename always brings a new inode,
// so a change by another process shows as a different identity.
struct FileSignature {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    static FileSignature of(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    bool operator==(const FileSignature& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};


struct DiskRead {
    enum class Kind { Ok, Missing, Corrupt, Unreadable } kind = Kind::Missing;
    DefaultsValue::Dictionary dict;
    FileSignature signature;
    std::string why;
};

DiskRead readDisk(const fs::path& file) {
    DiskRead r;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return r;
        r.kind = DiskRead::Kind::Unreadable;
        r.why = std::strerror(errno);
        return r;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        r.kind = DiskRead::Kind::Unreadable;
        r.why = "not a regular file";
        return r;
    }
    r.signature = FileSignature::of(st);
    if (static_cast<std::uint64_t>(st.st_size) > UserDefaults::kMaxFileBytes) {
        r.kind = DiskRead::Kind::Corrupt;
        r.why = "file larger than the limit";
        return r;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.kind = DiskRead::Kind::Unreadable;
            r.why = std::strerror(errno);
            return r;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        r.kind = DiskRead::Kind::Corrupt;
        r.why = text.empty() ? "empty file" : "not JSON";
        return r;
    }
    auto dict = codec::decodeDictionary(json, UserDefaults::kMaxDepth, &r.why);
    if (!dict) {
        r.kind = DiskRead::Kind::Corrupt;
        return r;
    }
    r.kind = DiskRead::Kind::Ok;
    r.dict = std::move(*dict);
    return r;
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct UserDefaults::State {
    const fs::path file;
    const fs::path lockFile;
    const fs::path tempFile;

    platform::Mutex mu;
    // The file as last read or written by this process (the last good state).
    DefaultsValue::Dictionary disk GUARDED_BY(mu);
    // Changes of this process not yet on disk: a value to set, or none to remove.
    std::map<std::string, std::optional<DefaultsValue>> pending GUARDED_BY(mu);
    // disk with pending applied: what readers see.
    DefaultsValue::Dictionary view GUARDED_BY(mu);
    FileSignature seen GUARDED_BY(mu);
    bool loaded GUARDED_BY(mu) = false;
    // Set when this process moved a corrupt file aside: while the file stays
    // missing, the next write starts from the last good state, not from nothing.
    bool restoreLastGood GUARDED_BY(mu) = false;

    explicit State(fs::path f)
        : file(std::move(f)),
          lockFile(fs::path(file).concat(".lock")),
          tempFile(fs::path(file).concat(".tmp")) {}

    void rebuildViewLocked() REQUIRES(mu) {
        view = disk;
        for (const auto& [key, change] : pending) {
            if (change) view.insert_or_assign(key, *change);
            else view.erase(key);
        }
    }

    // Opens the lock file and takes the exclusive lock; an empty UniqueFd on failure.
    UniqueFd lockExclusive() {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            log::debug("[Defaults] 无法打开锁文件 %s: %s", lockFile.c_str(), std::strerror(errno));
            return UniqueFd();
        }
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            log::debug("[Defaults] flock 失败 %s: %s", lockFile.c_str(), std::strerror(errno));
            return UniqueFd();
        }
        return fd;
    }

    // Under the file lock: renames a corrupt file aside, never over another
    // file. False when it could not be moved (then nothing may replace it).
    bool quarantineUnderLock(const std::string& why) {
        const std::string base = file.string() + ".corrupt-" + utcStamp();
        for (int attempt = 1; attempt <= kMaxQuarantineAttempts; ++attempt) {
            std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
            if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                log::printf("[Defaults] 设置文件无效 (%s)，已移至 %s", why.c_str(), target.c_str());
                return true;
            }
            if (errno == ENOENT) return true;  // another process already moved it
            if (errno != EEXIST) break;
        }
        log::printf("[Defaults] 设置文件无效 (%s)，无法移开 %s: %s；暂不写入", why.c_str(), file.c_str(),
                    std::strerror(errno));
        return false;
    }

    // Reads the file again when it changed since the last look. A corrupt file
    // is moved aside under the lock; the last good state stays.
    void refreshLocked() REQUIRES(mu) {
        struct stat st {};
        FileSignature now;
        if (::stat(file.c_str(), &st) == 0) now = FileSignature::of(st);
        if (loaded && now == seen) return;
        DiskRead r = readDisk(file);
        if (r.kind == DiskRead::Kind::Corrupt) {
            if (UniqueFd lock = lockExclusive()) {
                r = readDisk(file);
                if (r.kind == DiskRead::Kind::Corrupt && quarantineUnderLock(r.why)) {
                    // Moved aside: carry on from the last good state, which the
                    // next write puts back on disk.
                    seen = FileSignature{};
                    loaded = true;
                    restoreLastGood = true;
                    rebuildViewLocked();
                    return;
                }
            }
        }
        switch (r.kind) {
        case DiskRead::Kind::Ok:
            disk = std::move(r.dict);
            seen = r.signature;
            restoreLastGood = false;
            break;
        case DiskRead::Kind::Missing:
            // Never written, or deleted by someone: nothing is stored.
            disk.clear();
            restoreLastGood = false;
            seen = FileSignature{};
            break;
        case DiskRead::Kind::Corrupt:
            // Could not be moved aside: keep the last good state and do not
            // look again until the file changes.
            seen = r.signature;
            break;
        case DiskRead::Kind::Unreadable:
            log::debug("[Defaults] 读取 %s 失败: %s", file.c_str(), r.why.c_str());
            seen = FileSignature{};
            break;
        }
        loaded = true;
        rebuildViewLocked();
    }

    // Read-modify-write under the file lock: the file as other processes left
    // it, this process's pending changes on top, written through a temporary
    // file and a rename. On success nothing is pending any more.
    bool flushLocked(bool durable) REQUIRES(mu) {
        if (pending.empty()) return true;
        UniqueFd lock = lockExclusive();
        if (!lock) return false;
        DiskRead r = readDisk(file);
        if (r.kind == DiskRead::Kind::Corrupt) {
            if (!quarantineUnderLock(r.why)) return false;
            r = DiskRead{};
            restoreLastGood = true;
        }
        if (r.kind == DiskRead::Kind::Missing && restoreLastGood) {
            r.dict = disk;  // carry on from the last good state
        } else if (r.kind == DiskRead::Kind::Unreadable) {
            log::debug("[Defaults] 读取 %s 失败: %s；暂不写入", file.c_str(), r.why.c_str());
            return false;
        }
        DefaultsValue::Dictionary merged = std::move(r.dict);
        for (const auto& [key, change] : pending) {
            if (change) merged.insert_or_assign(key, *change);
            else merged.erase(key);
        }
        std::string text = codec::encodeDictionary(merged).dump(1, '\t');
        text.push_back('\n');

        // Only the lock holder touches the temporary file, so a fixed name is safe;
        // one left by a crashed writer is removed first.
        ::unlink(tempFile.c_str());
        UniqueFd out(::open(tempFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            log::debug("[Defaults] 无法创建 %s: %s", tempFile.c_str(), std::strerror(errno));
            return false;
        }
        struct stat st {};
        bool ok = writeAll(out.get(), text) && ::fsync(out.get()) == 0 && ::fstat(out.get(), &st) == 0;
        if (ok && ::rename(tempFile.c_str(), file.c_str()) != 0) ok = false;
        if (!ok) {
            log::debug("[Defaults] 写入 %s 失败: %s", file.c_str(), std::strerror(errno));
            ::unlink(tempFile.c_str());
            return false;
        }
        if (durable) {
            UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir) ::fsync(dir.get());
        }
        disk = std::move(merged);
        seen = FileSignature::of(st);
        loaded = true;
        pending.clear();
        restoreLastGood = false;
        rebuildViewLocked();
        return true;
    }

    static constexpr int kMaxQuarantineAttempts = 100;
};

UserDefaults::UserDefaults(std::filesystem::path file) : state_(std::make_unique<State>(std::move(file))) {}
UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
    // Never destroyed: it may be used from other threads until the process ends.
    static UserDefaults* instance = new UserDefaults(defaultPath());
    return *instance;
}

std::filesystem::path UserDefaults::defaultPath() {
    fs::path config;
    if (auto xdg = env::value("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        config = *xdg;
    } else if (auto home = env::value("HOME"); home && !home->empty()) {
        config = fs::path(*home) / ".config";
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            config = fs::path(found->pw_dir) / ".config";
        else
            config = ".config";
    }
    return config / "BrimloPlayer" / "defaults.json";
}

const std::filesystem::path& UserDefaults::path() const { return state_->file; }

std::optional<DefaultsValue> UserDefaults::objectForKey(const std::string& key) const {
    platform::MutexLock lock(state_->mu);
    state_->refreshLocked();
    auto it = state_->view.find(key);
    if (it == state_->view.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->asBool()) return std::nullopt;
    return *v->asBool();
}

std::optional<std::int64_t> UserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto* i = v->asInt()) return *i;
    if (auto* d = v->asDouble()) {
        // 2^63 is exact as a double; anything in [-2^63, 2^63) with no fraction fits.
        if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto* d = v->asDouble()) return *d;
    if (auto* i = v->asInt()) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->asString()) return std::nullopt;
    return *v->asString();
}

std::optional<DefaultsValue::Data> UserDefaults::dataForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->asData()) return std::nullopt;
    return *v->asData();
}

std::optional<DefaultsValue::Array> UserDefaults::arrayForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->asArray()) return std::nullopt;
    return *v->asArray();
}

std::optional<DefaultsValue::Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
    auto v = objectForKey(key);
    if (!v || !v->asDictionary()) return std::nullopt;
    return *v->asDictionary();
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(const std::string& key) const {
    auto array = arrayForKey(key);
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& item : *array) {
        if (!item.asString()) return std::nullopt;
        out.push_back(*item.asString());
    }
    return out;
}

bool UserDefaults::set(const std::string& key, const DefaultsValue& value) {
    if (key.empty() || !codec::isUtf8(key)) {
        log::debug("[Defaults] 拒绝的键 (空或非 UTF-8)");
        return false;
    }
    if (auto why = codec::refusalReason(value, kMaxDepth); !why.empty()) {
        log::debug("[Defaults] 拒绝写入 %s: %s", key.c_str(), why.c_str());
        return false;
    }
    platform::MutexLock lock(state_->mu);
    state_->refreshLocked();
    // Already on disk as it stands (resume positions are stored again and
    // again): nothing to write.
    if (state_->pending.empty()) {
        auto it = state_->disk.find(key);
        if (it != state_->disk.end() && it->second == value) return true;
    }
    state_->pending.insert_or_assign(key, value);
    state_->rebuildViewLocked();
    return state_->flushLocked(/*durable=*/false);
}

bool UserDefaults::removeObjectForKey(const std::string& key) {
    platform::MutexLock lock(state_->mu);
    state_->refreshLocked();
    if (!state_->view.contains(key) && !state_->pending.contains(key)) return true;
    state_->pending.insert_or_assign(key, std::nullopt);
    state_->rebuildViewLocked();
    return state_->flushLocked(/*durable=*/false);
}

bool UserDefaults::applyChanges(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        if (change.key.empty() || !codec::isUtf8(change.key)) {
            log::debug("[Defaults] 拒绝的键 (空或非 UTF-8)");
            return false;
        }
        if (!change.value) continue;
        if (auto why = codec::refusalReason(*change.value, kMaxDepth); !why.empty()) {
            log::debug("[Defaults] 拒绝写入 %s: %s", change.key.c_str(), why.c_str());
            return false;
        }
    }
    platform::MutexLock lock(state_->mu);
    state_->refreshLocked();
    bool changed = false;
    for (const Change& change : changes) {
        if (change.value) {
            auto it = state_->view.find(change.key);
            if (it != state_->view.end() && it->second == *change.value && !state_->pending.contains(change.key))
                continue;
        } else if (!state_->view.contains(change.key) && !state_->pending.contains(change.key)) {
            continue;
        }
        state_->pending.insert_or_assign(change.key, change.value);
        changed = true;
    }
    if (!changed) return state_->pending.empty() || state_->flushLocked(/*durable=*/false);
    state_->rebuildViewLocked();
    return state_->flushLocked(/*durable=*/false);
}

bool UserDefaults::removeObjectsForKeys(const std::vector<std::string>& keys) {
    std::vector<Change> changes;
    changes.reserve(keys.size());
    for (const std::string& key : keys) changes.push_back({key, std::nullopt});
    return applyChanges(changes);
}

DefaultsValue::Dictionary UserDefaults::dictionaryRepresentation() const {
    platform::MutexLock lock(state_->mu);
    state_->refreshLocked();
    return state_->view;
}

bool UserDefaults::synchronize() {
    platform::MutexLock lock(state_->mu);
    bool ok = state_->flushLocked(/*durable=*/true);
    state_->refreshLocked();
    return ok;
}

}  // namespace platform
