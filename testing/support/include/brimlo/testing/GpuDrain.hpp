// For test programs that start a real engine: lets the shared GPU device
// finish what it was given before the program exits.
//
// A new core warms the device up (shader builds on the software rasterizer),
// and a picture's readback may still run when a test ends; a process that
// exits meanwhile has the driver's exit handlers pull its state away under it.
// Work runs in commit order, and a present due later is at most a frame away:
// two drains a little apart cover both. Header only: the programs that need it
// link the GPU layer already.
#pragma once

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"

#include <chrono>
#include <thread>

namespace brimlo::testing {

inline void drainSharedDevice() {
    for (int round = 0; round < 2; ++round) {
        if (round) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto device = platform::gpu::Device::shared();
        if (!device) return;
        auto queue = device->newCommandQueue();
        auto buffer = queue ? queue->commandBuffer() : nullptr;
        if (!buffer) return;
        buffer->commit();
        buffer->waitUntilCompleted();
    }
}

}  // namespace brimlo::testing
