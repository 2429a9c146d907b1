// QXProbeCancellationToken: lets a caller abandon a display-size probe
// (QXPlayerCore::probeDisplaySizeForURL) from any thread. Once cancelled it
// stays cancelled; one token may serve any number of probes.
#pragma once

#include <atomic>

class QXProbeCancellationToken {
public:
    void cancel() { cancelled_.store(true, std::memory_order_seq_cst); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};
