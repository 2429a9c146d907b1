#include "captions/CaptionProbeRegistry.hpp"

#include "engine/PlayerMediaStatus.hpp"

#include "platform/MainExecutor.hpp"

#include <algorithm>

CaptionProbeRegistry& CaptionProbeRegistry::shared() {
    static CaptionProbeRegistry* registry = new CaptionProbeRegistry;  // lives until exit
    return *registry;
}

void CaptionProbeRegistry::pruneLocked(const PlayerMediaStatus* alsoDrop) {
    std::erase_if(entries_, [alsoDrop](const std::weak_ptr<PlayerMediaStatus>& entry) {
        auto core = entry.lock();
        return !core || core.get() == alsoDrop;
    });
}

void CaptionProbeRegistry::registerCore(const std::shared_ptr<PlayerMediaStatus>& core) {
    if (!core) return;
    std::lock_guard lock(mutex_);
    pruneLocked(core.get());
    entries_.push_back(core);
}

void CaptionProbeRegistry::unregisterCore(const PlayerMediaStatus* core) {
    std::lock_guard lock(mutex_);
    pruneLocked(core);
}

std::vector<std::shared_ptr<PlayerMediaStatus>> CaptionProbeRegistry::liveCores() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<PlayerMediaStatus>> out;
    for (const auto& entry : entries_) {
        if (auto core = entry.lock()) out.push_back(std::move(core));
    }
    return out;
}

void CaptionProbeRegistry::release(std::shared_ptr<PlayerMediaStatus> core) {
    if (!core) return;
    // Held under the registry's lock: an owner that unregisters first cannot
    // let go meanwhile, so only a core whose other owners all left without
    // unregistering can be ours alone here; the count of a sole owner cannot
    // rise again (nobody else can copy it), so that check is exact.
    if (core.use_count() == 1 && !platform::isMainThread()) {
        platform::postToMain([last = std::move(core)]() mutable { last.reset(); });
        return;
    }
    core.reset();
}

bool CaptionProbeRegistry::allIdle() const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        std::shared_ptr<PlayerMediaStatus> core = entry.lock();
        if (!core) continue;
        const bool idle = core->backgroundWorkIdle();
        release(std::move(core));
        if (!idle) return false;
    }
    return true;
}
