// The on-demand GOP readback (GopReadback.hpp) as the decode thread runs it.
//
// When the hardware-path decoder fails inside a GOP the fallback lane did not
// keep from its key frame, the GOP is re-read from the file (through a
// private demuxer context over a source view, so the demux thread's context
// is never touched) and replayed into a software candidate; its pictures
// above the frontier are staged. The hardware decoder is then drained, which
// freezes the frontier; packets that keep arriving are mirrored into the
// candidate and kept in the undo FIFO. Once a staged picture lies above the
// frozen frontier, the candidate takes over exactly there: no picture is
// shown twice or skipped. Abandoned within its generation, the readback gives
// the mirrored packets back and the old decoder decodes them as if nothing
// had happened.
//
// Decode thread only. A seek, flush, stop or a change of the epoch or of the
// source view interrupts the re-read (libavformat's interrupt callback) and
// ends a pending readback; it never outlives 2 s.
#include "core/threads/VideoPipeline.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <new>

namespace qx {
namespace {

// Compared with decodingBackend(): a readback starts, and stays valid, only while the live decoder
// reports this value.
constexpr std::uint8_t kHardwareBackend = 1;

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// An unknown time and an unusable time base both come back as AV_NOPTS_VALUE, so callers test a
// single value. With a 1/90000 time base, 180000 ticks give 2000000 us.
std::int64_t ticksToUs(std::int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, tb, AVRational{1, 1000000});
}

// May still be AV_NOPTS_VALUE when the packet carries neither time; ticksToUs passes that on and
// the mirror then refuses the packet.
std::int64_t decodeTicks(const AVPacket& p) { return p.dts != AV_NOPTS_VALUE ? p.dts : p.pts; }

bool carriesDolbyVision(const AVCodecParameters& par) {
    for (int i = 0; i < par.nb_coded_side_data; ++i)
        if (par.coded_side_data[i].type == AV_PKT_DATA_DOVI_CONF) return true;
    return false;
}

// What one packet costs against the mirrored-byte limit. A negative size counts as 0, so it cannot
// turn into a huge unsigned number.
std::uint64_t payloadAndSideData(const AVPacket& p) {
    std::uint64_t total = p.size > 0 ? static_cast<std::uint64_t>(p.size) : 0;
    for (int i = 0; i < p.side_data_elems && p.side_data; ++i) total += p.side_data[i].size;
    return total;
}

}  // namespace

// The change count travels with the offset so that a change which was later undone still shows:
// going from 0 to 5 and back to 0 leaves the offset equal but the count two higher.
std::pair<std::int64_t, std::int64_t> VideoPipeline::videoEpoch() const {
    return {videoEpochChanges_, videoEpochOffsetUs_};
}

void VideoPipeline::noteVideoEpochOffset(std::int64_t offsetUs) {
    // Reporting the same offset again must not raise the count, since a pending readback is
    // dropped as soon as the pair differs.
    if (offsetUs == videoEpochOffsetUs_) return;
    videoEpochOffsetUs_ = offsetUs;
    ++videoEpochChanges_;
}

PacketIdentity VideoPipeline::readbackIdentityOf(const AVPacket& pkt) const {
    PacketIdentity id;
    if (!identityOf(pkt, readback_.originTicks, id)) return PacketIdentity{};
    return id;
}

// Remembers the identity of the packet at hand, and on a key packet also the epoch offset and
// configuration it arrived under. startReadback uses the current identity as that of its trigger,
// so this has to run for the trigger packet first.
void VideoPipeline::noteReadbackPacket(const PacketIdentity& identity, bool key) {
    GopReadbackState& r = readback_;
    r.current = identity;
    if (!key) return;
    r.key = r.current;
    r.keyEpochUs = videoEpoch().second;
    r.keyEpochValid = true;
    r.keyConfigRevision = r.configRevision;
    r.attemptedInGop = false;
}

// Everything is built in a local object and published in readback_.pending only at the very end.
// An early return therefore leaves the hardware decoder and the lane as they were; only the
// attempt counters have moved.
void VideoPipeline::startReadback(const AVPacket& trigger, std::int64_t gen) {
    GopReadbackState& r = readback_;
    // Packets given back by an earlier readback must reach the old decoder before another one may
    // begin.
    if (r.pending || r.holdsReturnedPackets()) return;
    const AVInputFormat* format =
        r.container == 1 ? av_find_input_format("mov") : r.container == 2 ? av_find_input_format("matroska") : nullptr;
    const ReadbackLayout layout = codecPar_ ? readbackLayoutOf(*codecPar_) : ReadbackLayout{};
    const auto epoch = videoEpoch();
    // The key packet must have been seen under the epoch offset and configuration still in force,
    // otherwise the re-read GOP would be timed or decoded differently from the live stream.
    if (r.attemptedInGop || r.attempts >= GopReadbackState::kMaxAttempts || !r.keyEpochValid ||
        r.keyEpochUs != epoch.second || r.keyConfigRevision != r.configRevision || !format || !r.captureView ||
        !r.key.usable() || !r.current.usable() || !codecPar_ || carriesDolbyVision(*codecPar_) ||
        lane_.onSoftware || !decoder_ || decoder_->decodingBackend() != kHardwareBackend || !layout.usable() ||
        signals_.decode.seekPending.load() || signals_.decode.flushPending.load() || !replacementStillWanted(gen))
        return;
    // Counted before the work starts, so a failed re-read also uses up the attempt; the flag is
    // cleared again by the next key packet.
    r.attemptedInGop = true;
    ++r.attempts;
    readbackStarts_.fetch_add(1);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    const std::uint64_t revision = r.configRevision;
    // Serves both as the demuxer's interrupt query and as the check between replayed packets, so
    // blocking reads and long decodes end on the same conditions.
    const auto interrupted = [this, gen, epoch, t0] {
        return !replacementStillWanted(gen) || signals_.decode.seekPending.load() || videoEpoch() != epoch ||
               platform::clock::uptimeMicros() - t0 >= GopReadbackState::kMaxWaitUs;
    };
    const char* failure = nullptr;
    try {
        GopRereadRequest q;
        q.view = r.captureView();
        if (!q.view.usable()) {
            platform::log::debugCore(logId_, "[GopReadback] source view unavailable");
            return;
        }
        // Identity times include the origin, while pictures are timed with the epoch offset, so
        // the re-read needs the difference. At 1/90000, an epoch of 2 s is 180000 ticks; with an
        // origin of 30000 the offset is 150000, and an identity time of 120000 (raw 90000) becomes
        // 270000, which is raw plus epoch.
        const std::int64_t epochTicks = av_rescale_q(r.keyEpochUs, AVRational{1, 1000000}, timeBase_);
        std::int64_t offset = 0;
        if (__builtin_sub_overflow(epochTicks, r.originTicks, &offset)) return;
        q.format = format;
        q.key = r.key;
        q.trigger = r.current;
        q.codecPar = codecPar_.get();
        q.timeBase = timeBase_;
        q.layout = layout;
        q.liveTrigger = &trigger;
        q.offsetTicks = offset;
        q.interrupt.cancelQuery = interrupted;
        GopReread reread = rereadGop(q);
        platform::log::debugCore(
            logId_,
            "[GopReadback] matched=%d packets=%zu bytes=%lld key=(%lld,%lld,%lld,%d) trigger=(%lld,%lld,%lld,%d) "
            "frontier=%.6f",
            reread.matched ? 1 : 0, reread.packets.size(), static_cast<long long>(reread.bytesRead),
            static_cast<long long>(q.key.pos), static_cast<long long>(q.key.pts), static_cast<long long>(q.key.dts),
            q.key.size, static_cast<long long>(q.trigger.pos), static_cast<long long>(q.trigger.pts),
            static_cast<long long>(q.trigger.dts), q.trigger.size, seconds(lane_.lastQueuedPtsUs));
        if (!reread.matched || interrupted() || !q.view.alive()) return;

        auto pending = std::make_unique<GopPendingReadback>();
        pending->candidate = makeSoftwareCandidate(codecPar_.get());
        if (!pending->candidate) return;
        // Kept only to compare addresses in readbackValid; the pipeline still owns this decoder.
        pending->hardware = decoder_.get();
        pending->view = q.view;
        pending->key = q.key;
        pending->trigger = q.trigger;
        pending->generation = gen;
        pending->keyEpochUs = r.keyEpochUs;
        pending->startUs = t0;
        pending->epochGeneration = epoch.first;
        pending->epochOffsetUs = epoch.second;
        pending->configRevision = revision;
        pending->gopPackets = reread.packets.size();
        pending->bytesRead = reread.bytesRead;
        pending->lastMirroredPos = q.trigger.pos;
        // Mirrored packets are compared by their times as the demuxer gives
        // them (no timeline offset): the trigger's are taken alike, from its
        // identity less the origin.
        const std::int64_t triggerTicks = q.trigger.dts != PacketIdentity::kUnknown ? q.trigger.dts : q.trigger.pts;
        std::int64_t triggerRaw = 0;
        if (__builtin_sub_overflow(triggerTicks, r.originTicks, &triggerRaw)) return;
        const std::int64_t triggerUs = ticksToUs(triggerRaw, timeBase_);
        if (triggerUs == AV_NOPTS_VALUE) return;
        pending->lastMirroredTimeUs = triggerUs;

        // The re-read GOP goes into the candidate; pictures up to the frontier may be skipped.
        CoreVideoDecoder& candidate = *pending->candidate;
        candidate.setCatchUpTargetUs(lane_.lastQueuedPtsUs > 0 ? lane_.lastQueuedPtsUs : -1);
        std::size_t fed = 0;
        for (const PacketPtr& packet : reread.packets) {
            if (interrupted() || !q.view.alive()) return;
            DecodedVideoOutput out = candidate.decodePacket(packet.get());
            ++fed;
            if (candidate.lastError() != 0) {
                platform::log::debugCore(logId_, "[GopReadback] replay packet %zu/%zu failed (%d) at pts %lld", fed,
                                         reread.packets.size(), candidate.lastError(),
                                         static_cast<long long>(packet->pts));
                return;
            }
            if (!pending->staged.stage(std::move(out), lane_.lastQueuedPtsUs)) {
                platform::log::debugCore(logId_, "[GopReadback] staging budget exhausted at packet %zu", fed);
                return;
            }
        }
        // The target serves the replay only; packets mirrored later are decoded without one.
        candidate.setCatchUpTargetUs(-1);
        platform::log::debugCore(logId_, "[GopReadback] replayed %zu packets, %zu pictures staged", fed,
                                 pending->staged.count());
        // With no picture staged beyond the frontier there is nothing to take over with, and the
        // candidate is dropped with the local object.
        if (pending->staged.count() == 0 || interrupted() || !q.view.alive()) return;
        r.pending = std::move(pending);
    } catch (const std::bad_alloc&) {
        failure = "allocation_exception";
    }
    if (failure) abortReadback(failure);
}

// Changes nothing and may be called at any point. It is asked again after each step that can take
// long or touch the lane, such as the drain or a candidate decode. Once frozen, the frontier must
// not move: a picture queued meanwhile would make the staged ones overlap with it.
bool VideoPipeline::readbackValid(std::int64_t gen) const {
    const GopReadbackState& r = readback_;
    const GopPendingReadback* p = r.pending.get();
    if (!p || !replacementStillWanted(gen) || signals_.decode.seekPending.load() || p->generation != gen ||
        lane_.onSoftware || !decoder_ || decoder_.get() != p->hardware || decoder_->decodingBackend() != kHardwareBackend ||
        !r.keyEpochValid || r.keyEpochUs != p->keyEpochUs || r.configRevision != p->configRevision ||
        r.keyConfigRevision != p->configRevision || videoEpoch() != std::make_pair(p->epochGeneration, p->epochOffsetUs) ||
        !(r.key == p->key) || (p->frozen && lane_.lastQueuedPtsUs != p->frozenFrontierUs))
        return false;
    if (platform::clock::uptimeMicros() - p->startUs >= GopReadbackState::kMaxWaitUs) return false;
    return p->view.alive && p->view.alive();
}

// The specific conditions are tested first so that the abort carries their reason; commitReadback
// would report the same situations merely as a validity failure.
void VideoPipeline::serviceReadback(DecodeRun& s) {
    if (!readback_.pending) return;
    const std::int64_t gen = signals_.seekGeneration.load();
    if (signals_.decode.flushPending.load()) return abortReadback("flush_pending");
    if (signals_.decode.seekPending.load() || readback_.pending->generation != gen)
        return abortReadback("seek_or_generation");
    if (platform::clock::uptimeMicros() - readback_.pending->startUs >= GopReadbackState::kMaxWaitUs)
        return abortReadback("wait_timeout");
    // A false result can mean either still waiting or already abandoned, hence the second look at
    // pending.
    if (commitReadback(s, gen) || !readback_.pending) return;
    // With the demuxer at the end and the queue empty, no further packet can be mirrored, so
    // waiting on could not produce a new picture.
    if (s.demuxAtEof->load() && packets_.size() == 0) abortReadback("eof");
}

// Returns true only after the hand-over. The first call freezes the frontier; later calls just
// look whether the packets mirrored since have brought a picture above it.
bool VideoPipeline::commitReadback(DecodeRun& s, std::int64_t gen) {
    if (!readbackValid(gen)) {
        abortReadback(nullptr);
        return false;
    }
    GopPendingReadback& p = *readback_.pending;
    if (!p.frozen) {
        // The hardware decoder hands on everything it still holds: that is the frontier.
        drainReplaced(s, *decoder_, gen);
        // The drain queues pictures and so may move the frontier, which is allowed because frozen
        // is not set yet. A seek or stop can also arrive meanwhile, and then the frontier must not
        // be recorded.
        if (!readbackValid(gen)) {
            abortReadback(nullptr);
            return false;
        }
        p.frozenFrontierUs = lane_.lastQueuedPtsUs;
        p.frozen = true;
        platform::log::debugCore(logId_, "[GopReadback] frozen frontier=%.6f", seconds(p.frozenFrontierUs));
    }
    // With pictures staged at 4.96, 5.00 and 5.04 s and the frontier at 5.00 s, only the one at
    // 5.04 s remains, and it is enough to commit.
    p.staged.releaseAtOrBelow(p.frozenFrontierUs);
    // Nothing to show yet: wait for more mirrored packets, unless a limit is already reached, in
    // which case no further packet would be accepted and the wait is ended here.
    if (p.staged.count() == 0) {
        if (p.mirroredPackets >= GopReadbackState::kMaxMirroredPackets) abortReadback("packet_limit");
        else if (p.mirroredBytes >= GopReadbackState::kMaxMirroredBytes) abortReadback("byte_limit");
        return false;
    }
    if (!readbackValid(gen)) {
        abortReadback(nullptr);
        return false;
    }

    // The hand-over.
    std::unique_ptr<GopPendingReadback> taken = std::move(readback_.pending);
    std::vector<DecodedVideoOutput> staged = taken->staged.take();
    // Mirrored packets bypassed the normal decode path, so its last time and position are brought
    // up to the last of them. Without any, the existing values still hold.
    if (taken->mirroredPackets > 0) {
        s.lastDecodeTs = taken->lastMirroredTimeUs;
        s.lastPosition = taken->lastMirroredPos;
    }
    readback_.undo.clear();  // the candidate decoded them
    replaceDecoder(std::move(taken->candidate));
    signals_.decode.decErrStreak.store(0);
    lane_.armed = true;
    lane_.onSoftware = true;
    lane_.softwareSawError = false;
    lane_.gapPending = false;
    lane_.intactFailuresSinceKey = 0;
    if (lane_.returnPendingVerify) {
        ++lane_.returnFailures;
        lane_.returnPendingVerify = false;
    }
    std::size_t committed = 0;
    for (DecodedVideoOutput& frame : staged)
        if (routePastFrontier(s, std::move(frame), gen)) ++committed;
    // Only ever raised, so a higher bound that is already set survives.
    s.discardBelow = std::max(s.discardBelow, lane_.lastQueuedPtsUs);
    // Read before releaseGop() below. A negative key time, or one not below the frontier, gives no
    // range to report.
    const std::int64_t keyUs = lane_.gopKeyPtsUs();
    if (keyUs >= 0 && keyUs < lane_.lastQueuedPtsUs && reports_)
        reports_->noteVideoDamage(keyUs, lane_.lastQueuedPtsUs);
    laneSwitches_.fetch_add(1);
    readbackCommits_.fetch_add(1);
    laneLog("[Lane] GOP at %.3f s read back from the file and handed to software: %llu packets, %.2f MiB read, "
            "%llu mirrored, %zu pictures committed, %.1f ms, readback %d of %d",
            seconds(keyUs), static_cast<unsigned long long>(taken->gopPackets),
            static_cast<double>(taken->bytesRead) / (1024.0 * 1024.0),
            static_cast<unsigned long long>(taken->mirroredPackets), committed,
            static_cast<double>(platform::clock::uptimeMicros() - taken->startUs) / 1000.0, readback_.attempts,
            GopReadbackState::kMaxAttempts);
    lane_.releaseGop();
    return true;
}

// True means the caller must not decode the record itself: it was mirrored, or parked behind the
// returned packets. If A and B were mirrored and C is refused, takeReturnedPacket hands out A, B,
// C. With nothing mirrored, C simply goes back to the caller.
bool VideoPipeline::offerToReadback(TaggedPacket& record) {
    if (!readback_.pending) return false;
    if (mirrorIntoReadback(record)) return true;
    if (!readback_.holdsReturnedPackets()) return false;
    // The packets given back come first; this one follows them.
    if (record.pkt) {
        readback_.rollbackTail = std::move(record);
        readback_.hasRollbackTail = true;
    }
    return true;
}

// The result tells who has the packet, not whether the readback survived. False: the readback was
// abandoned and the record stays with the caller. True: it went into the undo FIFO, even if the
// candidate failed on it afterwards.
bool VideoPipeline::mirrorIntoReadback(TaggedPacket& record) {
    GopReadbackState& r = readback_;
    const std::int64_t gen = record.gen;
    if (!readbackValid(gen)) {
        abortReadback(nullptr);
        return false;
    }
    GopPendingReadback& p = *r.pending;
    const AVPacket* pkt = record.pkt.get();
    std::size_t sideSize = 0;
    // Mirroring stays within one GOP and one configuration, and starts only after the drain; a key
    // frame, new extradata or a control record ends the readback.
    if (!p.frozen || !pkt || record.control || record.discard || (pkt->flags & (AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCARD)) ||
        av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize)) {
        abortReadback("next_packet_boundary");
        return false;
    }
    PacketIdentity id;
    if (!identityOf(*pkt, r.originTicks, id)) {
        abortReadback("origin_overflow");
        return false;
    }
    const std::int64_t timeUs = ticksToUs(decodeTicks(*pkt), timeBase_);
    const std::uint64_t size = payloadAndSideData(*pkt);
    const ReadbackLayout layout = readbackLayoutOf(*codecPar_);
    // The file position must strictly rise, which refuses repeated packets. Times may step either
    // way within the limit. The byte test subtracts instead of adding so that it cannot wrap: with
    // a limit of 100 and 90 mirrored, a size of 11 exceeds the remaining 10 and is refused.
    if (!id.usable() || id.stream != p.key.stream || id.pos <= p.lastMirroredPos || timeUs == AV_NOPTS_VALUE ||
        timeUs < 0 || timeUs - p.lastMirroredTimeUs > GopReadbackState::kMaxMirrorStepUs ||
        p.lastMirroredTimeUs - timeUs > GopReadbackState::kMaxMirrorStepUs ||
        !passesReplaySyntax(pkt->data, static_cast<std::size_t>(pkt->size), layout, false, true) ||
        p.mirroredPackets >= GopReadbackState::kMaxMirroredPackets ||
        size > GopReadbackState::kMaxMirroredBytes - std::min(p.mirroredBytes, GopReadbackState::kMaxMirroredBytes)) {
        abortReadback("raw_or_limit");
        return false;
    }
    // Only the clone is cut and shifted in time. The original goes into the undo FIFO as it
    // arrived, so the old decoder can still decode it after an abort.
    PacketPtr copy(av_packet_clone(pkt));
    if (!copy) {
        abortReadback("clone_allocation");
        return false;
    }
    switch (cutToDeliverable(*copy, layout)) {
    case DeliverableCut::intact:
    case DeliverableCut::cut: break;
    case DeliverableCut::undeliverable: abortReadback("undeliverable"); return false;
    case DeliverableCut::notWritable: abortReadback("clone_writable"); return false;
    case DeliverableCut::derivedInvalid: abortReadback("derived_nal"); return false;
    }
    const std::int64_t epochTicks = av_rescale_q(p.keyEpochUs, AVRational{1, 1000000}, timeBase_);
    if (!addTimestampTicks(copy->pts, epochTicks) || !addTimestampTicks(copy->dts, epochTicks)) {
        abortReadback("epoch_overflow");
        return false;
    }
    // Last check at which the packet can still go back to the caller directly; from the push on it
    // returns only through the undo FIFO.
    if (!readbackValid(gen)) {
        abortReadback(nullptr);
        return false;
    }
    if (!r.undo.push(std::move(record))) {
        abortReadback("undo_capacity");
        return false;
    }
    record = TaggedPacket{};
    ++p.mirroredPackets;
    readbackMirrored_.fetch_add(1);
    p.mirroredBytes += size;
    p.lastMirroredPos = id.pos;
    p.lastMirroredTimeUs = timeUs;

    DecodedVideoOutput out = p.candidate->decodePacket(copy.get());
    // Still true after the abort: the packet is already in the undo FIFO, and returning false
    // would have the caller handle it a second time.
    if (p.candidate->lastError() != 0) {
        abortReadback("candidate_decode_error");
        return true;
    }
    if (!p.staged.stage(std::move(out), p.frozenFrontierUs)) {
        abortReadback("stage_budget");
        return true;
    }
    if (!readbackValid(gen)) abortReadback(nullptr);
    return true;
}

// Gives nothing while a readback is pending, because the FIFO then holds packets the candidate may
// yet make unnecessary. Afterwards the FIFO is emptied first, then the one packet that arrived
// behind it.
bool VideoPipeline::takeReturnedPacket(TaggedPacket& out) {
    GopReadbackState& r = readback_;
    if (r.pending) return false;
    if (r.undo.pop(out)) return true;
    if (!r.hasRollbackTail) return false;
    out = std::move(r.rollbackTail);
    r.rollbackTail = TaggedPacket{};
    r.hasRollbackTail = false;
    return true;
}

// A null reason is recorded as "validity". The pointer itself is stored, so a reason has to
// outlive the call; the callers here pass string literals.
void VideoPipeline::abortReadback(const char* reason) {
    GopReadbackState& r = readback_;
    if (r.pending) {
        platform::log::debugCore(logId_, "[GopReadback] abandoned: %s, frontier=%.6f staged=%zu mirrored=%llu",
                                 reason ? reason : "validity", seconds(lane_.lastQueuedPtsUs),
                                 r.pending->staged.count(), static_cast<unsigned long long>(r.pending->mirroredPackets));
        lastReadbackAbort_.store(reason ? reason : "validity");
        readbackAborts_.fetch_add(1);
    }
    // Worked out before the reset because it needs the pending generation. Without a pending
    // readback it is false and the undo FIFO is emptied, so a second call would lose packets that
    // the first one kept for decoding.
    const bool keep = r.pending && signals_.running.load() && !signals_.decode.seekPending.load() &&
                      !signals_.decode.flushPending.load() && r.pending->generation == signals_.seekGeneration.load();
    r.pending.reset();
    // Within its generation the mirrored packets are decoded normally, oldest first.
    if (!keep) r.undo.clear();
}

// Unlike abortReadback, drops the returned packets and the tail under all conditions, and neither
// logs nor counts an abort.
void VideoPipeline::discardReadbackState() {
    readback_.pending.reset();
    readback_.undo.clear();
    readback_.rollbackTail = TaggedPacket{};
    readback_.hasRollbackTail = false;
}

}  // namespace qx
