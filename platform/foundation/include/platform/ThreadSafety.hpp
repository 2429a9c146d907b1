// Clang's thread-safety annotations, and a mutex and lock they understand.
//
// A member written GUARDED_BY(m) may only be touched while m is held; a
// function declared REQUIRES(m) only called with m held. Clang checks both
// at compile time under -Wthread-safety (scripts/sanitize thread-safety);
// other compilers see empty macros. std::mutex carries no annotations in
// libstdc++, so annotated state is guarded by platform::Mutex and locked with
// platform::MutexLock.
//
// Threads: any; the types are std::mutex and std::lock_guard underneath.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() QX_THREAD_ANNOTATION(try_acquire_capability(true)) { return m_.try_lock(); }

private:
    std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

}  // namespace platform
