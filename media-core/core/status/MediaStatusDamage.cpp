// The media status role's timeline damage: the snapshot the seek bar draws
// (the session's damage evidence with the scans' not-downloaded and
// no-content stretches, made again only when either changed) and the notice
// that it changed, delivered at most every 250 ms for the current open.
//
// Threads: main thread. The evidence guards itself (DamageEvidence.hpp); the
// scan lists are the main thread's; the end of the available content is an
// atomic the render tick and end of stream write.
#include "BrimloPlayerZovudArod/QXMediaStatus.hpp"
#include "core/facts/SessionFacts.hpp"

#include "core/status/ContentScans.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/status/MediaStatusReports.hpp"

#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::int64_t kDamageNotifyIntervalUs = 250'000;

std::int64_t secondsToUs(double seconds) { return static_cast<std::int64_t>(seconds * 1'000'000.0); }

QXDamageSnapshot::Bytes mainRecords(const std::vector<qx::MainDamageSpan>& spans) {
    QXDamageSnapshot::Bytes bytes;
    bytes.reserve(spans.size() * QXDamageSnapshot::kRecordBytes);
    for (const qx::MainDamageSpan& s : spans) QXDamageSnapshot::appendRecord(bytes, {s.cls, -1, s.fromUs, s.untilUs});
    return bytes;
}

// Not yet downloaded first, then confirmed without content; drawn whole, never per track.
QXDamageSnapshot::Bytes pendingRecords(const qx::TimeSpans& notDownloaded, const qx::TimeSpans& noContent) {
    QXDamageSnapshot::Bytes bytes;
    bytes.reserve((notDownloaded.size() + noContent.size()) * QXDamageSnapshot::kRecordBytes);
    for (const qx::TimeSpans* list : {&notDownloaded, &noContent})
        for (const auto& [fromUs, untilUs] : *list)
            QXDamageSnapshot::appendRecord(bytes, {qx::damage::kPending, -1, fromUs, untilUs});
    return bytes;
}

QXDamageSnapshot::Bytes perTrackRecords(const qx::DamageMap& map) {
    QXDamageSnapshot::Bytes bytes;
    bytes.reserve(map.size() * QXDamageSnapshot::kRecordBytes);
    for (const qx::DamageSpan& s : map) QXDamageSnapshot::appendRecord(bytes, {s.cls, s.track, s.fromUs, s.untilUs});
    return bytes;
}

}  // namespace

void QXMediaStatus::deliverDamageNotice(std::int64_t open) {
    platform::checkOnMainThread(__func__);
    Host& host = *links_.host;
    if (open >= 0 && open != links_.facts->openGeneration()) {
        links_.reports->damageNoticeHandled();
        return;
    }
    const std::int64_t now = host.statusUptimeUs();
    const std::int64_t since = now - damageNotifyWallUs_;
    if (open >= 0 && damageNotifyWallUs_ > 0 && since < kDamageNotifyIntervalUs) {
        if (damageNotifyPending_) return;
        damageNotifyPending_ = true;
        // The hop stays queued meanwhile: further requests are absorbed and the last change is delivered.
        platform::postToMainAfter(std::chrono::microseconds(kDamageNotifyIntervalUs - since),
                                  [lifetime = links_.lifetime, self = this, open] {
                                      const auto alive = lifetime.lock();
                                      if (!alive) return;
                                      self->damageNotifyPending_ = false;
                                      self->deliverDamageNotice(open);
                                  });
        return;
    }
    damageNotifyWallUs_ = std::max<std::int64_t>(now, 1);
    links_.reports->damageNoticeHandled();
    host.announceDamageChange();
}

std::shared_ptr<const QXDamageSnapshot> QXMediaStatus::damageSnapshot() {
    platform::checkOnMainThread(__func__);
    const qx::DamageEvidence& damage = *links_.damage;
    const std::uint64_t generation = damage.generation();
    if (snapshotCache_ && snapshotCache_->generation() == generation) return snapshotCache_;
    const qx::DamageMap map = damage.copyMap();
    const qx::TimeSpans& notDownloaded = links_.scans->pendingSpansUs();
    const qx::TimeSpans& noContent = links_.scans->noContentSpansUs();
    if (map.empty() && notDownloaded.empty() && noContent.empty()) {
        snapshotCache_.reset();
        return nullptr;
    }
    const TimelineFacts facts = links_.host->statusTimelineFacts();
    const std::vector<qx::MainDamageSpan> main = qx::mainDamageSpans(map, facts.video, facts.audio);
    snapshotCache_ = std::make_shared<const QXDamageSnapshot>(
        generation, secondsToUs(facts.duration), links_.availableEndUs->load(), mainRecords(main), perTrackRecords(map),
        pendingRecords(notDownloaded, noContent));
    return snapshotCache_;
}

double QXMediaStatus::availableEndSeconds() const {
    const std::int64_t us = links_.availableEndUs->load();
    return us < 0 ? -1.0 : static_cast<double>(us) / 1e6;
}
