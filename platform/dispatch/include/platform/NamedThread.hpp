// Threads with a kernel-visible name and a quality of service.
//
// Names in this project start with "qx." (engine threads) or are queue labels
// ("dev.brimloplayer...."); the kernel keeps at most 15 bytes, so longer names
// are cut at a UTF-8 character boundary at or before the 15th byte.
#pragma once

#include "platform/Qos.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace platform::thread {

constexpr std::size_t kMaxNameBytes = 15;

// The name as the kernel will keep it.
std::string truncatedName(std::string_view name);

// Names the calling thread (truncated as above). Failures are ignored.
void setCurrentName(std::string_view name);
std::string currentName();

// Moves the calling thread to the nice value of the class (relative to the
// process's base nice read at first use). Returns false when the kernel
// refused, which callers ignore: the thread keeps its previous priority.
bool applyQos(Qos qos);

// The nice value classes are relative to: that of the first thread asking
// (normally the main thread during start-up), read once.
int baseNice();

// Kernel thread id of the calling thread.
int currentTid();

// Starts a thread that names itself and applies the class before running
// body. The returned jthread requests stop and joins when destroyed, so body
// should watch its stop token in every blocking wait.
std::jthread start(std::string name, Qos qos, std::function<void(std::stop_token)> body);

}  // namespace platform::thread
