// The plan log: debug lines of the repair planners, written through the player
// core's sink when it installed one.
#include "demux/Demuxer.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <cstdarg>
#include <cstdio>

namespace qx {

// Formats a planner's debug line whatever its length and passes it to the installed sink, else to
// the platform log; the companion method builds the text of one planning step from the counters'
// growth since its mark.
void Demuxer::planLog(const char* format, ...) const {
    char small[512];
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    std::string line;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        line = small;
    } else if (n >= 0) {
        // One byte more for the terminating zero: 512 characters do not fit small, take 513 here,
        // and the last resize drops the zero.
        line.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data(), line.size(), format, again);
        line.resize(static_cast<size_t>(n));
    }
    va_end(again);
    if (plan_.sink) {
        plan_.sink(line.c_str());
        return;
    }
    platform::log::printf("%s\n", line.c_str());
}

std::string Demuxer::planItem(const PlanMark& mark, const char* label) {
    // Reads counted at 12 now and 5 in the mark give 7.
    const std::uint64_t reads = plan_.counters.reads.load() - mark.reads;
    const std::uint64_t bytes = plan_.counters.bytes.load() - mark.bytes;
    const std::uint64_t micros = plan_.counters.micros.load() - mark.micros;
    std::string item = platform::log::format(
        "%s reads=%llu %.1fKB io=%.2fms %.2fms", label, static_cast<unsigned long long>(reads),
        static_cast<double>(bytes) / 1024.0, static_cast<double>(micros) / 1000.0,
        static_cast<double>(platform::clock::uptimeMicros() - mark.startMicros) / 1000.0);
    // The detail goes into one item only; cleared, it cannot reappear in the next.
    if (!plan_.detail.empty()) {
        item += " " + plan_.detail;
        plan_.detail.clear();
    }
    return item;
}

}  // namespace qx
