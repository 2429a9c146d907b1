// The index wait: after an open failed because the index of a file still
// being downloaded sits at its missing end, the file is probed once a second
// and the delegate hears playerCoreWaitedSourceBecameReady when it can be
// opened again (its index arrived, or its writer finished).
//
// Threads: the wait's flags are the main thread's; each probe runs on the
// global utility queue and touches only the shared wait state, and its answer
// comes back to the main thread, where a newer wait, a cancel or a new open
// makes it stale.
#include "core/session/PlayerCoreInner.hpp"

#include "demux/IndexWait.hpp"
#include "platform/Log.hpp"

#include <chrono>
#include <filesystem>

namespace qx {

namespace {

constexpr std::chrono::seconds kIndexProbeEvery{1};

bool readyVerdict(std::uint8_t v) { return v == kIndexNotGrowingFirst || v == kIndexReady || v == kIndexNotGrowing; }

}  // namespace

void PlayerCoreInner::startIndexWaitForPath(const std::string& path, std::shared_ptr<IndexWaitState> state,
                                            std::uint8_t firstVerdict) {
    platform::checkOnMainThread(__func__);
    cancelIndexWait();
    if (!state) return;
    indexWaiting_ = true;
    indexWaitStalled_ = firstVerdict == kIndexStalled;
    platform::log::printf("[c%u][Grow] 索引在仍在下载的文件末尾：索引到齐后重新打开 %s", qxLogId_,
                          std::filesystem::path(path).filename().c_str());
    scheduleIndexProbe(path, std::move(state), indexWaitToken_, openGeneration());
}

void PlayerCoreInner::scheduleIndexProbe(std::string path, std::shared_ptr<IndexWaitState> state,
                                         std::uint64_t token, std::int64_t generation) {
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    platform::postToMainAfter(kIndexProbeEvery, [weak, path = std::move(path), state = std::move(state), token,
                                                 generation]() mutable {
        auto self = weak.lock();
        if (!self || token != self->indexWaitToken_ || !self->indexWaiting_) return;
        platform::globalQueue(platform::Qos::utility)
            ->async([weak, path = std::move(path), state = std::move(state), token, generation]() mutable {
                const std::uint8_t v = qxProbeIndexWait(path, *state);
                platform::postToMain([weak, path = std::move(path), state = std::move(state), token, generation,
                                      v]() mutable {
                    auto self = weak.lock();
                    if (!self) return;
                    self->handleIndexProbe(std::move(path), std::move(state), token, generation, v);
                });
            });
    });
}

void PlayerCoreInner::handleIndexProbe(std::string path, std::shared_ptr<IndexWaitState> state, std::uint64_t token,
                                       std::int64_t generation, std::uint8_t verdict) {
    if (token != indexWaitToken_ || !indexWaiting_ || !generationCurrent(generation)) return;
    if (readyVerdict(verdict)) {
        cancelIndexWait();
        platform::log::printf("[c%u][Grow] %s：重新打开 %s", qxLogId_,
                              verdict == kIndexReady ? "索引已下载完" : "写入方已结束",
                              std::filesystem::path(path).filename().c_str());
        tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreWaitedSourceBecameReady(core); });
        return;
    }
    const bool stalled = verdict == kIndexStalled;
    if (stalled != indexWaitStalled_) {
        indexWaitStalled_ = stalled;
        tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeSourceGrowth(core); });
    }
    scheduleIndexProbe(std::move(path), std::move(state), token, generation);
}

void PlayerCoreInner::cancelIndexWait() {
    platform::checkOnMainThread(__func__);
    ++indexWaitToken_;
    indexWaiting_ = false;
    indexWaitStalled_ = false;
}

}  // namespace qx
