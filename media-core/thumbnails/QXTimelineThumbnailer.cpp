/*
 * Keeps the main-thread side of the seek bar pictures. Requests are written into the shared record
 * under its mutex and wake the worker; results come back through the main* calls, which update the
 * caches, raise the dust generation and call update(). Lookups read those caches and do not wait
 * for the worker. Keys dropped here are queued with forget, so the worker may make them again.
 * shutdown() releases the shared record, and later calls recognise that state by the null pointer.
 */
#include "thumbnails/QXTimelineThumbnailer.hpp"

#include "thumbnails/ThumbWorker.hpp"
#include "thumbnails/ThumbnailImage.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
}

#include <algorithm>
#include <cstdlib>
#include <thread>

QXThumbShared::~QXThumbShared() { avcodec_parameters_free(&videoParams); }

QXTimelineThumbnailer::QXTimelineThumbnailer(const QXThumbnailerSource& source, std::function<bool()> idleProbe,
                                             std::function<bool()> seekBusyProbe, std::function<void()> onUpdate)
    : shared_(std::make_shared<QXThumbShared>()),
      idleProbe_(std::move(idleProbe)),
      seekBusyProbe_(std::move(seekBusyProbe)),
      onUpdate_(std::move(onUpdate)) {
    // The record is filled here without the mutex, which works because no thread shares it until
    // ensureWorker runs.
    QXThumbShared& s = *shared_;
    s.path = source.path;
    s.patches = source.patches;
    s.durationUs = source.durationUs;
    s.timelineOriginUs = source.timelineOriginUs;
    s.remoteVolume = source.remoteVolume;
    s.colorPrimaries = source.colorPrimaries;
    s.colorTrc = source.colorTrc;
    s.colorSpace = source.colorSpace;
    s.colorRange = source.colorRange;
    if (source.videoParams) {
        s.videoParams = avcodec_parameters_alloc();
        // A failed copy frees the parameters and leaves the pointer null, the same state as a
        // source that came without any.
        if (s.videoParams && avcodec_parameters_copy(s.videoParams, source.videoParams) < 0)
            avcodec_parameters_free(&s.videoParams);
    }
    s.videoStreamIndex = source.videoStreamIndex;
    s.videoStreamId = source.videoStreamId;
    s.doviIPT = source.doviIPT;
    s.lastInteractionUs.store(platform::clock::uptimeMicros());
}

QXTimelineThumbnailer::QXTimelineThumbnailer(std::string path, std::int64_t durationUs,
                                             std::int64_t timelineOriginUs, std::function<void()> onUpdate)
    : QXTimelineThumbnailer(QXThumbnailerSource{std::move(path), durationUs, timelineOriginUs}, nullptr, nullptr,
                            std::move(onUpdate)) {}

QXTimelineThumbnailer::~QXTimelineThumbnailer() { shutdown(); }

void QXTimelineThumbnailer::setQxLogId(std::uint32_t id) {
    logId_ = id;
    if (shared_) shared_->logId.store(id);
}

void QXTimelineThumbnailer::update() const {
    if (onUpdate_) onUpdate_();
}

void QXTimelineThumbnailer::ensureWorker() {
    // Set once and not cleared, so one thumbnailer starts at most one thread. The start cannot
    // move into the constructor: weak_from_this() yields an empty pointer until a shared_ptr owns
    // the object.
    if (workerStarted_ || !shared_) return;
    workerStarted_ = true;
    // The worker holds the record and the probes; it reaches this object only
    // weakly, through work posted to the main thread.
    std::thread(qxthumb::qxThumbWorkerMain, shared_, idleProbe_, seekBusyProbe_, weak_from_this()).detach();
}

void QXTimelineThumbnailer::startSweep() {
    if (!live()) return;
    ensureWorker();
    {
        platform::MutexLock lock(shared_->mutex);
        shared_->sweepRequested = true;
    }
    shared_->wakeUp.notifyOne();
}

void QXTimelineThumbnailer::requestPreviewAt(double seconds) {
    // Written as !(seconds >= 0) so that NaN is turned away together with negative times.
    if (!live() || !(seconds >= 0)) return;
    ensureWorker();
    // The cap keeps the product inside 64 bits: 9.0e12 s * 1e6 is 9.0e18 µs, below the limit of
    // about 9.22e18.
    const auto t = static_cast<std::int64_t>(std::min(seconds, 9.0e12) * 1e6);
    bool wake = false;
    {
        QXThumbShared& s = *shared_;
        platform::MutexLock lock(s.mutex);
        // A repeat is ignored when this time is already waiting, or when nothing waits and the
        // worker's current job has this time and no newer request was made since. Otherwise a
        // pointer at rest would keep raising requestEpoch and supersede its own job.
        const bool same = t == s.pendingHoverUs ||
                          (s.pendingHoverUs < 0 && t == s.inFlightHoverUs &&
                           s.requestEpoch.load() == s.inFlightRequestEpoch);
        if (!same) {
            s.pendingHoverUs = t;
            s.requestEpoch.fetch_add(1);
            wake = true;
        }
    }
    if (wake) shared_->wakeUp.notifyOne();
}

void QXTimelineThumbnailer::cancelPreviewRequest() {
    if (!shared_) return;
    {
        platform::MutexLock lock(shared_->mutex);
        shared_->pendingHoverUs = -1;
        // The minimum value means that no job is in flight, so asking for the same time after a
        // cancel counts as a new request.
        shared_->inFlightHoverUs = std::numeric_limits<std::int64_t>::min();
        shared_->cancelEpoch.fetch_add(1);
    }
    shared_->wakeUp.notifyOne();
}

void QXTimelineThumbnailer::noteInteraction() {
    if (!shared_) return;
    // The time, the flag, the epoch and the dropped hover change under one lock, so a reader
    // holding the mutex sees them together.
    platform::MutexLock lock(shared_->mutex);
    shared_->lastInteractionUs.store(platform::clock::uptimeMicros());
    shared_->interacted.store(true);
    shared_->interactionEpoch.fetch_add(1);
    shared_->pendingHoverUs = -1;
}

void QXTimelineThumbnailer::shutdown() {
    if (shared_) {
        // stop is set before the notification, so a woken worker finds it. Raising the epoch under
        // the mutex also marks the job in progress as outdated.
        shared_->stop.store(true);
        {
            platform::MutexLock lock(shared_->mutex);
            shared_->interactionEpoch.fetch_add(1);
        }
        shared_->wakeUp.notifyAll();
    }
    // Only this side's reference goes; the worker's own one keeps the record alive until its
    // thread is done with it. A second call, such as the destructor's, finds null and just clears
    // empty containers.
    shared_.reset();
    encodedByKeyUs_.clear();
    encodedBytes_ = 0;
    coveredByKeyUs_.clear();
    lru_.clear();
    lruIdx_.clear();
    idleProbe_ = nullptr;
    seekBusyProbe_ = nullptr;
    onUpdate_ = nullptr;
}

QXTimelineThumbnailer::Image QXTimelineThumbnailer::previewImageAt(double seconds, bool* isExact) {
    if (isExact) *isExact = false;
    if (!shared_ || !(seconds >= 0) || encodedByKeyUs_.empty()) return nullptr;
    const auto t = static_cast<std::int64_t>(std::min(seconds, 9.0e12) * 1e6);
    // Finds the last key at or before the time. With keys at 10 s and 20 s, 15 s gives 10 s and 5
    // s gives 10 s as well, the smallest there is.
    auto it = encodedByKeyUs_.upper_bound(t);
    if (it == encodedByKeyUs_.begin())
        ;  // every key is later: the smallest
    else
        --it;
    const std::int64_t key = it->first;
    lastQueryKeyUs_ = key;
    bool exact = false;
    // The span is widened by 1 µs on both sides, so a time that is off by one still counts as
    // exact.
    if (auto c = coveredByKeyUs_.find(key); c != coveredByKeyUs_.end())
        exact = c->second.first - 1 <= t && t <= c->second.second + 1;
    if (!exact && shared_->durationUs > 0) {
        // An inexact picture may be off by a twentieth of the duration, but by at least 10 s: 360
        // s for a two-hour film, 10 s for a one-minute clip. With an unknown duration there is no
        // limit.
        const std::int64_t tolerance = std::max<std::int64_t>(shared_->durationUs / 20, 10'000'000);
        const std::int64_t distance = t > key ? t - key : key - t;
        if (distance > tolerance) return nullptr;
    }
    Image picture = decodedImageForKey(key, &it->second);
    if (isExact) *isExact = exact && picture != nullptr;
    return picture;
}

QXTimelineThumbnailer::Image QXTimelineThumbnailer::decodedImageForKey(std::int64_t keyUs, const Bytes* encoded) {
    if (auto i = lruIdx_.find(keyUs); i != lruIdx_.end()) {
        // splice moves the node without invalidating iterators, so the one stored in lruIdx_ stays
        // right.
        lru_.splice(lru_.begin(), lru_, i->second);
        return lru_.front().second;
    }
    if (!encoded || encoded->empty()) return nullptr;
    if (auto decoded = qxthumb::decodeJpeg(*encoded)) {
        auto image = std::make_shared<const QXTimelinePreviewImage>(std::move(*decoded));
        lruInsert(image, keyUs);
        return image;
    }
    // Undecodable: dropped, and handed back so the worker may make it again.
    if (auto e = encodedByKeyUs_.find(keyUs); e != encodedByKeyUs_.end()) {
        // Clamped so the unsigned total cannot wrap below zero.
        encodedBytes_ -= std::min<std::uint64_t>(encodedBytes_, e->second.size());
        encodedByKeyUs_.erase(e);
    }
    // The coverage goes with the picture; left behind, it would go on claiming exact answers for a
    // key that has none.
    coveredByKeyUs_.erase(keyUs);
    forget(keyUs);
    return nullptr;
}

// Keeps lru_ and lruIdx_ in step: each list node has one index entry, and both are removed
// together when the set exceeds its capacity.
void QXTimelineThumbnailer::lruInsert(Image image, std::int64_t keyUs) {
    if (auto i = lruIdx_.find(keyUs); i != lruIdx_.end()) {
        i->second->second = std::move(image);
        lru_.splice(lru_.begin(), lru_, i->second);
    } else {
        lru_.emplace_front(keyUs, std::move(image));
        lruIdx_[keyUs] = lru_.begin();
    }
    while (lru_.size() > kDecodedCapacity) {
        lruIdx_.erase(lru_.back().first);
        lru_.pop_back();
    }
}

void QXTimelineThumbnailer::lruErase(std::int64_t keyUs) {
    if (auto i = lruIdx_.find(keyUs); i != lruIdx_.end()) {
        lru_.erase(i->second);
        lruIdx_.erase(i);
    }
}

// Widens the key's span to take in the target and tells whether anything changed. Key 10 s with
// target 12 s gives 10 to 12 s; target 11 s afterwards returns false, which spares the caller a
// redraw.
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
    platform::MutexLock lock(shared_->mutex);
    shared_->keysToForget.push_back(keyUs);
}

void QXTimelineThumbnailer::mainStoreEncoded(Bytes encoded, std::int64_t keyUs, std::int64_t resolvedTargetUs,
                                             std::optional<DustColor> dust, Image previewImage) {
    if (!live()) return;
    if (dust) {
        dustColorByKeyUs_[keyUs] = *dust;
        if (dustColorByKeyUs_.size() <= 12)
            platform::log::debugCore(logId_, "[Dust] 色 key=%.1fs hue=%.0f° sat=%.2f luma=%.2f",
                                     static_cast<double>(keyUs) / 1e6, static_cast<double>(dust->hue) * 360.0,
                                     static_cast<double>(dust->sat), static_cast<double>(dust->luma));
    }
    // Raised because the coverage and perhaps the colour change below; dustSnapshot rebuilds when
    // it sees a new number.
    ++dustGen_;
    auto& slot = encodedByKeyUs_[keyUs];
    // A key delivered again replaces its old bytes, so their size is taken off first. A new slot
    // is empty and takes off nothing.
    encodedBytes_ -= std::min<std::uint64_t>(encodedBytes_, slot.size());
    slot = std::move(encoded);
    encodedBytes_ += slot.size();
    mergeCoverage(keyUs, resolvedTargetUs);

    // Over budget: drop whichever end of the key range lies farther from the
    // latest lookup, never the key just stored.
    while (encodedBytes_ > kEncodedBudgetBytes && encodedByKeyUs_.size() >= 2) {
        // Until a lookup has set a key above 0, the key just stored serves as the reference.
        const std::int64_t reference = lastQueryKeyUs_ > 0 ? lastQueryKeyUs_ : keyUs;
        const std::int64_t lowest = encodedByKeyUs_.begin()->first;
        const std::int64_t highest = encodedByKeyUs_.rbegin()->first;
        // Subtracts as unsigned, larger minus smaller, so keys far apart cannot overflow a signed
        // value.
        const auto distance = [&](std::int64_t k) {
            return k > reference ? static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(reference)
                                 : static_cast<std::uint64_t>(reference) - static_cast<std::uint64_t>(k);
        };
        // With the reference at 100 s and ends at 10 s and 150 s, the distances are 90 and 50, so
        // 10 s goes. A tie drops the lowest.
        const std::int64_t victim = distance(highest) > distance(lowest) ? highest : lowest;
        if (victim == keyUs) break;
        auto v = encodedByKeyUs_.find(victim);
        encodedBytes_ -= std::min<std::uint64_t>(encodedBytes_, v->second.size());
        encodedByKeyUs_.erase(v);
        lruErase(victim);
        coveredByKeyUs_.erase(victim);
        dustColorByKeyUs_.erase(victim);
        forget(victim);
    }
    // Inserted after the trimming, so the next lookup of a hovered key finds it decoded and skips
    // the JPEG step.
    if (previewImage) lruInsert(std::move(previewImage), keyUs);
    update();
}

void QXTimelineThumbnailer::mainNoteResolvedTarget(std::int64_t targetUs, std::int64_t keyUs) {
    if (!live()) return;
    std::optional<std::int64_t> used;
    if (encodedByKeyUs_.count(keyUs)) {
        used = keyUs;
    } else {
        // Accepts a stored key within 1 µs of the reported one. If the picture has been evicted
        // meanwhile, the note is dropped, since coverage without a picture would promise nothing.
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
    // Counted before the move below empties keys.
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
    // The pointer is tested too, because both generation numbers start at 0 and would match before
    // the first build.
    if (dustSnapCache_ && dustSnapCacheGen_ == dustGen_) return dustSnapCache_;
    Bytes covers;
    covers.reserve(QXThumbDustSnapshot::kCoverRecordBytes * coveredByKeyUs_.size());
    // The covers are copied in ascending key order, while the key table is shared between
    // snapshots. A key without a colour leaves those fields at their defaults.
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
