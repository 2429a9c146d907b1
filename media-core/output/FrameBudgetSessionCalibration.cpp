/*
 * Searches for the session count with the best throughput by measuring one count at a time. begin
 * queues the starting count first, poll decides when a window may be read, and conclude turns that
 * window into a sample, then moves to the next count or settles on a result. While calibrating,
 * trial and the front of queue are the same count, and conclude relies on this when it drops the
 * front. budgetCalibRecord shapes a result for storage, and budgetCalibStartFromStored turns such
 * a record into a verification instead of a full search.
 */
#include "output/FrameBudgetSessionCalibration.hpp"

#include <algorithm>
#include <cstdio>

namespace qx {

const char* budgetCalibSizeClass(std::uint32_t width, std::uint32_t height) {
    // Widening before the multiplication keeps large frames from wrapping at 32 bits. 1280x720 is
    // 921,600 pixels and counts as sd; 2560x1440 is 3,686,400 and counts as 1080.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    if (pixels < 1'800'000) return "sd";
    if (pixels < 6'000'000) return "1080";
    return "4k";
}

std::string budgetCalibKey(std::uint32_t width, std::uint32_t height, const std::string& model, long major,
                           long minor) {
    const std::string model63 = model.substr(0, 63);
    const int n = std::snprintf(nullptr, 0, kBudgetCalibKeyFormat, budgetCalibSizeClass(width, height), model63.c_str(),
                                major, minor);
    // The first call only measures the length. A failed format gives an empty key, which conclude
    // takes as nothing to store. The extra byte passed to the second call is the string's own
    // terminator.
    std::string key(static_cast<std::size_t>(std::max(n, 0)), '\0');
    std::snprintf(key.data(), key.size() + 1, kBudgetCalibKeyFormat, budgetCalibSizeClass(width, height),
                  model63.c_str(), major, minor);
    return key;
}

BudgetCalibStart budgetCalibStartFromStored(const std::optional<platform::DefaultsValue::Dictionary>& stored) {
    BudgetCalibStart start;
    if (!stored) return start;
    const auto sessions = stored->find("sessions");
    if (sessions == stored->end()) return start;
    // A whole number, written as an integer or (by another writer) a double.
    double count = 0.0;
    if (const std::int64_t* i = sessions->second.asInt()) count = static_cast<double>(*i);
    if (const double* d = sessions->second.asDouble()) count = *d;
    // The range test comes first because casting NaN or a huge double to int is undefined. A
    // stored 2.5 truncates to 2, no longer matches, and leaves the full search in place.
    if (!(count >= 1.0 && count <= 8.0) || count != static_cast<double>(static_cast<int>(count))) return start;
    start.mode = kCalibVerify;
    start.sessions = static_cast<unsigned>(count);
    // A missing throughput does not reject the record: persistedTp stays 0, so the ratio in
    // conclude is 0 and the verification turns into a full search.
    const auto tp = stored->find("pairsPerSec");
    if (tp != stored->end()) {
        if (const double* d = tp->second.asDouble()) start.persistedTp = *d;
        if (const std::int64_t* i = tp->second.asInt()) start.persistedTp = static_cast<double>(*i);
    }
    return start;
}

platform::DefaultsValue::Dictionary budgetCalibRecord(unsigned sessions, double pairsPerSec, double latencyMs) {
    platform::DefaultsValue::Dictionary record;
    record["sessions"] = platform::DefaultsValue(static_cast<std::int64_t>(sessions));
    record["pairsPerSec"] = platform::DefaultsValue(pairsPerSec);
    record["latencyMs"] = platform::DefaultsValue(latencyMs);
    return record;
}

std::ptrdiff_t budgetBestCalibSample(const std::vector<QXBudgetCalibSample>& samples) {
    std::ptrdiff_t best = -1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const QXBudgetCalibSample& s = samples[i];
        if (!(s.pairsPerSec > 0.0)) continue;
        if (best < 0) {
            best = static_cast<std::ptrdiff_t>(i);
            continue;
        }
        const QXBudgetCalibSample& b = samples[static_cast<std::size_t>(best)];
        // The order of samples matters. With 3 sessions at 100, 4 at 105 and 2 at 98, 4 loses
        // because it needs more than 110, then 2 wins because it reaches 97.
        const bool better =
            s.sessions > b.sessions ? s.pairsPerSec > 1.1 * b.pairsPerSec : s.pairsPerSec >= 0.97 * b.pairsPerSec;
        if (better) best = static_cast<std::ptrdiff_t>(i);
    }
    return best;
}

void QXBudgetCalibration::begin(std::int32_t newMode, unsigned sessions, double throughput, double warmSec,
                                std::int64_t nowUs, const Admissible& admissible) {
    mode = newMode;
    calibrating = newMode != kCalibNone;
    queue.clear();
    samples.clear();
    persistedTp = throughput;
    // A full search clears the old count so that it cannot become the fallback result; the other
    // modes keep the count they start from.
    calibratedSessions = newMode == kCalibFull ? 0 : sessions;
    std::vector<unsigned> candidates;
    if (newMode == kCalibFull) {
        candidates = {3, 4, 2};
    } else if (newMode == kCalibHill) {
        if (sessions <= 3) candidates.push_back(sessions + 1);
        if (sessions >= 2) candidates.push_back(sessions - 1);
    }
    queue.push_back(sessions);
    for (const unsigned c : candidates) {
        if (c != sessions && (!admissible || admissible(c))) queue.push_back(c);
    }
    trial = sessions;
    saturated = 0;
    disturbed = false;
    startUs = nowUs;
    warmUntilUs = nowUs + static_cast<std::int64_t>(warmSec * 1'000'000.0);
    windowOpen = false;
}

void QXBudgetCalibration::end() {
    calibrating = false;
    windowOpen = false;
}

QXBudgetCalibration::Poll QXBudgetCalibration::poll(std::int64_t nowUs, bool ringNearlyFull,
                                                    std::int64_t liveGeneration) {
    if (!calibrating) return Poll::idle;
    if (!windowOpen) {
        if (nowUs < warmUntilUs || !ringNearlyFull) return Poll::warming;
        windowOpen = true;
        gen = liveGeneration;
        saturated = 0;
        return Poll::opened;
    }
    // A new generation or a burst voids what was measured, but the window stays open and no new
    // warm-up is set; only the counting begins again.
    if (gen != liveGeneration || disturbed) {
        const bool burst = disturbed;
        gen = liveGeneration;
        disturbed = false;
        saturated = 0;
        return burst ? Poll::restartedByBurst : Poll::restarted;
    }
    return Poll::measure;
}

QXBudgetCalibration::Outcome QXBudgetCalibration::conclude(std::int64_t nowUs, const Window& window,
                                                           const Admissible& admissible) {
    Outcome out;
    out.latencySec = window.latencySec;
    if (!calibrating) return out;
    const bool valid = window.pairs >= kBudgetCalibMinPairs && saturated >= kBudgetCalibMinSaturated;
    // The limit runs from begin and spans all the trials, so an overdue search ends even with
    // counts left in the queue.
    const bool overdue = nowUs - startUs > kBudgetCalibLimitUs;
    if (!valid && !overdue) return out;  // keep measuring
    out.valid = valid;
    if (valid) samples.push_back({trial, window.pairsPerSec});
    if (!queue.empty()) queue.erase(queue.begin());

    bool finish = overdue || !valid;
    if (!finish && mode == kCalibVerify) {
        const double ratio = persistedTp > 0.0 && window.pairsPerSec > 0.0 ? window.pairsPerSec / persistedTp : 0.0;
        // With 100 stored, 75 to 133 pairs per second confirms the count. At 60 the sample is kept
        // and competes with those of the full search that follows.
        if (ratio >= 0.75 && ratio <= 1.33) {
            finish = true;
        } else {
            out.deviated = true;
            calibratedSessions = 0;
            mode = kCalibFull;
            for (const unsigned c : {3u, 4u, 2u}) {
                if (c != trial) queue.push_back(c);
            }
        }
    }
    if (!finish && mode == kCalibFull && queue.empty()) {
        const std::ptrdiff_t best = budgetBestCalibSample(samples);
        const bool oneTried =
            std::any_of(samples.begin(), samples.end(), [](const QXBudgetCalibSample& s) { return s.sessions == 1; });
        // One session is tried only when two comes out best. Without the oneTried test, a search
        // where two still wins afterwards would keep queueing it.
        if (best >= 0 && samples[static_cast<std::size_t>(best)].sessions == 2 && !oneTried) {
            queue.push_back(1);
        } else {
            finish = true;
        }
    }
    if (!finish) {
        while (!queue.empty() && queue.front() != 0 && admissible && !admissible(queue.front())) {
            queue.erase(queue.begin());
        }
        if (queue.empty() || queue.front() == 0) {
            finish = true;
        } else {
            trial = queue.front();
            saturated = 0;
            windowOpen = false;
            warmUntilUs = nowUs + static_cast<std::int64_t>(kBudgetCalibTrialWarmSec * 1'000'000.0);
            out.kind = Outcome::nextTrial;
            out.sessions = trial;
            return out;
        }
    }

    // Finish: the best count, or the count being verified, or the last trial.
    const std::ptrdiff_t best = budgetBestCalibSample(samples);
    unsigned result = trial;
    if (best >= 0) {
        result = samples[static_cast<std::size_t>(best)].sessions;
    } else if (calibratedSessions != 0) {
        result = calibratedSessions;
    }
    double throughput = 0.0;
    bool found = false;
    for (const QXBudgetCalibSample& s : samples) {
        if (s.sessions == result) {
            throughput = s.pairsPerSec;
            found = true;
        }
    }
    // A verification that timed out without a sample keeps the stored figure, while a full search
    // without one has 0 here and stores nothing. This reads mode, so it must come before the reset
    // below.
    if (!found && mode == kCalibVerify) throughput = persistedTp;
    calibrating = false;
    windowOpen = false;
    mode = kCalibNone;
    calibratedSessions = result;
    latencySec = window.latencySec;
    out.kind = Outcome::finished;
    out.sessions = result;
    out.pairsPerSec = throughput;
    out.store = !key.empty() && throughput > 0.0;
    return out;
}

// A count known before a verification or hill climb is kept. A full search has none, so the
// engine's running count takes its place and gives the governor a target.
void QXBudgetCalibration::abandon(unsigned engineSessions) {
    calibrating = false;
    windowOpen = false;
    mode = kCalibNone;
    if (calibratedSessions == 0) calibratedSessions = engineSessions;
}

void QXBudgetCalibration::restartAtCap(unsigned cap, std::int64_t nowUs) {
    trial = cap;
    saturated = 0;
    windowOpen = false;
    disturbed = false;
    warmUntilUs = nowUs + static_cast<std::int64_t>(kBudgetCalibTrialWarmSec * 1'000'000.0);
    // conclude drops the front of the queue as the measured trial, so the cap has to stand there.
    // A queue of 4, 2 capped at 3 becomes 3, 2; capped at 2 it becomes just 2. startUs is left
    // alone, so the overall time limit keeps running.
    queue.erase(std::remove_if(queue.begin(), queue.end(), [cap](std::uint32_t c) { return c > cap; }), queue.end());
    if (queue.empty() || queue.front() != cap) queue.insert(queue.begin(), cap);
}

std::string QXBudgetCalibration::description() const {
    char text[64];
    if (!calibrating) {
        std::snprintf(text, sizeof text, "done(%u)", calibratedSessions);
    } else {
        const char* name = mode == kCalibFull ? "full" : mode == kCalibVerify ? "verify" : "hill";
        std::snprintf(text, sizeof text, "%s:%u%s", name, trial, windowOpen ? "" : "(warm)");
    }
    return text;
}

}  // namespace qx
