// The open pipeline: first attempt, zero-head retry, open-phase candidate
// recovery, misdetection repair, format flags and the open-time checks.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "io/Mp4BoxParser.hpp"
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

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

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
    runOpenTimeChecks(path, analyze);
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

void Demuxer::runCheck(const char* label, const std::function<void()>& check) {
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

void Demuxer::runOpenTimeChecks(const std::string& path, bool analyze) {
    auto resilientNow = [&] { return resilient_ && !aborted(); };
    if (format_.mp4 && resilient_) {
        runCheck("mp4-moof", [&] {
            withFileReader(
                path,
                [&](const PositionalReader& reader, std::int64_t size) {
                    if (qxresil::probeFragmentedMp4(reader, size)) format_.fragmentedMp4 = true;
                },
                false);
        });
    }
    if (analyze && format_.mpegTs) {
        runCheck("ts-pmt", [&] { repairs_.ask(&RecoveryRegistry::tryTsPmtReopen, true); });
        runCheck("ts-hdr", [&] { repairs_.ask(&RecoveryRegistry::tryTsTransportReopen, true); });
    }
    if (format_.mpegTs && !analyze && resilientNow()) {
        runCheck("ts-psi", [&] { repairs_.ask(&RecoveryRegistry::ensureTsRecoveryPids); });
        runCheck("ts-hdr", [&] { repairs_.ask(&RecoveryRegistry::tryTsTransportReopen, false); });
    }
    if (formatName_ == "avi" && resilientNow())
        runCheck("avi-idx1", [&] { repairs_.ask(&RecoveryRegistry::tryAviChunkSizeReopen); });
    if (format_.mp4 && !format_.fragmentedMp4 && resilientNow())
        runCheck("mp4-meta", [&] { repairs_.ask(&RecoveryRegistry::tryMp4MetadataReopen); });
    if (format_.mp4 && !format_.fragmentedMp4 && resilientNow())
        runCheck("mp4-ctts", [&] { repairs_.ask(&RecoveryRegistry::tryMp4CttsRecovery); });
    if (resilientNow()) {
        if (format_.matroska)
            runCheck("mkv-crc", [&] { repairs_.ask(&RecoveryRegistry::tryMkvHeaderReopen); });
        else if (format_.asf)
            runCheck("asf-geom", [&] { repairs_.ask(&RecoveryRegistry::tryAsfGeometryReopen); });
        else if (formatName_ == "rm")
            runCheck("rm-map", [&] { repairs_.ask(&RecoveryRegistry::tryRmStreamMapReopen); });
    }
    if (resilientNow()) {
        if (format_.rawAudio)
            runCheck("raw-audio", [&] { repairs_.ask(&RecoveryRegistry::tryRawAudioFramesReopen); });
        else if (format_.flv)
            runCheck("flv-avc", [&] { repairs_.ask(&RecoveryRegistry::tryFlvAvcSubtypeReopen); });
        else if (format_.mpegTs)
            runCheck("ts-adts", [&] { repairs_.ask(&RecoveryRegistry::tryTsAdtsReopen); });
        else if (format_.matroska)
            runCheck("mkv-flac", [&] { repairs_.ask(&RecoveryRegistry::tryMkvFlacLacingReopen); });
    }
    if (format_.mpegTs && resilientNow())
        runCheck("ts-pes", [&] { repairs_.ask(&RecoveryRegistry::tryTsPesHeaderReopen); });
    // The check itself tells a file without a playable track: none selected,
    // or a selected video track left without samples.
    if (resilientNow() && !format_.fragmentedMp4 && (contains(formatName_, "mov") || contains(formatName_, "mp4")))
        runCheck("mp4-noplay", [&] { tryNoPlayableTrackReopen(path, analyze); });
}

}  // namespace qx
