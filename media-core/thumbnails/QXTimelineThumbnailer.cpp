#include "thumbnails/QXTimelineThumbnailer.hpp"

#include "platform/Log.hpp"

#include <algorithm>
#include <cstdlib>

QXTimelineThumbnailer::QXTimelineThumbnailer(std::string path, std::int64_t durationUs,
                                             std::int64_t timelineOriginUs, std::function<void()> onUpdate)
    : shared_(std::make_shared<QXThumbShared>()), onUpdate_(std::move(onUpdate)) {
    shared_->path = std::move(path);
    shared_->durationUs = durationUs;
    shared_->timelineOriginUs = timelineOriginUs;
}

QXTimelineThumbnailer::~QXTimelineThumbnailer() { shutdown(); }

void QXTimelineThumbnailer::setQxLogId(std::uint32_t id) {
    logId_ = id;
    if (shared_) shared_->logId.store(id);
}

void QXTimelineThumbnailer::update() const {
    if (onUpdate_) onUpdate_();
}

void QXTimelineThumbnailer::shutdown() {
    if (shared_) {
        shared_->stop.store(true);
        {
            std::lock_guard lock(shared_->mutex);
            shared_->interactionEpoch.fetch_add(1);
        }
        shared_->wakeUp.notify_all();
    }
    shared_.reset();
    encodedByKeyUs_.clear();
    encodedBytes_ = 0;
    coveredByKeyUs_.clear();
    onUpdate_ = nullptr;
}

bool QXTimelineThumbnailer::mergeCoverage(std::int64_t keyUs, std::int64_t targetUs) {
    const std::int64_t lo = std::min(keyUs, targetUs);
    const std::int64_t hi = std::max(keyUs, targetUs);
    auto [it, inserted] = coveredByKeyUs_.try_emplace(keyUs, lo, hi);
    if (inserted) return true;
    auto& span = it->second;
    const auto before = span;
    span.first = std::min(span.first, lo);
    span.second = std::max(span.second, hi);
    return span != before;
}

void QXTimelineThumbnailer::forget(std::int64_t keyUs) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->keysToForget.push_back(keyUs);
}

void QXTimelineThumbnailer::mainStoreEncoded(Bytes encoded, std::int64_t keyUs, std::int64_t resolvedTargetUs,
                                             std::optional<DustColor> dust) {
    if (!live()) return;
    if (dust) {
        dustColorByKeyUs_[keyUs] = *dust;
        if (dustColorByKeyUs_.size() <= 12)
            platform::log::debugCore(logId_, "[Dust] 色 key=%.1fs hue=%.0f° sat=%.2f luma=%.2f",
                                     static_cast<double>(keyUs) / 1e6, static_cast<double>(dust->hue) * 360.0,
                                     static_cast<double>(dust->sat), static_cast<double>(dust->luma));
    }
    ++dustGen_;
    auto& slot = encodedByKeyUs_[keyUs];
    encodedBytes_ -= std::min<std::uint64_t>(encodedBytes_, slot.size());
    slot = std::move(encoded);
    encodedBytes_ += slot.size();
    mergeCoverage(keyUs, resolvedTargetUs);

    // Over budget: drop whichever end of the key range lies farther from the
    // latest lookup, never the key just stored.
    while (encodedBytes_ > kEncodedBudgetBytes && encodedByKeyUs_.size() >= 2) {
        const std::int64_t reference = lastQueryKeyUs_ > 0 ? lastQueryKeyUs_ : keyUs;
        const std::int64_t lowest = encodedByKeyUs_.begin()->first;
        const std::int64_t highest = encodedByKeyUs_.rbegin()->first;
        const auto distance = [&](std::int64_t k) {
            return k > reference ? static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(reference)
                                 : static_cast<std::uint64_t>(reference) - static_cast<std::uint64_t>(k);
        };
        const std::int64_t victim = distance(highest) > distance(lowest) ? highest : lowest;
        if (victim == keyUs) break;
        auto v = encodedByKeyUs_.find(victim);
        encodedBytes_ -= std::min<std::uint64_t>(encodedBytes_, v->second.size());
        encodedByKeyUs_.erase(v);
        coveredByKeyUs_.erase(victim);
        dustColorByKeyUs_.erase(victim);
        forget(victim);
    }
    update();
}

void QXTimelineThumbnailer::mainNoteResolvedTarget(std::int64_t targetUs, std::int64_t keyUs) {
    if (!live()) return;
    std::optional<std::int64_t> used;
    if (encodedByKeyUs_.count(keyUs)) {
        used = keyUs;
    } else {
        auto it = encodedByKeyUs_.lower_bound(keyUs - 1);
        if (it != encodedByKeyUs_.end() && it->first <= keyUs + 1) used = it->first;
    }
    if (!used) return;
    if (!mergeCoverage(*used, targetUs)) return;
    ++dustGen_;
    update();
}

void QXTimelineThumbnailer::mainStoreDustKeys(Bytes keys, std::int64_t sweepSpacingUs) {
    if (!live()) return;
    const std::size_t records = keys.size() / QXThumbDustSnapshot::kKeyRecordBytes;
    dustKeys_ = std::make_shared<const Bytes>(std::move(keys));
    dustSweepSpacingUs_ = sweepSpacingUs;
    ++dustGen_;
    platform::log::debugCore(logId_, "[Dust] 关键帧表 %lu 项，扫描桶 %.1fs", static_cast<unsigned long>(records),
                             static_cast<double>(sweepSpacingUs) / 1e6);
    update();
}

std::shared_ptr<const QXThumbDustSnapshot> QXTimelineThumbnailer::dustSnapshot() {
    if (!shared_) return nullptr;
    if (dustSnapCache_ && dustSnapCacheGen_ == dustGen_) return dustSnapCache_;
    Bytes covers;
    covers.reserve(QXThumbDustSnapshot::kCoverRecordBytes * coveredByKeyUs_.size());
    for (const auto& [key, span] : coveredByKeyUs_) {
        QXThumbDustCover c{key, span.first, span.second};
        if (auto d = dustColorByKeyUs_.find(key); d != dustColorByKeyUs_.end()) {
            c.hue = d->second.hue;
            c.sat = d->second.sat;
            c.luma = d->second.luma;
            c.valid = 1.0f;
        }
        QXThumbDustSnapshot::appendCover(covers, c);
    }
    dustSnapCache_ = std::make_shared<const QXThumbDustSnapshot>(dustGen_, dustKeys_, std::move(covers),
                                                                 dustSweepSpacingUs_);
    dustSnapCacheGen_ = dustGen_;
    return dustSnapCache_;
}
