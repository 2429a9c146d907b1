// The frame budget generator's own costs: the scheduler's plan over a full
// ring of 120 entries (119 gaps of scored pairs in runs broken by cuts, some
// in flight, three sessions partly busy, not paused; the tick adds only the
// copy of the states and the submissions), and the motion probe at 1080p on
// the GPU: two frames downsampled and one block match in one command
// buffer, with the GPU time of the command buffer as "gpu_us" and the CPU
// summary of its results as "summary_us". On llvmpipe the thread count
// comes from LP_NUM_THREADS. The steps after each tick (the status step,
// one calibration poll and the session governor) cost their most once a
// second, when the status text is formatted and the governor's rules run:
// "after_tick_due" measures that second's tick, "after_tick" any other.
#include "output/FrameBudgetSessionGovernor.hpp"
#include "output/InterpolationStatusTexts.hpp"
#include "output/QXFrameBudgetMetal.hpp"
#include "output/QXFrameBudgetScheduler.hpp"

#include "platform/Clock.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/PixelFormat.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace platform;

std::vector<qx::QXBudgetPair> fullRing() {
    std::vector<qx::QXBudgetPair> plan(119);
    for (std::size_t g = 0; g < plan.size(); ++g) {
        const float score = 0.2f + 0.6f * static_cast<float>((g * 37) % 11) / 10.0f;
        plan[g] = qx::QXBudgetPair{score, g % 29 == 28, true, true, qx::kBudgetPairPlanned};
        if (g < 3) plan[g].state = qx::kBudgetPairInFlight;
    }
    return plan;
}

void BM_SchedulerPlanFullRing(benchmark::State& state) {
    const std::vector<qx::QXBudgetPair> ring = fullRing();
    qx::QXBudgetTickTiming timing;
    timing.frameSec = qx::budgetFrameSeconds(41'667, 1.0);
    timing.leadSec = qx::budgetLeadSeconds(timing.frameSec, 6);
    timing.latencySec = 0.12;
    timing.slots = 3;
    timing.busySec = {0.05, 0.02, 0.0};
    timing.fps = 23.976;
    std::uint64_t selected = 0;
    for (auto _ : state) {
        std::vector<qx::QXBudgetPair> plan = ring;  // the tick copies the ring's pairs too
        const auto result = qx::planBudgetTick(plan, 1000, timing);
        selected = result.selectedSegments;
        benchmark::DoNotOptimize(plan.data());
    }
    state.counters["selected_segments"] = static_cast<double>(selected);
}
BENCHMARK(BM_SchedulerPlanFullRing)->Unit(benchmark::kMicrosecond);

// due: every iteration is a second later (texts formatted, rules run);
// otherwise the steps find it is not time yet.
void BM_AfterTickSteps(benchmark::State& state) {
    const bool due = state.range(0) != 0;
    qx::QXBudgetCalibration calib;
    calib.calibratedSessions = 3;
    calib.latencySec = 0.1;
    qx::QXBudgetGovernor governor;
    bool recalib = false;
    std::int64_t lastStatusUs = 0;
    bool filledOnce = true;
    qx::InterpolationStatusInputs status;
    status.lastSubmitTaken = true;
    status.ringSize = 100;
    status.ringCapacity = 105;
    status.covered = 200;
    status.coverageWindow = 240;
    status.engineWidth = 1920;
    status.engineHeight = 1080;
    status.bufferSeconds = 4.36;
    status.sessions = 3;
    qx::BudgetGovernorInputs in;
    in.engineReady = true;
    in.sessions = 3;
    in.busy = 2;
    in.latencySec = 0.1;
    in.ringNearlyFull = true;
    in.admissible = [](unsigned) { return true; };
    std::int64_t now = 10'000'000;
    for (auto _ : state) {
        now += due ? 1'000'001 : 1;
        status.nowUs = now;
        auto text = qx::interpolationStatusStep(status, lastStatusUs, filledOnce);
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(calib.poll(now, true, 1));
        const auto decision = qx::governBudgetSessions(governor, calib, recalib, in, now, 1);
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK(BM_AfterTickSteps)->ArgName("due")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

PixelBufferRef texturedFrame(int w, int h, int dx) {
    PixelBufferRef b;
    if (PixelBuffer::create(w, h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &b) != kCVReturnSuccess) {
        return nullptr;
    }
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b->baseAddressOfPlane(0) + y * b->bytesPerRowOfPlane(0);
        for (int x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x - dx), fy = static_cast<float>(y);
            const float v = 0.5f + 0.2f * std::sin(fx * 0.071f + std::sin(fy * 0.05f) * 3.0f) +
                            0.15f * std::cos(fy * 0.093f - fx * 0.021f);
            row[x] = static_cast<std::uint8_t>(16 + v * 219);
        }
    }
    return b;
}

void BM_Probe1080p(benchmark::State& state) {
    Error error;
    auto device = gpu::Device::shared(&error);
    auto metal = device ? qx::QXFrameBudgetMetal::create(device, nullptr, 1920, 1080,
                                                         kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &error)
                        : nullptr;
    if (!metal) {
        state.SkipWithError(error.localizedDescription.c_str());
        return;
    }
    auto a = texturedFrame(1920, 1080, 0), b = texturedFrame(1920, 1080, 16);
    auto pa = metal->newProbeTexture(), pb = metal->newProbeTexture();
    auto blocks = metal->newBlockResultBuffer();
    double gpuUs = 0.0, summaryUs = 0.0, score = 0.0;
    for (auto _ : state) {
        qx::QXBudgetOwners owners;
        auto cb = metal->commandQueue()->commandBuffer();
        metal->encodeDownsampleOfFrame(a, pa, *cb, owners);
        metal->encodeDownsampleOfFrame(b, pb, *cb, owners);
        metal->encodeBlockMatchFrom(pa, pb, blocks, *cb);
        cb->commit();
        cb->waitUntilCompleted();
        gpuUs += static_cast<double>(cb->gpuEndMicros() - cb->gpuStartMicros());
        const std::int64_t t0 = platform::clock::uptimeMicros();
        score = metal->summarizeBlockResults(*blocks).score;
        summaryUs += static_cast<double>(platform::clock::uptimeMicros() - t0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["gpu_us"] = gpuUs / n;
    state.counters["summary_us"] = summaryUs / n;
    state.counters["score"] = score;
}
BENCHMARK(BM_Probe1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
