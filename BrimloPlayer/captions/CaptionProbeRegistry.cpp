#include "captions/CaptionProbeRegistry.hpp"

#include "engine/PlayerEngine.hpp"

#include <algorithm>

CaptionProbeRegistry& CaptionProbeRegistry::shared() {
    static CaptionProbeRegistry* registry = new CaptionProbeRegistry;  // lives until exit
    return *registry;
}

void CaptionProbeRegistry::pruneLocked(const PlayerEngine* alsoDrop) {
    std::erase_if(entries_, [alsoDrop](const std::weak_ptr<PlayerEngine>& entry) {
        auto core = entry.lock();
        return !core || core.get() == alsoDrop;
    });
}

void CaptionProbeRegistry::registerCore(const std::shared_ptr<PlayerEngine>& core) {
    if (!core) return;
    std::lock_guard lock(mutex_);
    pruneLocked(core.get());
    entries_.push_back(core);
}

void CaptionProbeRegistry::unregisterCore(const PlayerEngine* core) {
    std::lock_guard lock(mutex_);
    pruneLocked(core);
}

std::vector<std::shared_ptr<PlayerEngine>> CaptionProbeRegistry::liveCores() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<PlayerEngine>> out;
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
