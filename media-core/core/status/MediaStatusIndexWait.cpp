// The media status role's index wait: after an open failed because the index
// of a file still being downloaded sits at its missing end, the file is
// probed once a second and the delegate hears
// playerCoreWaitedSourceBecameReady when it can be opened again (its index
// arrived, or its writer finished).
//
// Threads: the wait's flags are the main thread's; each probe runs on the
// global utility queue and touches only the shared wait state, and its answer
// comes back to the main thread, where a newer wait, a cancel or a new open
// makes it stale.
#include "BrimloPlayerZovudArod/QXMediaStatus.hpp"
#include "core/facts/SessionFacts.hpp"

#include "demux/IndexWait.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <chrono>
#include <filesystem>

namespace {

constexpr std::chrono::seconds kIndexProbeEvery{1};

bool readyVerdict(std::uint8_t v) {
    return v == qx::kIndexNotGrowingFirst || v == qx::kIndexReady || v == qx::kIndexNotGrowing;
}

}  // namespace

void QXMediaStatus::startIndexWait(const std::string& path, std::shared_ptr<qx::IndexWaitState> state,
                                   std::uint8_t firstVerdict) {
    platform::checkOnMainThread(__func__);
    cancelIndexWait();
    if (!state) return;
    indexWaiting_ = true;
    indexWaitStalled_ = firstVerdict == qx::kIndexStalled;
    platform::log::printf("[c%u][Grow] 索引在仍在下载的文件末尾：索引到齐后重新打开 %s", links_.logId,
                          std::filesystem::path(path).filename().c_str());
    scheduleIndexProbe(path, std::move(state), indexWaitToken_, links_.facts->openGeneration());
}

void QXMediaStatus::scheduleIndexProbe(std::string path, std::shared_ptr<qx::IndexWaitState> state, std::uint64_t token,
                                       std::int64_t generation) {
    // The role lives as long as the core: a hop that finds the core alive may use it.
    const std::weak_ptr<const void> lifetime = links_.lifetime;
    platform::postToMainAfter(kIndexProbeEvery, [lifetime, self = this, path = std::move(path),
                                                 state = std::move(state), token, generation]() mutable {
        const auto alive = lifetime.lock();
        if (!alive || token != self->indexWaitToken_ || !self->indexWaiting_) return;
        platform::globalQueue(platform::Qos::utility)
            ->async([lifetime, self, path = std::move(path), state = std::move(state), token, generation]() mutable {
                const std::uint8_t v = qx::qxProbeIndexWait(path, *state);
                platform::postToMain(
                    [lifetime, self, path = std::move(path), state = std::move(state), token, generation, v]() mutable {
                        const auto alive = lifetime.lock();
                        if (!alive) return;
                        self->handleIndexProbe(std::move(path), std::move(state), token, generation, v);
                    });
            });
    });
}

void QXMediaStatus::handleIndexProbe(std::string path, std::shared_ptr<qx::IndexWaitState> state, std::uint64_t token,
                                     std::int64_t generation, std::uint8_t verdict) {
    if (token != indexWaitToken_ || !indexWaiting_ || generation != links_.facts->openGeneration()) return;
    if (readyVerdict(verdict)) {
        cancelIndexWait();
        platform::log::printf("[c%u][Grow] %s：重新打开 %s", links_.logId,
                              verdict == qx::kIndexReady ? "索引已下载完" : "写入方已结束",
                              std::filesystem::path(path).filename().c_str());
        links_.host->announceWaitedSourceReady();
        return;
    }
    const bool stalled = verdict == qx::kIndexStalled;
    if (stalled != indexWaitStalled_) {
        indexWaitStalled_ = stalled;
        links_.host->announceSourceGrowthChange();
    }
    scheduleIndexProbe(std::move(path), std::move(state), token, generation);
}

void QXMediaStatus::cancelIndexWait() {
    platform::checkOnMainThread(__func__);
    ++indexWaitToken_;
    indexWaiting_ = false;
    indexWaitStalled_ = false;
}
