// The motion probe of QXFrameBudgetGenerator: every frame taken into the
// ring has its luma downsampled on the GPU, every planned pair gets a block
// match between its two probes, and when the GPU has finished the block
// results are summarised on the work queue into the pair's benefit score and
// scene-cut verdict (QXFrameBudgetProbeSummary), after which the scheduler
// ticks. Probe textures and block buffers are pooled.
//
// GPU work is encoded and committed outside the generator's lock; completion
// handlers run on the GPU's completion thread and only hop to the work queue.
#include "output/QXFrameBudgetGenerator.hpp"

#include "output/QXFrameBudgetMetal.hpp"

#include "platform/GpuCommandBuffer.hpp"
#include "platform/Log.hpp"

#include <algorithm>

namespace qx {

using platform::MutexLock;
using platform::PixelBufferRef;

namespace {

std::size_t poolLimit(std::uint64_t ringCapacity) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(ringCapacity + 4, 1u << 16));
}

QXBudgetEntry* entryWithSeq(std::deque<QXBudgetEntry>& ring, std::uint64_t seq) {
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
        if (it->seq == seq) return &*it;
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<platform::gpu::Texture> QXFrameBudgetGenerator::takeProbeTextureLocked(QXFrameBudgetMetal& metal) {
    if (probePool_.empty()) return metal.newProbeTexture();
    auto texture = std::move(probePool_.back());
    probePool_.pop_back();
    return texture;
}

std::shared_ptr<platform::gpu::Buffer> QXFrameBudgetGenerator::takeBlockBufferLocked(QXFrameBudgetMetal& metal) {
    if (blockPool_.empty()) return metal.newBlockResultBuffer();
    auto buffer = std::move(blockPool_.back());
    blockPool_.pop_back();
    return buffer;
}

void QXFrameBudgetGenerator::noteProbeGpuUs(double us) {
    MutexLock lock(mtx_);
    probeGpuUsEwma_ = probeGpuUsEwma_ > 0.0 ? 0.9 * probeGpuUsEwma_ + 0.1 * us : us;
}

void QXFrameBudgetGenerator::commitProbe(const std::shared_ptr<platform::gpu::CommandBuffer>& commandBuffer,
                                         std::shared_ptr<QXBudgetOwners> owners,
                                         std::vector<std::uint64_t> matchedSeqs, std::optional<CatchUp> next) {
    commandBuffer->addCompletedHandler([weak = weak_from_this(), queue = work_, owners = std::move(owners),
                                        matchedSeqs = std::move(matchedSeqs),
                                        next](platform::gpu::CommandBuffer& done) mutable {
        const bool good = done.status() == platform::gpu::CommandBufferStatus::Completed;
        const double gpuUs = good ? static_cast<double>(done.gpuEndMicros() - done.gpuStartMicros()) : 0.0;
        owners.reset();
        queue->async([weak, gpuUs, good, matchedSeqs = std::move(matchedSeqs), next] {
            auto self = weak.lock();
            if (!self) return;
            if (gpuUs > 0.0) self->noteProbeGpuUs(gpuUs);
            for (const std::uint64_t seq : matchedSeqs) self->probeCompletedForSeq(seq, true, good);
            if (next) self->probeCatchUpBatch(*next);
        });
    });
    commandBuffer->commit();
}

// The frame's downsampled luma, and the block match from the previous
// frame's probe when one is wanted; the entry is probe-ready once the work
// is committed.
void QXFrameBudgetGenerator::encodeProbe(std::uint64_t seq, const std::shared_ptr<QXFrameBudgetMetal>& metal,
                                         const PixelBufferRef& frame,
                                         const std::shared_ptr<platform::gpu::Texture>& probe,
                                         const std::shared_ptr<platform::gpu::Texture>& earlier,
                                         const std::shared_ptr<platform::gpu::Buffer>& blocks) {
    auto commandBuffer = metal->commandQueue() ? metal->commandQueue()->commandBuffer() : nullptr;
    auto owners = std::make_shared<QXBudgetOwners>();
    if (!commandBuffer || !metal->encodeDownsampleOfFrame(frame, probe, *commandBuffer, *owners)) {
        // No probe for this frame: its texture and buffer go back to the
        // pools, and the pair it ends stays unscored (never interpolated).
        MutexLock lock(mtx_);
        if (QXBudgetEntry* entry = entryWithSeq(ring_, seq); entry && entry->probeTexture == probe) {
            recycleEntryResourcesLocked(*entry);
        }
        return;
    }
    std::vector<std::uint64_t> matched;
    if (earlier && blocks) {
        metal->encodeBlockMatchFrom(earlier, probe, blocks, *commandBuffer);
        matched.push_back(seq);
    }
    commitProbe(commandBuffer, std::move(owners), std::move(matched));
    {
        MutexLock lock(mtx_);
        if (QXBudgetEntry* entry = entryWithSeq(ring_, seq); entry && entry->probeTexture == probe) {
            entry->probeReady = true;
        }
    }
    matchReadyPairs();
}

void QXFrameBudgetGenerator::matchReadyPairs() {
    struct Match {
        std::shared_ptr<platform::gpu::Texture> earlier, later;
        std::shared_ptr<platform::gpu::Buffer> blocks;
        std::uint64_t seq;
    };
    std::vector<Match> matches;
    std::shared_ptr<QXFrameBudgetMetal> metal;
    std::shared_ptr<platform::gpu::CommandBuffer> commandBuffer;
    {
        MutexLock lock(mtx_);
        if (engineState_ != 2 || !engine_ || !engine_->metal() || ring_.size() < 2) return;
        metal = engine_->metal();
        for (std::size_t i = 0; i + 1 < ring_.size(); ++i) {
            QXBudgetEntry& e = ring_[i];
            QXBudgetEntry& l = ring_[i + 1];
            const bool wanted = e.pair.planned && !e.pair.scored && e.pair.state != kBudgetPairNone &&
                                e.probeTexture && e.probeReady && l.probeTexture && l.probeReady && !l.blockResults;
            if (!wanted) continue;
            if (!commandBuffer) {
                commandBuffer = metal->commandQueue() ? metal->commandQueue()->commandBuffer() : nullptr;
                if (!commandBuffer) return;
            }
            l.blockResults = takeBlockBufferLocked(*metal);
            if (!l.blockResults) continue;
            matches.push_back({e.probeTexture, l.probeTexture, l.blockResults, l.seq});
        }
    }
    if (matches.empty()) return;
    std::vector<std::uint64_t> seqs;
    for (const Match& m : matches) {
        metal->encodeBlockMatchFrom(m.earlier, m.later, m.blocks, *commandBuffer);
        seqs.push_back(m.seq);
    }
    commitProbe(commandBuffer, std::make_shared<QXBudgetOwners>(), std::move(seqs));
}

void QXFrameBudgetGenerator::probeCompletedForSeq(std::uint64_t seq, bool scored, bool good) {
    if (!scored) return;
    std::shared_ptr<QXFrameBudgetMetal> metal;
    std::shared_ptr<platform::gpu::Buffer> blocks;
    {
        MutexLock lock(mtx_);
        if (engine_) metal = engine_->metal();
        const QXBudgetEntry* entry = entryWithSeq(ring_, seq);
        if (entry) blocks = entry->blockResults;
        if (!metal || !blocks) return;
        blocksBeingRead_.push_back(blocks);
    }
    const QXBudgetProbeSummary summary = good ? metal->summarizeBlockResults(*blocks) : QXBudgetProbeSummary{};
    {
        MutexLock lock(mtx_);
        blocksBeingRead_.erase(std::find(blocksBeingRead_.begin(), blocksBeingRead_.end(), blocks));
        // An entry that left the ring meanwhile did not pool the buffer while
        // it was read: it goes back to the pool here.
        auto it = std::find_if(ring_.begin(), ring_.end(), [&](const QXBudgetEntry& e) { return e.seq == seq; });
        if (it == ring_.end() || it->blockResults != blocks) {
            // Only into the pool of the engine that made it (none after a teardown).
            const bool sameEngine = engine_ && engine_->metal() == metal;
            if (sameEngine && blockPool_.size() < poolLimit(ringCapacity_)) blockPool_.push_back(std::move(blocks));
        } else {
            if (blockPool_.size() < poolLimit(ringCapacity_)) blockPool_.push_back(std::move(it->blockResults));
            it->blockResults.reset();
            if (it != ring_.begin()) {
                QXBudgetEntry& first = *std::prev(it);
                if (first.pair.planned && !first.pair.scored) {
                    if (summary.valid) {
                        first.pair.scored = true;
                        first.pair.cut = summary.cut;
                        first.pair.score = summary.cut ? 0.0f : summary.score;
                        if (summary.cut) {
                            platform::log::debugCore(
                                logId_,
                                "[Budget] scene cut %.3f s -> %.3f s: unmatched %.2f change %.3f coherence %.2f "
                                "residual %.2f",
                                static_cast<double>(first.ptsUs) / 1e6, static_cast<double>(it->ptsUs) / 1e6,
                                summary.unmatched, summary.change, summary.coherence, summary.residual);
                        }
                    } else {
                        first.pair.planned = false;
                        first.pair.state = kBudgetPairNone;
                    }
                }
            }
        }
    }
    tick();
}

// Frames taken before the engine was ready have no probe yet: probe them
// now, and match each planned pair whose two probes are at hand. A full ring
// is a hundred frames and more, each wanting a new probe texture and its
// luma uploaded; in one command buffer that holds the GPU (and every draw
// queued behind it) for a visible time. So the ring is walked oldest first
// in batches, each in its own command buffer, the next one encoded on the
// work queue once the previous one has completed.
void QXFrameBudgetGenerator::probeRingAfterEngineReady() {
    CatchUp catchUp;
    {
        MutexLock lock(mtx_);
        if (shutdownDone_ || engineState_ != 2) return;
        catchUp.engineEpoch = engineEpoch_;
        catchUp.buildSeq = engineBuildSeq_;
    }
    probeCatchUpBatch(catchUp);
}

void QXFrameBudgetGenerator::probeCatchUpBatch(CatchUp catchUp) {
    std::shared_ptr<platform::gpu::CommandBuffer> commandBuffer;
    auto owners = std::make_shared<QXBudgetOwners>();
    std::vector<std::uint64_t> downsampled, matched;
    bool more = false;
    {
        MutexLock lock(mtx_);
        // A new engine, new media or the shutdown ends the walk: a new
        // engine starts its own.
        if (shutdownDone_ || engineState_ != 2 || !engine_ || !engine_->metal() ||
            engineEpoch_ != catchUp.engineEpoch || engineBuildSeq_ != catchUp.buildSeq) {
            return;
        }
        const std::shared_ptr<QXFrameBudgetMetal> metal = engine_->metal();
        QXBudgetEntry* last = nullptr;
        for (QXBudgetEntry& entry : ring_) {
            if (downsampled.size() >= kCatchUpBatchFrames || matched.size() >= kCatchUpBatchFrames) {
                more = true;
                break;
            }
            const bool fits = entry.frame && static_cast<std::uint32_t>(entry.frame->width()) == engineWidth_ &&
                              static_cast<std::uint32_t>(entry.frame->height()) == engineHeight_ &&
                              entry.frame->pixelFormatType() == engineFormat_;
            if (entry.seq <= catchUp.lastSeq) {
                // Walked by an earlier batch: only the entry it ended on
                // matters, as the earlier frame of the next pair.
                last = entry.seq == catchUp.lastSeq && entry.probeEligible && fits && entry.probeTexture &&
                               entry.probeReady
                           ? &entry
                           : nullptr;
                continue;
            }
            catchUp.lastSeq = entry.seq;
            if (!entry.probeEligible || !fits) {
                last = nullptr;
                continue;
            }
            if (!entry.probeTexture) {
                if (!commandBuffer) {
                    commandBuffer = metal->commandQueue() ? metal->commandQueue()->commandBuffer() : nullptr;
                    if (!commandBuffer) return;
                }
                entry.probeTexture = takeProbeTextureLocked(*metal);
                entry.probeReady = false;
                owners->push_back(entry.frame);
                if (!entry.probeTexture ||
                    !metal->encodeDownsampleOfFrame(entry.frame, entry.probeTexture, *commandBuffer, *owners)) {
                    recycleEntryResourcesLocked(entry);
                    last = nullptr;
                    continue;
                }
                downsampled.push_back(entry.seq);
            } else if (!entry.probeReady) {
                last = nullptr;
                continue;
            }
            if (last && last->pair.planned && !last->pair.scored && last->pair.state != kBudgetPairNone &&
                last->probeTexture && !entry.blockResults) {
                if (!commandBuffer) {
                    commandBuffer = metal->commandQueue() ? metal->commandQueue()->commandBuffer() : nullptr;
                    if (!commandBuffer) return;
                }
                entry.blockResults = takeBlockBufferLocked(*metal);
                if (entry.blockResults) {
                    metal->encodeBlockMatchFrom(last->probeTexture, entry.probeTexture, entry.blockResults,
                                                *commandBuffer);
                    matched.push_back(entry.seq);
                }
            }
            last = &entry;
        }
        if (commandBuffer && (!downsampled.empty() || !matched.empty())) {
            ++catchUpBatches_;
            catchUpMostFrames_ = std::max<std::uint64_t>(catchUpMostFrames_, downsampled.size());
            catchUpMostPairs_ = std::max<std::uint64_t>(catchUpMostPairs_, matched.size());
        }
    }
    // Nothing left to probe (an unused buffer is dropped uncommitted).
    if (!commandBuffer || (downsampled.empty() && matched.empty())) return;
    const std::size_t pairs = matched.size(), frames = downsampled.size();
    std::optional<CatchUp> next;
    if (more) next = catchUp;
    commitProbe(commandBuffer, std::move(owners), std::move(matched), next);
    {
        MutexLock lock(mtx_);
        for (const std::uint64_t seq : downsampled) {
            if (QXBudgetEntry* entry = entryWithSeq(ring_, seq); entry && entry->probeTexture) entry->probeReady = true;
        }
    }
    platform::log::debugCore(logId_, "[Budget] catch-up probe: %zu pairs, %zu frames%s", pairs, frames,
                             more ? ", more to come" : "");
    matchReadyPairs();
}

}  // namespace qx
