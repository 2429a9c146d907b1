/*
 * Hands out one function-local static queue, whose initialisation C++ makes thread-safe.
 */
#include "recents/ResumeSaveQueue.hpp"

const platform::QueuePtr& resumeSaveQueue() {
    static const platform::QueuePtr queue = platform::makeSerialQueue("dev.brimloplayer.resume-save", platform::Qos::utility);
    return queue;
}
