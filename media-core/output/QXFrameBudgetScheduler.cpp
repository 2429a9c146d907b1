// The pair scheduler: the plan of one tick (planBudgetTick) and the
// generator's tick, which applies it to the ring and submits the selected
// pairs to the engine, and the pair completions that come back from it.
#include "output/QXFrameBudgetScheduler.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace qx {

using platform::Error;
using platform::MutexLock;
using platform::PixelBufferRef;

namespace {

// A run of neighbouring gaps that is accepted or rejected as a whole. Gap g lies between ring
// frames g and g + 1.
struct Segment {
    std::size_t start = 0, end = 0;  // gaps [start, end)
    double sum = 0.0;
    bool inFlight = false;
};

// Waiting pairs may still be moved between planned, selected and none by a tick; engaged ones have
// been handed to the engine, and the plan leaves their state alone.
bool waiting(std::uint8_t state) { return state == kBudgetPairPlanned || state == kBudgetPairSelected; }
bool engaged(std::uint8_t state) { return state == kBudgetPairInFlight || state == kBudgetPairDone; }

// A pair given up (kBudgetPairNone) fails this test, so it also splits the run of gaps around it.
bool eligible(const QXBudgetPair& p) {
    return p.planned && p.scored && !p.cut && p.score > 0.0f && p.state != kBudgetPairNone;
}

void addSegment(std::vector<Segment>& out, const std::vector<QXBudgetPair>& plan, std::size_t start, std::size_t end) {
    Segment s;
    s.start = start;
    s.end = end;
    for (std::size_t g = start; g < end; ++g) {
        s.sum += plan[g].score;
        // One engaged pair, finished ones included, marks the whole segment as under way, which
        // later exempts it from the length, stride and deadline tests for selection.
        s.inFlight = s.inFlight || engaged(plan[g].state);
    }
    out.push_back(s);
}

}  // namespace

// Wall-clock time per source frame: 40000 us at double rate gives 0.02 s. An interval below 1 us
// falls back to a fixed one, and the floor on the rate prevents a division by zero.
double budgetFrameSeconds(std::int64_t frameIntervalUs, double playbackRate) {
    const double interval = frameIntervalUs >= 1 ? static_cast<double>(frameIntervalUs) / 1'000'000.0 : 0.041667;
    return interval / std::max(playbackRate, 0.01);
}

// Half the time spanned by the queued frames, in whole microseconds: depth 4 at 41667 us gives
// 41667 * 3 / 2 = 62500 us, or 0.0625 s. Fewer than two frames give no lead.
double budgetLeadSeconds(double frameSec, std::size_t depth) {
    if (depth < 2) return 0.0;
    const auto frameUs = static_cast<std::int64_t>(std::llround(frameSec * 1'000'000.0));
    return static_cast<double>(frameUs * static_cast<std::int64_t>(depth - 1) / 2) / 1'000'000.0;
}

double budgetSchedulerFps(double videoFps) { return videoFps > 1.0 ? videoFps : 24.0; }
// A segment spans about two seconds of video, 48 gaps at 24 fps, and the minimum below about a
// sixth of a second, 4 gaps at 24 fps. The floors of 8 and 3 hold at low rates and keep the modulo
// by the segment length valid.
std::int64_t budgetSegmentGaps(double fps) { return std::max<std::int64_t>(std::llround(2.0 * fps), 8); }
std::int64_t budgetMinimumSegmentGaps(double fps) { return std::max<std::int64_t>(std::llround(fps / 6.0), 3); }

// Works on the caller's copy of the pairs and changes nothing but their states. Late pairs expire
// first, then eligible gaps are grouped into segments, segments are chosen by benefit as long as
// the sessions can deliver them in time, and the choice is written back as selected or planned.
// firstSeq is the sequence number of gap 0, and gap g is taken to have firstSeq + g.
QXBudgetTickResult planBudgetTick(std::vector<QXBudgetPair>& plan, std::uint64_t firstSeq,
                                  const QXBudgetTickTiming& timing) {
    QXBudgetTickResult result;
    const std::size_t gaps = plan.size();
    const double latency = std::max(timing.latencySec, 0.0);
    auto deadline = [&](std::size_t g) {
        // Gap g is due g frames after the lead time, less a margin. While paused nothing falls
        // due, so no pair expires and every trial below succeeds.
        return timing.paused ? std::numeric_limits<double>::infinity()
                             : timing.leadSec + static_cast<double>(g) * timing.frameSec - kBudgetDeadlineMarginSec;
    };

    // Expiry: results that could no longer arrive before their frame.
    for (std::size_t g = 0; g < gaps; ++g) {
        if (waiting(plan[g].state) && deadline(g) < latency) plan[g].state = kBudgetPairNone;
    }

    // Segments: runs of eligible gaps cut at fixed boundaries; a short first
    // piece joins the next one unless it is already under way.
    const auto L = static_cast<std::uint64_t>(budgetSegmentGaps(timing.fps));
    const auto M = static_cast<std::size_t>(budgetMinimumSegmentGaps(timing.fps));
    std::vector<Segment> segments;
    for (std::size_t j = 0; j < gaps;) {
        if (!eligible(plan[j])) {
            ++j;
            continue;
        }
        std::size_t k = j;
        while (k < gaps && eligible(plan[k])) ++k;
        const std::size_t first = segments.size();
        std::size_t start = j;
        for (std::size_t g = j + 1; g < k; ++g) {
            // Cuts depend on sequence numbers, not ring positions, so they stay on the same frames
            // as old ones leave the front. With firstSeq 100 and 48 gaps per segment, the first
            // cut is at g = 44.
            if ((firstSeq + g) % L == 0) {
                addSegment(segments, plan, start, g);
                start = g;
            }
        }
        addSegment(segments, plan, start, k);
        if (segments.size() - first >= 2) {
            Segment& head = segments[first];
            // Only the first piece of a run can be joined on; a short last piece stays alone and
            // fails the length test below. The head's sum moves along, and as it is not under way
            // the next piece's flag needs no update.
            if (head.end - head.start < M && !head.inFlight) {
                Segment& next = segments[first + 1];
                next.start = head.start;
                next.sum += head.sum;
                segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(first));
            }
        }
        j = k;
    }

    // Below one session the governor admits one segment in segmentStride,
    // counted on the fixed boundaries (so the choice stays put as the ring moves).
    const std::uint32_t stride = std::max(timing.segmentStride, 1u);
    // With 48 gaps per segment and a stride of 2, a start at 96 to 143 gives 2 and is admitted,
    // while 144 to 191 gives 3 and is not.
    auto admittedSegment = [&](std::size_t start) { return ((firstSeq + start) / L) % stride == 0; };

    // Selection: what is under way stays; candidates by benefit, the earlier
    // first among equals.
    std::vector<char> selected(segments.size(), 0);
    std::vector<std::size_t> candidates;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (segments[s].inFlight) {
            selected[s] = 1;
        } else if (segments[s].end - segments[s].start >= M && admittedSegment(segments[s].start)) {
            candidates.push_back(s);
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](std::size_t a, std::size_t b) { return segments[a].sum > segments[b].sum; });

    const unsigned slots = std::clamp(timing.slots, 1u, kBudgetMaxSlots);
    // Every selected segment's waiting pairs go, in gap order, to the session
    // free first; false when a pair of a segment not yet under way would be
    // late. The final pass expires late pairs instead.
    auto simulate = [&](bool finalPass) {
        // Each session starts from its remaining busy time, and a pair occupies it for one
        // latency. With two idle sessions and a latency of 0.03 s, the first two pairs finish at
        // 0.03 s and the third at 0.06 s.
        std::array<double, kBudgetMaxSlots> freeAt{};
        for (unsigned k = 0; k < slots; ++k) freeAt[k] = std::max(timing.busySec[k], 0.0);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            if (!selected[s]) continue;
            for (std::size_t g = segments[s].start; g < segments[s].end; ++g) {
                if (!waiting(plan[g].state)) continue;
                unsigned best = 0;
                for (unsigned k = 1; k < slots; ++k) {
                    if (freeAt[k] < freeAt[best]) best = k;
                }
                const double finish = latency + freeAt[best];
                // Only a pair that makes its deadline uses session time. A late one in a segment
                // under way is passed over during a trial, so it doesn't block new segments.
                if (finish <= deadline(g)) {
                    freeAt[best] = finish;
                } else if (finalPass) {
                    plan[g].state = kBudgetPairNone;
                } else if (!segments[s].inFlight) {
                    return false;
                }
            }
        }
        return true;
    };
    // Greedy choice: each candidate is tried together with everything accepted so far, because its
    // pairs can delay those of later segments. After a rejection the next candidate still gets its
    // chance, and a shorter one may fit.
    for (const std::size_t c : candidates) {
        selected[c] = 1;
        if (!simulate(false)) {
            selected[c] = 0;
            ++result.rejectedSegments;
        }
    }
    // The selection is the last one that passed its trial, so only pairs of segments already under
    // way can still expire here.
    simulate(true);

    std::vector<char> inSelected(gaps, 0);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (!selected[s]) continue;
        ++result.selectedSegments;
        for (std::size_t g = segments[s].start; g < segments[s].end; ++g) inSelected[g] = 1;
    }
    for (std::size_t g = 0; g < gaps; ++g) {
        std::uint8_t& state = plan[g].state;
        if (inSelected[g] && state == kBudgetPairPlanned) state = kBudgetPairSelected;
        // A pair whose segment lost its place goes back to planned rather than none, so a later
        // tick can select it again.
        if (!inSelected[g] && state == kBudgetPairSelected) state = kBudgetPairPlanned;
        if (state == kBudgetPairSelected) {
            ++result.planned;
            if (result.firstPlanned < 0) result.firstPlanned = static_cast<std::ptrdiff_t>(g);
        }
    }
    return result;
}

// Plans on a copy of the ring's pairs, writes the states back and submits, all under one hold of
// the lock, so the ring can't shift between planning and submission. It does nothing until the
// engine is ready.
void QXFrameBudgetGenerator::tick() {
    std::optional<InterpolationStatus> status;
    {
        MutexLock lock(mtx_);
        if (!engine_ || engineState_ != 2) return;
        if (ring_.size() >= 2) {
            const std::int64_t startUs = platform::clock::uptimeMicros();
            const std::size_t gaps = ring_.size() - 1;
            std::vector<QXBudgetPair> plan(gaps);
            for (std::size_t g = 0; g < gaps; ++g) {
                const QXBudgetEntry& earlier = ring_[g];
                plan[g] = earlier.pair;
                if (!earlier.probeEligible || !ring_[g + 1].probeEligible || earlier.chainBreak ||
                    governor_.turnedOff) {
                    // Cleared in the copy only: the ring's own flag stays, so the pair becomes
                    // eligible again once the reason is gone, for instance when the governor turns
                    // back on.
                    plan[g].planned = false;
                }
            }
            QXBudgetTickTiming timing;
            const double rate = live_.playbackRate ? live_.playbackRate->load() : 1.0;
            timing.frameSec = budgetFrameSeconds(media_.frameIntervalUs, rate);
            timing.leadSec = budgetLeadSeconds(timing.frameSec, blocks_.queueDepth ? blocks_.queueDepth() : 0);
            timing.paused = liveFlag(live_.paused);
            timing.latencySec = engine_->latencyEstimateSec();
            timing.slots = std::min(std::max(engine_->sessionCount(), 1u), kBudgetMaxSlots);
            engine_->copySlotBusyRemaining(timing.busySec);
            timing.fps = budgetSchedulerFps(media_.videoFps);
            timing.segmentStride = governor_.segmentStride;
            const QXBudgetTickResult result = planBudgetTick(plan, ring_.front().seq, timing);

            // Covers gathering the timing and planning, but not submission. The first tick seeds
            // the average; after that a new value weighs a tenth, so 100 us followed by 200 us
            // gives 110 us.
            const double dt = static_cast<double>(platform::clock::uptimeMicros() - startUs);
            tickUsEwma_ = tickCount_ == 0 ? dt : 0.9 * tickUsEwma_ + 0.1 * dt;
            tickUsMax_ = std::max(tickUsMax_, dt);
            ++tickCount_;

            for (std::size_t g = 0; g < gaps; ++g) {
                QXBudgetPair& pair = ring_[g].pair;
                if (!engaged(pair.state)) pair.state = plan[g].state;
            }
            lastSelectedSegments_ = result.selectedSegments;
            lastRejectedSegments_ = result.rejectedSegments;
            lastPlanned_ = result.planned;
            if (result.firstPlanned >= 0) {
                submitSelectedPairsLocked(static_cast<std::size_t>(result.firstPlanned), result.planned);
            }
        }
        status = maybePublishStatusLocked();
        maybeLogLocked(*engine_);
    }
    if (status) publishStatus(status->text, status->active, status->code);
    calibrateStep();
    governSessions();
}

// Selected pairs to the engine, oldest first, while it has free sessions. A
// refusal ends the walk with the pair still selected for the next tick.
void QXFrameBudgetGenerator::submitSelectedPairsLocked(std::size_t firstGap, std::uint64_t planned) {
    for (std::size_t g = firstGap; g + 1 < ring_.size(); ++g) {
        // Asked anew before each gap, as every accepted pair can take a session.
        if (engine_->busyCount() >= engine_->sessionCount()) break;
        QXBudgetEntry& earlier = ring_[g];
        if (earlier.pair.state != kBudgetPairSelected) continue;
        const QXBudgetEntry& later = ring_[g + 1];
        auto fits = [&](const PixelBufferRef& f) REQUIRES(mtx_) {
            return f && static_cast<std::uint32_t>(f->width()) == engineWidth_ &&
                   static_cast<std::uint32_t>(f->height()) == engineHeight_ && f->pixelFormatType() == engineFormat_;
        };
        if (!fits(earlier.frame) || !fits(later.frame)) {
            // Frames that don't match the engine's size and format can't be interpolated by it.
            // The pair is given up for good and the walk goes on.
            earlier.pair.state = kBudgetPairNone;
            continue;
        }
        // The completion may come on any thread, even within submitPair: it
        // only hops to the work queue, never into the generator's lock.
        auto completion = [weak = weak_from_this(), queue = work_](std::uint64_t token, PixelBufferRef output,
                                                                   const Error* error, double) {
            std::optional<Error> failure;
            // Copied so that the queued task doesn't depend on the caller's pointer.
            if (error) failure = *error;
            queue->async([weak, token, output = std::move(output), failure]() mutable {
                if (auto generator = weak.lock()) {
                    generator->pairCompleted(token, std::move(output), failure ? &*failure : nullptr);
                }
            });
        };
        if (!engine_->submitPair(earlier.frame, later.frame, earlier.seq, std::move(completion))) break;
        // Set after the submission, yet a fast completion can't overtake it: pairCompleted runs
        // from the work queue and needs the lock held here. The token passed above is the earlier
        // frame's sequence number, by which the entry is found again.
        earlier.pair.state = kBudgetPairInFlight;
        earlier.submitUs = platform::clock::uptimeMicros();
        // More pairs waiting than sessions: the engine is the bottleneck, the
        // condition a calibration window measures in.
        if (calib_.calibrating && calib_.windowOpen && planned > engine_->sessionCount()) ++calib_.saturated;
        // Falls with each submission, so with two idle sessions and three planned pairs the first
        // counts as saturated (3 > 2) and the second doesn't (2 > 2). The check keeps the unsigned
        // count from wrapping.
        if (planned > 0) --planned;
    }
}

// Runs on the work queue and stores the midpoint in the entry whose sequence number is the token,
// provided that entry is still in flight. The closing tick can hand the freed session its next
// pair.
void QXFrameBudgetGenerator::pairCompleted(std::uint64_t token, PixelBufferRef midpoint, const Error* error) {
    // Declared outside the locked scope so that the reference to an unused result is dropped after
    // the lock is released.
    PixelBufferRef late;
    {
        MutexLock lock(mtx_);
        auto entry = std::find_if(ring_.begin(), ring_.end(), [&](const QXBudgetEntry& e) { return e.seq == token; });
        if (entry != ring_.end() && entry->pair.state == kBudgetPairInFlight) {
            if (midpoint) {
                entry->midpoint = std::move(midpoint);
                entry->pair.state = kBudgetPairDone;
                ++counters_.generated;
            } else {
                // No retry: eligible() refuses this state, so later ticks pass the pair over.
                entry->pair.state = kBudgetPairNone;
            }
        } else if (midpoint) {
            // Flushed, expired, emitted or of an earlier media: the result
            // is late and goes unused.
            late = std::move(midpoint);
            ++counters_.dropped;
        }
    }
    if (error) {
        platform::log::debugCore(logId_, "[Budget] pair %llu failed: %s", static_cast<unsigned long long>(token),
                                 error->localizedDescription.c_str());
    }
    cv_.notifyAll();
    tick();
}

}  // namespace qx
