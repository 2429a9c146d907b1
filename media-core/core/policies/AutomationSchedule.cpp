/*
 * Turns environment variables into timed actions and repeating timers without running them.
 * buildAutomationSchedule gives the lookup to a one-shot Builder, whose build calls one method per
 * group of variables; each method reads its variables, checks the fields through the range helpers
 * and appends to the shared out_. The two strict parsers near the end sit beneath all numeric
 * fields. Actions come out in reading order, not time order, so a consumer must go by each
 * action's at.
 */
#include "core/policies/AutomationSchedule.hpp"

#include "platform/Env.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace qx {
namespace {

using std::chrono::milliseconds;
using Kind = AutomationActionKind;

// The result is a view into the argument, so that string must outlive it. Text of blanks alone
// gives an empty view, which both parsers refuse.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Empty fields are kept: "a,,b" gives three fields and empty text gives one empty field. Callers
// can thus tell an omitted trailing field from an empty one.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        fields.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return fields;
        from = at + 1;
    }
}

// A number within [min, max], else none.
std::optional<double> numberIn(const std::string& text, double min, double max) {
    const std::optional<double> v = parseAutomationNumber(text);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

// Bounds are inclusive. Callers that later narrow the result to int pass 32-bit bounds, so their
// casts cannot lose digits.
std::optional<std::int64_t> integerIn(const std::string& text, std::int64_t min, std::int64_t max) {
    const std::optional<std::int64_t> v = parseAutomationInteger(text);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<double> delaySeconds(const std::string& text) {
    return numberIn(text, 0.0, kAutomationMaxDelaySeconds);
}

// Negative values pass because this range also serves the steps of repeating timers, which may run
// backwards.
std::optional<double> mediaSeconds(const std::string& text) {
    return numberIn(text, -kAutomationMaxMediaSeconds, kAutomationMaxMediaSeconds);
}

// Rounds to the nearest millisecond instead of truncating: 0.0016 s gives 2 ms. The callers check
// the range first, which keeps the product well inside llround's result type.
milliseconds ms(double seconds) { return milliseconds(std::llround(seconds * 1000.0)); }

constexpr std::int64_t kMaxDelayMs = static_cast<std::int64_t>(kAutomationMaxDelaySeconds * 1000.0);

// Holds references to the lookup and the opened path, so both must outlive it. build moves the
// schedule out, so an instance serves for one build.
class Builder {
public:
    // A NaN or infinite duration becomes 0, so the seek targets derived from it stay finite.
    Builder(const AutomationEnvLookup& env, const std::string& openedPath, double duration)
        : env_(env), openedPath_(openedPath), duration_(std::isfinite(duration) ? duration : 0.0) {}

    AutomationSchedule build() {
        pictureAndSubtitles();
        trackScript();
        seeks();
        repeating();
        shotsAndLoops();
        steppedAndRates();
        opensAndPauses();
        return std::move(out_);
    }

private:
    std::optional<std::string> get(const char* name) const { return env_(name); }
    // A variable whose lookup returns an empty string still counts as present, so the plain
    // switches need no value.
    bool present(const char* name) const { return get(name).has_value(); }

    // The reference points into the vector and may dangle once another action is added, so callers
    // fill in the fields before the next add.
    AutomationAction& add(Kind kind, milliseconds at) {
        AutomationAction& a = out_.actions.emplace_back();
        a.kind = kind;
        a.at = at;
        return a;
    }
    // The immediate flag, not the zero time alone, marks an action to be run during the install.
    AutomationAction& now(Kind kind) {
        AutomationAction& a = add(kind, milliseconds(0));
        a.immediate = true;
        return a;
    }

    void pictureAndSubtitles() {
        if (auto v = get("QX_XDR")) {
            // 0 gives false and any other 32-bit integer true; a malformed value adds no action at
            // all.
            if (auto n = integerIn(*v, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()))
                now(Kind::XdrEnabled).flag = *n != 0;
        }
        if (auto v = get("QX_TEST_CROP")) {
            if (auto n = numberIn(*v, 0.0, kAutomationMaxAspect)) now(Kind::CropAspect).value = *n;
        }
        if (auto v = get("QX_TEST_ASPECT")) {
            if (auto n = numberIn(*v, 0.0, kAutomationMaxAspect)) now(Kind::ForcedAspect).value = *n;
        }
        if (present("QX_PICTEST")) {
            now(Kind::PictureTest);
            // Queued for 3 s after the install, while the picture settings themselves are applied
            // immediately.
            add(Kind::PictureTestShot, milliseconds(3000)).path = kPictureTestShotPath;
        }
        if (auto v = get("QX_SUBTITLE_FILE"); v && !v->empty()) now(Kind::SubtitleFile).path = *v;
    }

    void trackScript() {
        if (!present("QX_TRACKTEST")) return;
        // Steps are numbered by position: step 1 at 1.5 s, step 7 at 11 s. Inserting a time
        // renumbers the steps after it.
        static constexpr int kStepMs[] = {1500, 2500, 4500, 6000, 7000, 8500, 11000};
        int step = 1;
        for (const int at : kStepMs) add(Kind::TrackScript, milliseconds(at)).step = step++;
    }

    void seeks() {
        if (present("QX_SEEKDRAG")) {
            // Sixty seeks 5 ms apart, from 505 to 800 ms, sweep the whole file: with a duration of
            // 120 s the targets run 2, 4, up to 120 s. The report at 1000 ms comes after the last
            // of them.
            for (int i = 0; i < 60; ++i) {
                AutomationAction& a = add(Kind::SeekDragSeek, milliseconds(505 + i * 5));
                a.step = i;
                a.value = duration_ * (i + 1) / 60.0;
            }
            add(Kind::SeekDragReport, milliseconds(1000));
        }
        if (present("QX_SEEKEND")) add(Kind::SeekEnd, milliseconds(500)).value = duration_;
        if (auto v = get("QX_AUTOSEEK")) {
            if (auto target = mediaSeconds(*v)) {
                add(Kind::AutoSeek, milliseconds(3000)).value = *target;
                // Runs one second after the seek and carries the same target.
                add(Kind::AutoSeekReport, milliseconds(4000)).value = *target;
            }
        }
        if (auto v = get("QX_BENCHSEEK")) {
            for (const std::string& item : split(*v, ',')) {
                const auto fields = split(item, ':');
                // A bad item is skipped without dropping its neighbours: "1.5:30,2:x" yields one
                // seek to 30 s at 1500 ms.
                if (fields.size() != 2) continue;
                const auto t = delaySeconds(fields[0]);
                const auto target = mediaSeconds(fields[1]);
                if (!t || !target) continue;
                AutomationAction& a = add(Kind::BenchSeek, ms(*t));
                a.value = *target;
                a.value2 = *t;
            }
        }
    }

    // start:step:interval:count[:extra], at least four fields.
    std::optional<AutomationTimer> repeatingTimer(const std::string& value, AutomationTimerKind kind, int maxTicks) {
        // Extra fields are left to the callers, which split the value again to read the fifth one.
        // For scrubbing, "10:0.5:5:1000" gives 200 ticks every 20 ms from 10 s in steps of 0.5 s;
        // firstAt keeps its default.
        const auto fields = split(value, ':');
        if (fields.size() < 4) return std::nullopt;
        const auto start = mediaSeconds(fields[0]);
        const auto step = mediaSeconds(fields[1]);
        // Negative intervals are accepted here because the period is raised to the minimum below;
        // only the upper limit rejects.
        const auto interval = integerIn(fields[2], std::numeric_limits<std::int32_t>::min(), kMaxDelayMs);
        const auto count = integerIn(fields[3], std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
        if (!start || !step || !interval || !count) return std::nullopt;
        AutomationTimer timer;
        timer.kind = kind;
        // Caps the count from above only. Zero or a negative count survives, and the callers drop
        // such a timer.
        timer.ticks = static_cast<int>(std::min<std::int64_t>(*count, maxTicks));
        timer.period = milliseconds(std::max<std::int64_t>(*interval, kRepeatMinPeriodMs));
        timer.start = *start;
        timer.step = *step;
        return timer;
    }

    void repeating() {
        if (auto v = get("QX_SCRUBSIM")) {
            if (auto timer = repeatingTimer(*v, AutomationTimerKind::Scrub, kScrubMaxTicks)) {
                const auto fields = split(*v, ':');
                // The match is exact and untrimmed; any other fifth field leaves forward false but
                // keeps the timer.
                timer->forward = fields.size() >= 5 && fields[4] == "fwd";
                if (timer->ticks > 0) out_.timers.push_back(*timer);
            }
        }
        if (auto v = get("QX_HOVERSIM")) {
            const auto fields = split(*v, ':');
            if (fields.size() == 2) {
                const auto t = delaySeconds(fields[0]);
                const auto target = mediaSeconds(fields[1]);
                if (t && target) add(Kind::HoverHint, ms(*t)).value = *target;
            }
        }
        if (auto v = get("QX_THUMBSIM")) {
            if (auto timer = repeatingTimer(*v, AutomationTimerKind::Thumbnail, kThumbnailMaxTicks)) {
                const auto fields = split(*v, ':');
                // Unlike the scrub flag, a fifth field that is present must be a valid integer, or
                // the whole timer is dropped. An omitted field keeps every at 0, which means no
                // cancelling ticks; negative values are raised to that same 0.
                bool valid = true;
                if (fields.size() >= 5) {
                    const auto every = integerIn(fields[4], std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max());
                    valid = every.has_value();
                    if (every) timer->every = static_cast<int>(std::max<std::int64_t>(*every, 0));
                }
                if (valid && timer->ticks > 0) out_.timers.push_back(*timer);
            }
        }
    }

    void shotsAndLoops() {
        if (auto v = get("QX_AUTOSHOT"); v && !v->empty()) add(Kind::AutoShot, milliseconds(2500)).path = *v;
        if (auto v = get("QX_RENDERSHOT"); v && !v->empty()) add(Kind::RenderShot, milliseconds(2500)).path = *v;
        if (present("QX_LOOPAB")) add(Kind::LoopAB, milliseconds(1000));
        if (present("QX_SEQSEEK")) {
            add(Kind::SequentialSeeks, milliseconds(2000));
            add(Kind::SequentialSeeksReport, milliseconds(4000));
        }
        // Sets a flag instead of adding an action, which is why the schedule's empty also has to
        // test it.
        out_.uiSeekDriver = present("QX_UISEEK");
        if (auto v = get("QX_SEEK2")) seek2(*v);
        if (present("QX_BURSTSEEK")) {
            // Eight seeks 60 ms apart, from 2060 to 2480 ms.
            for (int i = 0; i < 8; ++i) add(Kind::BurstSeek, milliseconds(2060 + i * 60)).step = i;
        }
    }

    // a,b,c: missing or empty fields keep 12.0, 18.5 and 150.0.
    void seek2(const std::string& value) {
        double fields[3] = {12.0, 18.5, 150.0};
        const auto parts = split(value, ',');
        // A fourth field, even an empty one, voids the whole value.
        if (parts.size() > 3) return;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (trimmed(parts[i]).empty()) continue;
            // The first two fields are positions in seconds, the third a gap in milliseconds. Its
            // limit leaves room for the 2000 ms added below, so the second seek stays within the
            // one-day maximum.
            const auto n = i < 2 ? mediaSeconds(parts[i]) : numberIn(parts[i], 0.0, kMaxDelayMs - 2000.0);
            if (!n) return;
            fields[i] = *n;
        }
        // Both actions are added only after every field has passed, so a bad value cannot leave
        // half a pair. "5,,300" seeks to 5 s at 2000 ms and to 18.5 s at 2300 ms.
        add(Kind::Seek2First, milliseconds(2000)).value = fields[0];
        add(Kind::Seek2Second, milliseconds(std::llround(fields[2] + 2000.0))).value = fields[1];
    }

    void steppedAndRates() {
        if (auto v = get("QX_STEPSIM")) stepSim(*v);
        if (auto v = get("QX_AUTORATE")) {
            // A colon selects the list form of rate:time items: "1.5:3,2:6" sets 1.5 at 3 s and 2
            // at 6 s. Without one the value must be a single rate, so "1.5,2" does nothing.
            if (v->find(':') != std::string::npos) {
                for (const std::string& item : split(*v, ',')) {
                    const auto fields = split(item, ':');
                    if (fields.size() != 2) continue;
                    const auto rate = parseAutomationNumber(fields[0]);
                    const auto t = delaySeconds(fields[1]);
                    // Zero and negative rates are refused, as in the single form.
                    if (!rate || !(*rate > 0) || !t) continue;
                    AutomationAction& a = add(Kind::AutoRate, ms(*t));
                    a.value = *rate;
                    a.flag = true;
                }
            } else if (auto rate = parseAutomationNumber(*v); rate && *rate > 0) {
                add(Kind::AutoRate, milliseconds(2000)).value = *rate;
            }
        }
    }

    // start:count:interval[:dir], at least three fields.
    void stepSim(const std::string& value) {
        const auto fields = split(value, ':');
        if (fields.size() < 3) return;
        const auto start = numberIn(fields[0], -kAutomationMaxDelaySeconds, kAutomationMaxDelaySeconds);
        const auto count = integerIn(fields[1], std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
        const auto interval = integerIn(fields[2], std::numeric_limits<std::int32_t>::min(), kMaxDelayMs);
        // Starts as forward for the three-field form; a malformed fourth field replaces it with
        // none and voids the value below.
        std::optional<double> dir = 1.0;
        if (fields.size() >= 4) dir = parseAutomationNumber(fields[3]);
        if (!start || !count || !interval || !dir) return;
        // A negative start within the limit is moved to the install time rather than refused.
        const milliseconds startAt = ms(std::max(*start, 0.0));
        const int steps = static_cast<int>(std::clamp<std::int64_t>(*count, 1, kStepSimMaxCount));
        // Kept in 64 bits because the product below can reach 400 × 86,400,000 ms, which overflows
        // 32 bits.
        const std::int64_t periodMs = std::max<std::int64_t>(*interval, kStepSimMinIntervalMs);
        const int direction = *dir < 0 ? -1 : 1;
        add(Kind::StepSimPause, startAt);
        // Counting from 1 puts the first step one period after the pause. "2:3:5" pauses at 2000
        // ms and steps at 2010, 2020 and 2030 ms, the interval having been raised to 10.
        for (int k = 1; k <= steps; ++k) {
            AutomationAction& a = add(Kind::StepSimStep, startAt + milliseconds(periodMs * k));
            a.step = k;
            a.direction = direction;
        }
    }

    void opensAndPauses() {
        if (present("QX_SEQOPEN")) add(Kind::SequentialOpen, milliseconds(2000)).path = openedPath_;
        // Reopening the file that is already open is left to the hook above, so an equal path adds
        // nothing here.
        if (auto v = get("QX_SEQOPEN2"); v && !v->empty() && *v != openedPath_)
            add(Kind::SequentialOpen2, milliseconds(2000)).path = *v;
        if (present("QX_AUTOPAUSE")) {
            add(Kind::AutoPause, milliseconds(3000));
            add(Kind::AutoPlay, milliseconds(5000));
        }
    }

    const AutomationEnvLookup& env_;
    const std::string& openedPath_;
    const double duration_;
    AutomationSchedule out_;
};

}  // namespace

// Exponents are accepted, so "1e3" is 1000. Hexadecimal is not: "0x10" stops after the 0 and fails
// the check that the whole text was consumed.
std::optional<double> parseAutomationNumber(const std::string& text) {
    std::string_view t = trimmed(text);
    // from_chars takes no leading plus sign, so one is removed by hand; a second one is refused.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    double value = 0;
    // Decimal only and independent of the locale: "nan", "inf" and values
    // beyond a double's range are refused below.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A fraction is refused, not truncated: "3.0" stops at the point. A value beyond 64 bits fails
// through ec.
std::optional<std::int64_t> parseAutomationInteger(const std::string& text) {
    std::string_view t = trimmed(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, 10);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

AutomationSchedule buildAutomationSchedule(bool automationMode, const AutomationEnvLookup& env,
                                           const std::string& openedPath, double durationSeconds) {
    // Calling an empty std::function would throw, so a missing lookup yields the same empty
    // schedule as automation mode being off.
    if (!automationMode || !env) return {};
    return Builder(env, openedPath, durationSeconds).build();
}

// The lookup queries the environment on each call and captures nothing, so it can be kept for any
// length of time.
AutomationEnvLookup processEnvironmentLookup() {
    return [](const char* name) { return platform::env::value(name); };
}

}  // namespace qx
