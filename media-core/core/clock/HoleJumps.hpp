// qx::HoleJumps: the clock's queued leaps over stretches that neither audio
// nor video has content for. The audio thread queues a leap with the output
// frame at which the gap will be heard; whoever reads the audio clock (the
// render tick, main thread) takes the due leaps and re-anchors the clock.
//
// Threads: push runs on the audio thread, takeDue and clear on the main
// thread; the list is guarded by mtx_ (a leaf, held only for the list
// operation). The count and the last head leap are atomics any thread reads.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace qx {

struct QXHoleJump {
    std::int64_t dueFrame = 0;  // output frame (48 kHz, since the output started) at which it takes effect
    std::int64_t fromUs = 0;    // start of the skipped stretch
    std::int64_t toUs = 0;      // media time the clock continues from
    std::int64_t gen = 0;       // seek generation
    bool head = false;          // at the head of an audio segment (the ring had not started for gen)
};

class HoleJumps {
public:
    // Session start: nothing queued, no head leap.
    void resetForSession();
    // Audio thread. A head leap is remembered as the last one.
    void push(const QXHoleJump& jump);
    // Main thread: the due leaps of generation gen (dueFrame <= clockFrames),
    // in queue order; leaps of other generations are dropped.
    std::vector<QXHoleJump> takeDue(std::int64_t clockFrames, std::int64_t gen);
    // Main thread (a seek): nothing queued.
    void clear();
    std::int32_t count() const { return count_.load(); }
    std::int64_t headGen() const { return headGen_.load(); }
    std::int64_t headToUs() const { return headToUs_.load(); }

private:
    platform::Mutex mtx_;
    std::vector<QXHoleJump> jumps_ GUARDED_BY(mtx_);
    std::atomic<std::int32_t> count_{0};
    std::atomic<std::int64_t> headGen_{-1};
    std::atomic<std::int64_t> headToUs_{-1};
};

}  // namespace qx
