// Stream analysis: the one libavformat analysis of a context, with the fill
// that keeps Matroska analysis from reading on for size-less PGS subtitles.
#include "demux/Demuxer.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstring>
#include <vector>

namespace qx {

namespace {

bool pgsProbeDisabled() {
    static const bool off = platform::env::present("QX_NO_PGSPROBE");
    return off;
}

}  // namespace

int Demuxer::analyzeInputOnce(std::size_t* filledOut) {
    if (filledOut) *filledOut = 0;
    if (!ctx_) return AVERROR(EINVAL);
    if (aborted()) return AVERROR_EXIT;
    if (analysis_.cached) return analysis_.result;

    // libavformat counts a PGS stream without a size as incomplete and reads on
    // until a subtitle packet gives it one, which in Matroska can be far into
    // the file. A 1x1 placeholder makes it count as complete; it is taken back
    // afterwards unless the analysis found the real size.
    std::vector<AVCodecParameters*> filled;
    const char* name = ctx_->iformat ? ctx_->iformat->name : "";
    if (!pgsProbeDisabled() && (std::strstr(name, "matroska") || std::strstr(name, "webm"))) {
        for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
            AVCodecParameters* par = ctx_->streams[i]->codecpar;
            if (par && par->codec_type == AVMEDIA_TYPE_SUBTITLE && par->codec_id == AV_CODEC_ID_HDMV_PGS_SUBTITLE &&
                par->width == 0 && par->height == 0) {
                par->width = par->height = 1;
                filled.push_back(par);
            }
        }
    }
    if (filledOut) *filledOut = filled.size();
    struct Unfill {
        std::vector<AVCodecParameters*>& pars;
        ~Unfill() {
            for (AVCodecParameters* par : pars)
                if (par->width == 1 && par->height == 1) par->width = par->height = 0;
        }
    } unfill{filled};

    analysis_.cached = true;
    int r = avformat_find_stream_info(ctx_, nullptr);
    if (aborted()) r = AVERROR_EXIT;
    analysis_.result = r;
    return r;
}

int Demuxer::analyzeStreams() {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::analyzeStreams");
    enterOwnerCall();
    if (!ctx_) return AVERROR(EINVAL);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    std::size_t filled = 0;
    const int r = analyzeInputOnce(&filled);
    if (qxDebugEnabled())
        platform::log::printf("[Demux] find_stream_info=%.1fms ret=%d pgsfill=%zu\n",
                              static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, r, filled);
    if (r < 0) return r;
    analysis_.done = true;
    rebuildStreamTable();
    readRecovery_.chunked.noteStreamsAtOpen(ctx_);

    // The MPEG-TS checks that need analysed streams (the repairs decline other formats).
    if (qxDebugEnabled() && format_.mpegTs) {
        PlanMark start;
        start.reads = plan_.counters.reads.load();
        start.bytes = plan_.counters.bytes.load();
        start.micros = plan_.counters.micros.load();
        start.startMicros = platform::clock::uptimeMicros();
        std::string items;
        auto timed = [&](const char* label, const std::function<void()>& check) {
            PlanMark mark;
            mark.reads = plan_.counters.reads.load();
            mark.bytes = plan_.counters.bytes.load();
            mark.micros = plan_.counters.micros.load();
            mark.startMicros = platform::clock::uptimeMicros();
            check();
            if (plan_.counters.reads.load() != mark.reads || !plan_.detail.empty())
                items += "｜" + planItem(mark, label);
        };
        TsPsRecovery::runAnalysedStreamChecks(repairs_, timed);
        if (!items.empty())
            planLog("[DemuxPlan] 分析后 %s 合计 reads=%llu %.1fKB %.2fms%s", formatName_.c_str(),
                    static_cast<unsigned long long>(plan_.counters.reads.load() - start.reads),
                    static_cast<double>(plan_.counters.bytes.load() - start.bytes) / 1024.0,
                    static_cast<double>(platform::clock::uptimeMicros() - start.startMicros) / 1000.0, items.c_str());
    } else {
        TsPsRecovery::runAnalysedStreamChecks(repairs_,
                                              [](const char*, const std::function<void()>& check) { check(); });
    }
    return ctx_ ? 0 : kNoFormatContext;
}

}  // namespace qx
