// Clang's thread-safety annotations, and a mutex and lock they understand.
//
// A member written GUARDED_BY(m) may only be touched while m is held; a
// function declared REQUIRES(m) only called with m held. Clang checks both
// at compile time under -Wthread-safety (scripts/sanitize thread-safety);
// other compilers see empty macros. std::mutex carries no annotations in
// libstdc++, so annotated state is guarded by platform::Mutex and locked with
// platform::MutexLock; a thread that sleeps on a condition holds
// platform::UniqueMutexLock and waits on a platform::ConditionVariable (or a
// platform::StoppableConditionVariable, whose waits also end on a stop request).
// A mutex that guards no data and only orders a wake-up against a sleep is a
// platform::Mutex too: the functions that take it are EXCLUDES(it).
//
// Threads: any; the types are std::mutex and std::lock_guard underneath.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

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
#define ACQUIRE_SHARED(...) QX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() QX_THREAD_ANNOTATION(try_acquire_capability(true)) { return m_.try_lock(); }

private:
    friend class UniqueMutexLock;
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

// A mutex many readers may hold at once (ReaderMutexLock) and one writer
// alone (WriterMutexLock); state it guards is read under either.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlockShared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

class SCOPED_CAPABILITY WriterMutexLock {
public:
    explicit WriterMutexLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterMutexLock() RELEASE() { m_.unlock(); }
    WriterMutexLock(const WriterMutexLock&) = delete;
    WriterMutexLock& operator=(const WriterMutexLock&) = delete;

private:
    SharedMutex& m_;
};

class SCOPED_CAPABILITY ReaderMutexLock {
public:
    explicit ReaderMutexLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lockShared(); }
    ~ReaderMutexLock() RELEASE() { m_.unlockShared(); }
    ReaderMutexLock(const ReaderMutexLock&) = delete;
    ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

private:
    SharedMutex& m_;
};

// Held for a wait on a ConditionVariable (which releases and retakes it).
class SCOPED_CAPABILITY UniqueMutexLock {
public:
    explicit UniqueMutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~UniqueMutexLock() RELEASE() {}
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;
    // Lets the mutex go for a stretch of work that must not hold it, and
    // takes it back; the destructor releases only what is held.
    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

private:
    friend class ConditionVariable;
    friend class StoppableConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

class ConditionVariable {
public:
    // The waits without a predicate: the caller loops on its condition in its
    // own body, where the analysis sees the guarded state read under the lock.
    void wait(UniqueMutexLock& lock) { cv_.wait(lock.lock_); }
    template <class Rep, class Period>
    std::cv_status waitFor(UniqueMutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
        return cv_.wait_for(lock.lock_, timeout);
    }
    template <class Clock, class Duration>
    std::cv_status waitUntil(UniqueMutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv_.wait_until(lock.lock_, deadline);
    }
    template <class Predicate>
    void wait(UniqueMutexLock& lock, Predicate stopWaiting) {
        cv_.wait(lock.lock_, std::move(stopWaiting));
    }
    // False when it timed out with stopWaiting still false.
    template <class Rep, class Period, class Predicate>
    bool waitFor(UniqueMutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate stopWaiting) {
        return cv_.wait_for(lock.lock_, timeout, std::move(stopWaiting));
    }
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

// A condition whose waits also end when stop is requested. Its predicates
// read guarded state, so they are written [&]() REQUIRES(m) { ... }.
class StoppableConditionVariable {
public:
    // stopWaiting() once the wait ends (false: stop was requested first).
    template <class Predicate>
    bool wait(UniqueMutexLock& lock, std::stop_token stop, Predicate stopWaiting) {
        return cv_.wait(lock.lock_, std::move(stop), std::move(stopWaiting));
    }
    // stopWaiting() once the wait ends (false: the deadline passed or stop was requested first).
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(UniqueMutexLock& lock, std::stop_token stop, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate stopWaiting) {
        return cv_.wait_until(lock.lock_, std::move(stop), deadline, std::move(stopWaiting));
    }
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

private:
    std::condition_variable_any cv_;
};

}  // namespace platform
