// What the player core asks the demuxer about damaged stretches and about the
// end of a FLAC file: the zero-fill and PCR scans of transport streams, run
// abandonably on their own threads ("qx.ts-zero", "qx.ts-pcr"), and the FLAC
// tail scan, run on the demux owner's thread (the raw audio family's step,
// RawAudioRecovery::flacLastFrameEndSample). The scans are the repairs', taken
// from the recovery registry; without them there is no evidence. Also the
// test by which a repair's own private job (a trial decode) is abandoned.
#include "demux/Demuxer.hpp"

#include "io/AbandonableRun.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qx {

namespace {

bool closing(const LocalFileIO& io) { return !io.attached.load() || io.abortRequested(); }

// Reads the file as stored straight from the descriptor (never through the
// reader thread, which may be the one stalled), up to the readable end.
// Interrupted reads are retried while the local I/O stays open.
PositionalReader descriptorReader(std::shared_ptr<LocalFileIO> io, std::shared_ptr<PlanIOCounters> counters) {
    return [io = std::move(io), counters = std::move(counters)](std::int64_t offset, std::uint8_t* buffer,
                                                                std::uint64_t length) -> std::int64_t {
        if (offset < 0 || (!buffer && length > 0)) return AVERROR(EINVAL);
        if (closing(*io)) return AVERROR_EXIT;
        const std::int64_t readable = io->logicalEnd() - offset;
        if (readable <= 0 || length == 0) return 0;
        if (length > static_cast<std::uint64_t>(readable)) length = static_cast<std::uint64_t>(readable);
        const std::int64_t t0 = counters ? platform::clock::uptimeMicros() : 0;
        ssize_t n;
        do {
            n = ::pread(io->fd(), buffer, static_cast<size_t>(length), offset);
        } while (n < 0 && errno == EINTR && !closing(*io));
        const std::int64_t result = n < 0 ? AVERROR(errno) : static_cast<std::int64_t>(n);
        if (counters) counters->count(result, platform::clock::uptimeMicros() - t0);
        return result;
    };
}

// Whether a waiter must stop waiting for a scan of io.
std::function<bool()> giveUpTest(std::shared_ptr<LocalFileIO> io, std::shared_ptr<std::atomic<bool>> abortFlag) {
    return [io = std::move(io), abortFlag = std::move(abortFlag)] { return abortFlag->load() || closing(*io); };
}

// A scan stops between reads once abandoned or once the source closes.
std::function<bool()> scanStopTest(const std::atomic<bool>& abandoned, std::shared_ptr<LocalFileIO> io) {
    return [&abandoned, io = std::move(io)] { return abandoned.load() || closing(*io); };
}

}  // namespace

std::function<bool()> Demuxer::sourceGoneTest() const {
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io) return [] { return true; };
    return giveUpTest(std::move(io), source_.abortFlag());
}

bool Demuxer::tsRangeHasZeroFill(std::int64_t start, std::int64_t end) {
    if (start < 0 || start >= end || aborted() || !repairs_.registry().tsProbeZeroFill) return false;
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || io->fd() < 0 || closing(*io)) return false;
    const std::int64_t last = std::min(end, start + qxresil::kTsZeroScanSpan);

    std::function<bool(const std::atomic<bool>&)> scan =
        [io, start, last, recovery = repairs_.sharedRegistry()](const std::atomic<bool>& abandoned) {
            return recovery->tsProbeZeroFill(descriptorReader(io, nullptr), start, last, scanStopTest(abandoned, io));
        };
    bool found = false;
    if (!qxRunAbandonable<bool>("qx.ts-zero", workers_.counter(), giveUpTest(io, source_.abortFlag()), std::move(scan),
                                &found))
        return false;
    if (found && qxDebugEnabled())
        platform::log::printf("[Demux] 字节区间 [%lld, %lld) 含整段填零：按空洞处理\n", static_cast<long long>(start),
                              static_cast<long long>(last));
    return found;
}

std::int64_t Demuxer::tsPcrDeltaUs(std::int32_t streamIndex, std::int64_t posA, std::int64_t posB) {
    if (streamIndex < 0 || posA < 0 || posB < 0 || !repairs_.registry().tsScanPcrDelta) return -1;
    // The list exists only while an MPEG-TS source is open; copying it here is
    // all the scan takes from the demuxer.
    const std::shared_ptr<const std::vector<TsPcrIdentity>> identities = tsPcrIdentities();
    if (!identities) return -1;
    qxresil::TsPcrProgram program;
    for (const TsPcrIdentity& id : *identities)
        if (id.streamIndex == streamIndex) program = {id.pcrPid, id.pmtPid, id.pmtVersion};
    if (program.pcrPid < 1 || program.pcrPid > 8190) {
        if (qxDebugEnabled())
            platform::log::printf("[Demux] PCR 证据：流 #%d 无所属节目声明的 PCR_PID → 无证据\n", streamIndex);
        return -1;
    }
    std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || io->fd() < 0 || closing(*io) || aborted()) return -1;
    const std::int64_t fileSize = io->logicalEnd();
    const std::int64_t maxSpan = remoteVolume() ? qxresil::kTsPcrMaxSpanRemote : qxresil::kTsPcrMaxSpan;
    if (fileSize <= 0 || posB - posA > maxSpan) return -1;

    struct Result {
        std::int64_t deltaUs = -1;
        std::uint64_t reads = 0, bytes = 0, ioMicros = 0;
    };
    const bool debug = qxDebugEnabled();
    std::function<Result(const std::atomic<bool>&)> scan =
        [io, program, posA, posB, fileSize, debug,
         recovery = repairs_.sharedRegistry()](const std::atomic<bool>& abandoned) {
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
    if (!qxRunAbandonable<Result>("qx.ts-pcr", workers_.counter(), giveUpTest(io, source_.abortFlag()), std::move(scan),
                                  &result))
        return -1;
    if (debug) {
        plan_.counters.reads.fetch_add(result.reads, std::memory_order_relaxed);
        plan_.counters.bytes.fetch_add(result.bytes, std::memory_order_relaxed);
        plan_.counters.micros.fetch_add(result.ioMicros, std::memory_order_relaxed);
        if (result.deltaUs >= 0)
            platform::log::printf("[Demux] PCR 证据：流 #%d 节目 PCR_PID 0x%x PMT 0x%x v%d，[%lld, %lld] ΔPCR=%.3fs\n",
                                  streamIndex, program.pcrPid, program.pmtPid, program.pmtVersion,
                                  static_cast<long long>(posA), static_cast<long long>(posB),
                                  static_cast<double>(result.deltaUs) / 1e6);
    }
    return result.deltaUs;
}

bool Demuxer::flacLastFrameEndSample(const std::uint8_t* streamInfo, std::size_t len, std::uint64_t* outSample) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::flacLastFrameEndSample");
    return RawAudioRecovery::flacLastFrameEndSample(*this, repairs_, streamInfo, len, outSample);
}

}  // namespace qx
