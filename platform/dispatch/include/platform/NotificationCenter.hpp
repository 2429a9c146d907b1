// The notification centre: named notifications posted by any thread and
// delivered to observers on each observer's queue.
//
// An observer names what it wants (an empty name: every notification) and may
// filter on the posting object by pointer identity (null: any object). Post
// hands one delivery per matching observer to that observer's queue (the main
// queue is typical; a null queue delivers synchronously on the posting
// thread). Removing an observer guarantees no later delivery: after
// removeObserver returns, its callback does not start, and a callback running
// on another thread has finished (from inside its own callback, removal does
// not wait for itself). Any thread.
#pragma once

#include "platform/DispatchQueue.hpp"

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform {

struct Notification {
    std::string name;
    const void* object = nullptr;  // identity only; never dereferenced here
    std::map<std::string, std::any> userInfo;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    using Token = std::uint64_t;  // 0 is never a valid token

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's centre (never destroyed).
    static NotificationCenter& defaultCenter();

    Token addObserver(std::string name, const void* object, QueuePtr queue, Callback callback);
    void removeObserver(Token token);
    void post(std::string name, const void* object = nullptr, std::map<std::string, std::any> userInfo = {});

    // Removes its observer when destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(NotificationCenter* center, Token token) : center_(center), token_(token) {}
        ~Registration() { reset(); }
        Registration(Registration&& o) noexcept : center_(o.center_), token_(std::exchange(o.token_, 0)) {}
        Registration& operator=(Registration&& o) noexcept {
            if (this != &o) {
                reset();
                center_ = o.center_;
                token_ = std::exchange(o.token_, 0);
            }
            return *this;
        }
        void reset() {
            if (center_ && token_) center_->removeObserver(std::exchange(token_, 0));
        }
        Token token() const { return token_; }

    private:
        NotificationCenter* center_ = nullptr;
        Token token_ = 0;
    };
    Registration observe(std::string name, const void* object, QueuePtr queue, Callback callback);

private:
    struct Observer;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform
