// The open pipeline: first attempt, zero-head retry, open-phase candidate
// recovery, misdetection repair, format flags and the open-time checks.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "io/RawAudioRepairState.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx {

namespace {

// Extra probe window past a zero head: enough for any container header.
constexpr std::int64_t kZeroHeadProbeWindow = 2 * 1024 * 1024;

bool resilientFromEnvironment() {
    static const bool on = [] {
        auto v = platform::env::value("QX_RESILIENT");
        return !(v && *v == "0");
    }();
    return on;
}

bool noTsRapScanFromEnvironment() {
    static const bool on = platform::env::present("QX_TS_NORAPSCAN");
    return on;
}

double msSince(std::int64_t t0) { return static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0; }

}  // namespace

int Demuxer::open(const std::string& path, bool analyze) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::open");
    close();
    source_.beginOpen();
    workers_.allowIndexPrefetch();
    struct OpenScope {  // on every way out, exceptions included
        Demuxer& d;
        ~OpenScope() { d.source_.endOpen(); }
    } scope{*this};

    path_ = path;
    opened_.diagnosis = OpenDiagnosis{};
    opened_.zeroHeadSkipped = false;
    plan_.counters.zero();
    plan_.laneCounters.zero();
    plan_.detail.clear();
    opened_.planSummary.clear();
    opened_.checkMicros = 0;

    resilient_ = resilientFromEnvironment();
    analysis_.done = analyze;
    resetRecoverySessionState();
    // The ASF packet watch follows the open's deliveries from the first byte.
    readRecovery_.asf.repairs = qxresil::AsfRepairState{};

    const int rc = openInputOnce(path, 0, 0, nullptr, nullptr, 0);
    if (rc < 0) {
        if (rc == AVERROR_EXIT || aborted()) {
            close();
            return rc == AVERROR_EXIT ? rc : AVERROR_EXIT;
        }
        diagnoseOpenFailure(path);

        bool opened = false;
        if (opened_.diagnosis.zeroHead >= OpenDiagnosis::kZeroHeadRetryBytes && !aborted()) {
            const std::int64_t skip = std::min(opened_.diagnosis.zeroHead, OpenDiagnosis::kZeroScanLimit);
            const std::int64_t probe = skip + kZeroHeadProbeWindow;
            const std::int64_t t0 = platform::clock::uptimeMicros();
            const int r = openInputOnce(path, skip, probe, nullptr, nullptr, 0);
            if (qxDebugEnabled())
                platform::log::printf("[Demux] 零头重试 skip=%lld probe=%lld → %d (%.1fms)\n",
                                      static_cast<long long>(skip), static_cast<long long>(probe), r, msSince(t0));
            if (r == 0) {
                opened_.zeroHeadSkipped = true;
                opened = true;
            }
        }
        if (!opened) {
            if (!resilient_ || aborted() || !runOpenFailureRounds(path)) {
                opened_.patches.clear();
                const bool wasAborted = aborted();
                close();
                return wasAborted ? AVERROR_EXIT : rc;
            }
        }
    }

    if (resilient_ && !aborted() && ctx_ && ctx_->iformat && isRawFormatName(ctx_->iformat->name)) {
        tryFixedHeaderReopenAfterMisdetect(path);
        if (!ctx_) {
            close();
            return kNoFormatContext;
        }
    }
    if (aborted()) {
        close();
        return AVERROR_EXIT;
    }
    if (analyze) {
        const int a = analyzeInputOnce(nullptr);
        if (a < 0) {
            close();
            return a;
        }
    }

    storeFormatFlags();
    rebuildStreamTable();
    resetContainerRecoveryState();
    {
        // What the ASF packet watch judged while opening, and the cursors, stay.
        AsfRecovery asf = std::move(readRecovery_.asf);
        resetReadRecoveryState();
        asf.sampledMax = -1;
        readRecovery_.asf = std::move(asf);
    }
    readRecovery_.chunked.noteStreamsAtOpen(ctx_);
    // The read-time repairs wait until the first pictures have settled.
    readRepairHoldUntilUs_ = platform::clock::uptimeMicros() + kReadRepairHoldUs;
    runOpenTimeChecks(analyze);
    // The per-packet ASF checks judge data packets only: none lies before the
    // first packet of the Data Object (the bytes as libavformat sees them).
    if (format_.asf && resilient_ && ctx_ && !aborted())
        withPatchedFileReader([&](const PositionalReader& reader, std::int64_t size) {
            readRecovery_.asf.dataStart = qxresil::asfFirstPacketOffset(reader, size);
        });

    if (qxDebugEnabled() && !opened_.planSummary.empty())
        planLog("[DemuxPlan] 打开期 %s 合计 reads=%llu %.1fKB io=%.2fms %.2fms%s", formatName_.c_str(),
                static_cast<unsigned long long>(plan_.counters.reads.load()),
                static_cast<double>(plan_.counters.bytes.load()) / 1024.0,
                static_cast<double>(plan_.counters.micros.load()) / 1000.0,
                static_cast<double>(opened_.checkMicros) / 1000.0, opened_.planSummary.c_str());

    if (aborted()) {
        close();
        return AVERROR_EXIT;
    }
    if (!ctx_) {
        close();
        return kNoFormatContext;
    }
    return 0;
}

void Demuxer::storeFormatFlags() {
    formatName_ = ctx_ && ctx_->iformat ? ctx_->iformat->name : "";
    format_ = ContainerFormat::of(formatName_);
    if (const auto& reset = repairs_.registry().resetMp4RepairState) reset(*this);
    if (LocalFileIO* io = readSource()) io->sizeWaitsAtWriteFront = format_.matroska;
    content_.tsRap.off = noTsRapScanFromEnvironment();
}

void Demuxer::runOpenCheck(const char* label, const std::function<void()>& check) {
    if (!qxDebugEnabled()) {
        check();
        return;
    }
    const PlanMark mark = planMark();
    check();
    opened_.checkMicros += platform::clock::uptimeMicros() - mark.startMicros;
    if (plan_.counters.reads.load() == mark.reads && plan_.detail.empty()) return;
    opened_.planSummary += "｜" + planItem(mark, label);
}

void Demuxer::runOpenTimeChecks(bool analyze) {
    // One family is open at a time; each makes its own checks in its own
    // order, under the labels of the open's plan summary (runOpenCheck).
    readRecovery_.mp4.runOpenChecks(*this, repairs_, analyze);
    readRecovery_.tsPs.runOpenChecks(*this, repairs_, analyze);
    readRecovery_.chunked.runOpenChecks(*this, repairs_);
    readRecovery_.mkv.runOpenChecks(*this, repairs_);
    readRecovery_.asf.runOpenChecks(*this, repairs_);
    readRecovery_.rawAudio.runOpenChecks(*this, repairs_);
}

}  // namespace qx
