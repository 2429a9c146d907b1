// The MPEG-TS evidence scans: the zero-fill and PCR scans of the repairs, run
// abandonably on their own threads over the file as stored.
#include "demux/TsEvidenceScans.hpp"

#include "demux/LocalFileIO.hpp"
#include "demux/PlanIO.hpp"
#include "io/AbandonableRun.hpp"
#include "io/IoSwitches.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryRegistry.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

namespace qx {

namespace {

// Answers two questions about byte ranges of an open MPEG-TS source: whether a range holds zero
// fill, and how much program clock passes between two positions. Each query first checks its
// arguments and the source, then has qxRunAbandonable run a scan from the registry, which reads
// through a pread-based reader. The scan works on captured copies and hands its result back by
// value, because the waiter may leave before it ends. The waiter gives up on the abort flag or a
// closing source; the scan stops when abandoned or when the source closes. A query that cannot
// finish reports no evidence: false or -1.
bool closing(const LocalFileIO& io) { return !io.attached.load() || io.abortRequested(); }

// Reads the file as stored straight from the descriptor (never through the
// reader thread, which may be the one stalled), up to the readable end.
// Interrupted reads are retried while the local I/O stays open.
PositionalReader descriptorReader(std::shared_ptr<LocalFileIO> io, std::shared_ptr<PlanIOCounters> counters) {
    // The reader returns the number of bytes read, which may be fewer than asked, 0 at the end, or
    // a negative AVERROR code.
    return [io = std::move(io), counters = std::move(counters)](std::int64_t offset, std::uint8_t* buffer,
                                                                std::uint64_t length) -> std::int64_t {
        if (offset < 0 || (!buffer && length > 0)) return AVERROR(EINVAL);
        if (closing(*io)) return AVERROR_EXIT;
        const std::int64_t readable = io->logicalEnd() - offset;
        if (readable <= 0 || length == 0) return 0;
        // With a readable end of 1000, a request for 188 bytes at 900 is cut to 100. The end is
        // asked again on each read.
        if (length > static_cast<std::uint64_t>(readable)) length = static_cast<std::uint64_t>(readable);
        const std::int64_t t0 = counters ? platform::clock::uptimeMicros() : 0;
        ssize_t n;
        do {
            // pread takes its own offset and leaves the descriptor's position alone, so it does
            // not disturb other reads of the same descriptor.
            n = ::pread(io->fd(), buffer, static_cast<size_t>(length), offset);
        } while (n < 0 && errno == EINTR && !closing(*io));
        // errno is taken before the clock and counter calls below can change it.
        const std::int64_t result = n < 0 ? AVERROR(errno) : static_cast<std::int64_t>(n);
        if (counters) counters->count(result, platform::clock::uptimeMicros() - t0);
        return result;
    };
}

// Whether a waiter must stop waiting for a scan of io.
std::function<bool()> giveUpTest(std::shared_ptr<LocalFileIO> io, std::shared_ptr<std::atomic<bool>> abortFlag) {
    // Only the waiter watches the abort flag; the scan itself learns of an abort through being
    // abandoned.
    return [io = std::move(io), abortFlag = std::move(abortFlag)] { return abortFlag->load() || closing(*io); };
}

// A scan stops between reads once abandoned or once the source closes.
std::function<bool()> scanStopTest(const std::atomic<bool>& abandoned, std::shared_ptr<LocalFileIO> io) {
    // The flag is captured by reference, so this test must not outlive the scan call that received
    // it.
    return [&abandoned, io = std::move(io)] { return abandoned.load() || closing(*io); };
}

}  // namespace

// Looks at the half-open range [start, end). False means either that nothing was found or that the
// scan could not run or finish, so it is no proof that the range holds data.
bool TsEvidenceScans::rangeHasZeroFill(std::int64_t start, std::int64_t end) const {
    if (start < 0 || start >= end || abortFlag->load() || !registry->tsProbeZeroFill) return false;
    if (!io || io->fd() < 0 || closing(*io)) return false;
    // Bounds the cost: only the first kTsZeroScanSpan bytes of a longer range are examined.
    const std::int64_t last = std::min(end, start + qxresil::kTsZeroScanSpan);

    // Captures copies and not this, so an abandoned scan does not reach back into the object.
    std::function<bool(const std::atomic<bool>&)> scan = [io = io, start, last,
                                                          recovery = registry](const std::atomic<bool>& abandoned) {
        return recovery->tsProbeZeroFill(descriptorReader(io, nullptr), start, last, scanStopTest(abandoned, io));
    };
    bool found = false;
    if (!qxRunAbandonable<bool>("qx.ts-zero", workers, giveUpTest(io, abortFlag), std::move(scan), &found))
        return false;
    if (found && qxDebugEnabled())
        platform::log::printf("[Demux] 字节区间 [%lld, %lld) 含整段填零：按空洞处理\n", static_cast<long long>(start),
                              static_cast<long long>(last));
    return found;
}

// Returns the clock distance in microseconds between two byte positions, for the program that
// carries the stream, or -1 without evidence. Zero is a valid distance, so callers must test for a
// negative value.
std::int64_t TsEvidenceScans::pcrDeltaUs(const std::shared_ptr<const std::vector<TsPcrIdentity>>& identities,
                                         bool remoteVolume, std::int32_t streamIndex, std::int64_t posA,
                                         std::int64_t posB, PlanIOCounters& planCounters) const {
    if (streamIndex < 0 || posA < 0 || posB < 0 || !registry->tsScanPcrDelta) return -1;
    // The list exists only while an MPEG-TS source is open; the program taken
    // from it is all the scan takes.
    if (!identities) return -1;
    qxresil::TsPcrProgram program;
    for (const TsPcrIdentity& id : *identities)
        if (id.streamIndex == streamIndex) program = {id.pcrPid, id.pmtPid, id.pmtVersion};
    // PIDs have 13 bits: 0 is the program association table and 8191 marks null packets, so
    // neither can carry a PCR.
    if (program.pcrPid < 1 || program.pcrPid > 8190) {
        if (qxDebugEnabled())
            platform::log::printf("[Demux] PCR 证据：流 #%d 无所属节目声明的 PCR_PID → 无证据\n", streamIndex);
        return -1;
    }
    if (!io || io->fd() < 0 || closing(*io) || abortFlag->load()) return -1;
    const std::int64_t fileSize = io->logicalEnd();
    // A remote volume has its own limit on the distance; a longer one is refused before any read.
    const std::int64_t maxSpan = remoteVolume ? qxresil::kTsPcrMaxSpanRemote : qxresil::kTsPcrMaxSpan;
    if (fileSize <= 0 || posB - posA > maxSpan) return -1;

    // The read counts travel with the answer, so that a scan left behind never touches the
    // caller's planCounters.
    struct Result {
        std::int64_t deltaUs = -1;
        std::uint64_t reads = 0, bytes = 0, ioMicros = 0;
    };
    const bool debug = qxDebugEnabled();
    std::function<Result(const std::atomic<bool>&)> scan = [io = io, program, posA, posB, fileSize, debug,
                                                            recovery = registry](const std::atomic<bool>& abandoned) {
        // The debug switch was read once before the scan, so counting here and adding up below
        // agree even if it changes meanwhile.
        auto counters = debug ? std::make_shared<PlanIOCounters>() : nullptr;
        Result r;
        r.deltaUs = recovery->tsScanPcrDelta(descriptorReader(io, counters), fileSize, program, posA, posB,
                                             scanStopTest(abandoned, io));
        if (counters) {
            r.reads = counters->reads.load();
            r.bytes = counters->bytes.load();
            r.ioMicros = counters->micros.load();
        }
        return r;
    };
    Result result;
    // When the wait is given up, the partial counts are dropped along with the answer.
    if (!qxRunAbandonable<Result>("qx.ts-pcr", workers, giveUpTest(io, abortFlag), std::move(scan), &result)) return -1;
    if (debug) {
        // Relaxed order is enough, as these are independent totals that publish no other data.
        planCounters.reads.fetch_add(result.reads, std::memory_order_relaxed);
        planCounters.bytes.fetch_add(result.bytes, std::memory_order_relaxed);
        planCounters.micros.fetch_add(result.ioMicros, std::memory_order_relaxed);
        if (result.deltaUs >= 0)
            platform::log::printf("[Demux] PCR 证据：流 #%d 节目 PCR_PID 0x%x PMT 0x%x v%d，[%lld, %lld] ΔPCR=%.3fs\n",
                                  streamIndex, program.pcrPid, program.pmtPid, program.pmtVersion,
                                  static_cast<long long>(posA), static_cast<long long>(posB),
                                  static_cast<double>(result.deltaUs) / 1e6);
    }
    return result.deltaUs;
}

}  // namespace qx
