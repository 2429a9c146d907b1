#include "captions/CaptionProbeRegistry.hpp"

#include "engine/PlayerMediaStatus.hpp"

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

bool CaptionProbeRegistry::allIdle() const {
    // The strong references keep each core alive until its answer is read.
    for (const auto& core : liveCores())
        if (!core->backgroundWorkIdle()) return false;
    return true;
}
