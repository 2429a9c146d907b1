#include "DeviceCore.hpp"
#include "GpuTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace platform::gpu;

// Kernels that log the id they are given, once or twice, in the order the
// GPU runs them.
const char* const kAppendKernels = R"(
#pragma qx_kernel append_k
#pragma qx_kernel append_twice_k
#ifdef QX_STAGE_KERNEL
layout(local_size_x = 1) in;
layout(std140, binding = 0) uniform Id { uint id; } self;
layout(std430, binding = 1) buffer Log { uint count; uint ids[]; } entries;
void append_k() {
    uint slot = atomicAdd(entries.count, 1u);
    entries.ids[slot] = self.id;
}
void append_twice_k() {
    uint slot = atomicAdd(entries.count, 2u);
    entries.ids[slot] = self.id;
    entries.ids[slot + 1u] = self.id;
}
#endif
)";

// One dispatch of an append kernel logging id into log.
void encodeAppend(CommandBuffer& cb, const std::shared_ptr<ComputePipelineState>& pipeline,
                  const std::shared_ptr<Buffer>& log, std::uint32_t id) {
    auto enc = cb.computeCommandEncoder();
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(log, 0, 1);
    enc->setBytes(&id, sizeof id, 0);
    enc->dispatchThreads({1, 1, 1}, {1, 1, 1});
    enc->endEncoding();
}

// Each command buffer appends its number to a log on the GPU; command
// buffers recorded on several threads and committed in a known order run in
// that order, and their handlers follow it too, off the device thread.
TEST(GpuCommandOrder, ExecutionAndCompletionFollowCommitOrder) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    platform::Error error;
    auto library = dev->newLibraryWithSource(kAppendKernels, &error);
    ASSERT_TRUE(library) << error.stringInfo(kGpuErrorLogKey);
    auto pipeline = dev->newComputePipelineState(library->newFunction("append_k"), &error);
    ASSERT_TRUE(pipeline) << error.stringInfo(kGpuErrorLogKey);

    constexpr int kThreads = 4, kPerThread = 16, kTotal = kThreads * kPerThread;
    auto log = dev->newBuffer(sizeof(std::uint32_t) * (kTotal + 1));
    auto queueA = dev->newCommandQueue();
    auto queueB = dev->newCommandQueue();

    std::mutex commitMutex;
    std::vector<std::uint32_t> commitOrder, scheduledOrder, completedOrder;
    std::vector<std::string> events;  // "s<id>" / "c<id>", as the handlers saw them
    std::mutex handlerMutex;
    std::thread::id handlerThread;
    bool onDeviceThread = false;
    std::vector<std::shared_ptr<CommandBuffer>> buffers;

    std::vector<std::thread> recorders;
    for (int t = 0; t < kThreads; ++t) {
        recorders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto cb = (t % 2 ? queueA : queueB)->commandBuffer();
                auto enc = cb->computeCommandEncoder();
                enc->setComputePipelineState(pipeline);
                enc->setBuffer(log, 0, 1);
                std::uint32_t id = 0;
                auto record = [&](std::uint32_t assigned) {
                    id = assigned;
                    enc->setBytes(&id, sizeof id, 0);
                    enc->dispatchThreads({1, 1, 1}, {1, 1, 1});
                    enc->endEncoding();
                    auto note = [&, id](const char* kind, std::vector<std::uint32_t>& order) {
                        return [&, id, kind](CommandBuffer&) {
                            std::lock_guard lock(handlerMutex);
                            order.push_back(id);
                            events.push_back(kind + std::to_string(id));
                            if (handlerThread == std::thread::id{}) handlerThread = std::this_thread::get_id();
                            if (handlerThread != std::this_thread::get_id() || dev->isDeviceThread()) onDeviceThread = true;
                        };
                    };
                    cb->addScheduledHandler(note("s", scheduledOrder));
                    cb->addCompletedHandler(note("c", completedOrder));
                };
                // The number is taken and the buffer committed under one lock,
                // which fixes the commit order the GPU must follow.
                std::lock_guard lock(commitMutex);
                record(static_cast<std::uint32_t>(commitOrder.size()));
                commitOrder.push_back(id);
                cb->commit();
                buffers.push_back(cb);
            }
        });
    }
    for (auto& r : recorders) r.join();
    for (auto& cb : buffers) cb->waitUntilCompleted();
    // The last handler batch may still be running: wait for it through one more buffer.
    auto fence = queueA->commandBuffer();
    std::promise<void> drained;
    fence->addCompletedHandler([&](CommandBuffer&) { drained.set_value(); });
    fence->commit();
    drained.get_future().wait();

    const auto* entries = static_cast<const std::uint32_t*>(log->contents());
    ASSERT_EQ(entries[0], static_cast<std::uint32_t>(kTotal));
    std::vector<std::uint32_t> executed(entries + 1, entries + 1 + kTotal);
    EXPECT_EQ(executed, commitOrder);
    std::lock_guard lock(handlerMutex);
    EXPECT_EQ(scheduledOrder, commitOrder);
    EXPECT_EQ(completedOrder, commitOrder);
    EXPECT_FALSE(onDeviceThread);
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    // Each buffer reports scheduled before completed.
    for (std::uint32_t id = 0; id < kTotal; ++id) {
        const auto s = std::find(events.begin(), events.end(), "s" + std::to_string(id));
        const auto c = std::find(events.begin(), events.end(), "c" + std::to_string(id));
        EXPECT_LT(s, c) << id;
    }
    for (auto& cb : buffers) {
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
        EXPECT_GE(cb->gpuEndMicros(), cb->gpuStartMicros());
    }
}

// A draw committed behind frame interpolation's pending pair work runs
// before it, and the pairs keep their own commit order. The device thread is
// held in a task of its own while all are committed, so the order is the
// device's choice, not a race with its thread.
TEST(GpuCommandOrder, DrawingGoesBeforeBackgroundWork) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    platform::Error error;
    auto library = dev->newLibraryWithSource(kAppendKernels, &error);
    ASSERT_TRUE(library) << error.stringInfo(kGpuErrorLogKey);
    auto pipeline = dev->newComputePipelineState(library->newFunction("append_k"), &error);
    ASSERT_TRUE(pipeline) << error.stringInfo(kGpuErrorLogKey);
    auto log = dev->newBuffer(sizeof(std::uint32_t) * 8);
    auto pairs = dev->newCommandQueue();
    pairs->background = true;
    auto drawing = dev->newCommandQueue();

    std::promise<void> running, release;
    auto released = release.get_future().share();
    dev->core()->post([&running, released] {
        running.set_value();
        released.wait_for(std::chrono::seconds(30));
    });
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    std::vector<std::shared_ptr<CommandBuffer>> buffers;
    auto commit = [&](const std::shared_ptr<CommandQueue>& queue, std::uint32_t id) {
        auto cb = queue->commandBuffer();
        encodeAppend(*cb, pipeline, log, id);
        cb->commit();
        buffers.push_back(cb);
    };
    const auto committing = std::chrono::steady_clock::now();
    commit(pairs, 10);
    commit(pairs, 11);
    commit(drawing, 1);
    commit(pairs, 12);
    commit(drawing, 2);
    // Background work that waited half a second goes first regardless: a
    // machine that stalled this thread that long says nothing of the order.
    const bool stalled = std::chrono::steady_clock::now() - committing > std::chrono::milliseconds(400);
    release.set_value();
    for (auto& cb : buffers) cb->waitUntilCompleted();

    if (stalled) GTEST_SKIP() << "the test thread stalled while committing";
    const auto* entries = static_cast<const std::uint32_t*>(log->contents());
    ASSERT_EQ(entries[0], 5u);
    EXPECT_EQ(std::vector<std::uint32_t>(entries + 1, entries + 6), (std::vector<std::uint32_t>{1, 2, 10, 11, 12}));
    for (auto& cb : buffers) EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
}

// Pair work never runs on the thread that draws: a draw committed while a
// background buffer is in the middle of its work (held there by the test on
// a latch, as a long pair would be) runs and completes first, and the
// background buffer, released afterwards, still sees what was committed
// before it and completes in its turn.
TEST(GpuCommandOrder, ADrawCompletesWhilePairWorkIsRunning) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    const auto& core = dev->core();
    if (!core->backgroundOffDeviceThread()) GTEST_SKIP() << "the driver gives no third context";
    platform::Error error;
    auto library = dev->newLibraryWithSource(kAppendKernels, &error);
    ASSERT_TRUE(library) << error.stringInfo(kGpuErrorLogKey);
    auto pipeline = dev->newComputePipelineState(library->newFunction("append_k"), &error);
    ASSERT_TRUE(pipeline) << error.stringInfo(kGpuErrorLogKey);
    auto log = dev->newBuffer(sizeof(std::uint32_t) * 8);
    auto pairs = dev->newCommandQueue();
    pairs->background = true;
    auto drawing = dev->newCommandQueue();

    // Committed before the pair: the pair's kernel must see its entry.
    auto before = drawing->commandBuffer();
    encodeAppend(*before, pipeline, log, 1);
    before->commit();

    std::promise<void> holding, release;
    auto released = release.get_future().share();
    std::atomic<bool> pairOnDeviceThread{true};
    auto pair = pairs->commandBuffer();
    pair->record([&, released](detail::ExecState&) {
        pairOnDeviceThread = dev->isDeviceThread();
        holding.set_value();
        released.wait_for(std::chrono::seconds(60));
    });
    encodeAppend(*pair, pipeline, log, 10);
    pair->commit();
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    auto draw = drawing->commandBuffer();
    encodeAppend(*draw, pipeline, log, 2);
    auto drawn = std::make_shared<std::promise<void>>();
    draw->addCompletedHandler([drawn](CommandBuffer&) { drawn->set_value(); });
    draw->commit();
    const auto drawStatus = drawn->get_future().wait_for(std::chrono::seconds(30));
    const bool pairStillHeld = pair->status() != CommandBufferStatus::Completed;
    release.set_value();
    pair->waitUntilCompleted();

    EXPECT_EQ(drawStatus, std::future_status::ready) << "the draw waited for the pair";
    EXPECT_TRUE(pairStillHeld);
    EXPECT_FALSE(pairOnDeviceThread.load());
    EXPECT_EQ(pair->status(), CommandBufferStatus::Completed);
    EXPECT_LE(pair->gpuStartMicros(), draw->gpuStartMicros());
    const auto* entries = static_cast<const std::uint32_t*>(log->contents());
    ASSERT_EQ(entries[0], 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(entries + 1, entries + 4), (std::vector<std::uint32_t>{1, 2, 10}));
}

// Programs are built on a thread of their own: a draw committed while a
// kernel build is under way (held there by the test) runs and completes
// first, and the kernel built in the second context then runs in the
// device's.
TEST(GpuCommandOrder, DrawingGoesBeforeAKernelBuild) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    const auto& core = dev->core();
    if (!core->buildsOffDeviceThread()) GTEST_SKIP() << "the driver gives no second context";
    platform::Error error;
    auto library = dev->newLibraryWithSource(kAppendKernels, &error);
    ASSERT_TRUE(library) << error.stringInfo(kGpuErrorLogKey);
    auto drawn = dev->newComputePipelineState(library->newFunction("append_k"), &error);
    ASSERT_TRUE(drawn) << error.stringInfo(kGpuErrorLogKey);
    auto log = dev->newBuffer(sizeof(std::uint32_t) * 8);
    auto queue = dev->newCommandQueue();
    auto run = [&](const std::shared_ptr<ComputePipelineState>& pipeline, std::uint32_t id) {
        auto cb = queue->commandBuffer();
        encodeAppend(*cb, pipeline, log, id);
        auto completed = std::make_shared<std::promise<void>>();
        cb->addCompletedHandler([completed](CommandBuffer&) { completed->set_value(); });
        cb->commit();
        return completed->get_future();
    };

    std::promise<void> holding, release;
    auto released = release.get_future().share();
    auto hold = std::async(std::launch::async, [&] {
        core->runBuild(
            [&] {
                holding.set_value();
                released.wait_for(std::chrono::seconds(60));
            },
            nullptr);
    });
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto building = std::async(std::launch::async, [&] {
        platform::Error buildError;
        return dev->newComputePipelineState(library->newFunction("append_twice_k"), &buildError);
    });

    const auto drawStatus = run(drawn, 1).wait_for(std::chrono::seconds(30));
    const bool buildStillRunning = building.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    release.set_value();
    hold.get();
    EXPECT_EQ(drawStatus, std::future_status::ready) << "the draw waited for the build";
    EXPECT_TRUE(buildStillRunning);
    auto built = building.get();
    ASSERT_TRUE(built);
    ASSERT_EQ(run(built, 2).wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto* entries = static_cast<const std::uint32_t*>(log->contents());
    ASSERT_EQ(entries[0], 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(entries + 1, entries + 4), (std::vector<std::uint32_t>{1, 2, 2}));
}

TEST(GpuCommandOrder, CommitIsOnceAndRecordingAfterItIsIgnored) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    auto cb = dev->newCommandQueue()->commandBuffer();
    int completions = 0;
    cb->addCompletedHandler([&](CommandBuffer&) { ++completions; });
    cb->commit();
    cb->commit();
    EXPECT_FALSE(cb->computeCommandEncoder());
    cb->waitUntilCompleted();
    // Handlers run after the status changes; a second buffer's completion orders after them.
    auto after = dev->newCommandQueue()->commandBuffer();
    std::promise<void> done;
    after->addCompletedHandler([&](CommandBuffer&) { done.set_value(); });
    after->commit();
    done.get_future().wait();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
}

}  // namespace

