// One libavformat open over the engine's own I/O, and the re-examination of a
// format that was found mostly through the file's extension.
#include "demux/Demuxer.hpp"
#include "io/PrivateInput.hpp"

#include "io/IoSwitches.hpp"
#include "io/SourceInput.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cerrno>
#include <new>

namespace qx {

namespace {

// libavformat's resync window never needs more than this.
constexpr std::int64_t kResyncSizeLimit = 64 * 1024 * 1024;
// Content probes of a weak detection read at most this much.
constexpr std::int64_t kWeakProbeMin = 2048;
constexpr std::int64_t kWeakProbeMax = 32 * 1024 * 1024;
// A probe score at most this low counts as weak.
constexpr int kWeakProbeScore = 24;

// libavformat polls this during blocking work, and a non-zero answer makes the running call give
// up with AVERROR_EXIT.
int interruptOnAbort(void* opaque) {
    return static_cast<const std::atomic<bool>*>(opaque)->load() ? 1 : 0;
}


// The context keeps a bare pointer to the abort flag and no share of its ownership, so the flag
// must outlive the context. Nested opens go to refuseNestedOpen instead of libavformat's own
// opener. The result is null when allocation fails.
AVFormatContext* allocContext(const std::shared_ptr<std::atomic<bool>>& abortFlag) {
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return nullptr;
    ctx->interrupt_callback.callback = interruptOnAbort;
    ctx->interrupt_callback.opaque = abortFlag.get();
    ctx->io_open = refuseNestedOpen;
    return ctx;
}

}  // namespace

// Returns 0 with ctx_ open, or a negative code after closeInputOnly has dropped what was attached.
// A given knownFormat skips both the probing and the recheck of a weak score; a negative readLimit
// sets no limit; a non-null sourceInputOut selects the in-place reopen.
int Demuxer::openInputOnce(const std::string& path, std::int64_t skipInitialBytes, std::int64_t formatProbeSize,
                           std::shared_ptr<LocalFileIO> io, std::unique_ptr<qxtrial::SourceInput>* sourceInputOut,
                           std::int64_t deadlineMicros, const AVInputFormat* knownFormat, std::int64_t readLimit) {
    clearAnalysisCache();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "0", 0);
    // libavformat probes from byte 0 and skips only afterwards, so the probe window has to span
    // the skipped bytes as well. For a zero head of 1 MiB, open passes a skip of 1 MiB and a probe
    // of 3 MiB, which leaves 2 MiB of real data to judge.
    if (skipInitialBytes >= 1) {
        av_dict_set_int(&options, "skip_initial_bytes", skipInitialBytes, 0);
        av_dict_set_int(&options, "formatprobesize", formatProbeSize, 0);
    }
    if (opened_.flvIgnorePrevTag) av_dict_set(&options, "flv_ignore_prevtag", "1", 0);

    ctx_ = allocContext(source_.abortFlag());
    if (!ctx_) {
        // Until avformat_open_input has run, the dictionary belongs to this function, so each
        // early return frees it.
        av_dict_free(&options);
        return AVERROR(ENOMEM);
    }

    // An I/O object handed in by the caller wins over the one already marked for the running open.
    std::shared_ptr<LocalFileIO> reuse = io ? io : source_.openingOnOwner();
    const bool attached = attachLocalIO(path, reuse);
    if (attached && source_.openRunning() && !source_.openingOnOwner()) source_.markCurrentOpening();
    if (!attached) {
        // Files are read only through the engine's own I/O: when it cannot be
        // attached the open fails with the reason (a missing file, a directory,
        // a FIFO, a file that changed) instead of letting libavformat try.
        const int err = reuse ? AVERROR(EIO) : (source_.lastAttachError() < 0 ? source_.lastAttachError() : AVERROR(EIO));
        av_dict_free(&options);
        closeInputOnly();
        return err;
    }
    if (aborted()) {
        av_dict_free(&options);
        closeInputOnly();
        return AVERROR_EXIT;
    }
    // Set only after the attach, because the limit lives on the attached object.
    if (readLimit >= 0)
        if (const auto cur = currentLocalIO()) cur->readLimit = readLimit;
    if (sourceInputOut) {
        // An in-place reopen reads through a view of the source just attached,
        // with a byte budget, stopping at an abort or at its deadline, and
        // answering -70 once the source changes under it.
        ReadSourceView view = captureReadSourceView();
        if (!view.usable() || view.size <= 0) {
            av_dict_free(&options);
            closeInputOnly();
            return AVERROR(ESTALE);
        }
        std::unique_ptr<qxtrial::SourceInput> input;
        try {
            qxtrial::InterruptCtx interrupt;
            interrupt.cancelFlag = source_.abortFlag().get();
            interrupt.deadlineUs = deadlineMicros;
            input = std::make_unique<qxtrial::SourceInput>(std::move(view), std::move(interrupt),
                                                           qxtrial::kReopenByteLimit);
        } catch (const std::bad_alloc&) {
            av_dict_free(&options);
            closeInputOnly();
            return AVERROR(ENOMEM);
        }
        // The AVIO callbacks and the interrupt callback now hold bare pointers to the SourceInput.
        // Moving the unique_ptr out does not move the object, so they stay valid, but the caller
        // must keep it alive as long as the context may read. The new interrupt callback replaces
        // interruptOnAbort so that the deadline counts too.
        source_.avio->opaque = input.get();
        source_.avio->read_packet = &qxtrial::SourceInput::avioRead;
        source_.avio->seek = &qxtrial::SourceInput::avioSeek;
        ctx_->interrupt_callback.callback = &qxtrial::SourceInput::interruptCallback;
        ctx_->interrupt_callback.opaque = input.get();
        *sourceInputOut = std::move(input);
    }
    // A 10 MiB file gets a window of 10 MiB, a 5 GiB file one of 64 MiB. The format is not known
    // yet; a demuxer without this option leaves the entry in the dictionary, which is freed below.
    if (auto cur = currentLocalIO(); cur && cur->size() >= 1)
        av_dict_set_int(&options, "resync_size", std::min(cur->size(), kResyncSizeLimit), 0);

    // The neutral name need not exist on disk: with pb set, libavformat reads through it and uses
    // the name only as a hint.
    const bool useNeutral = opened_.neutralProbe && ctx_->pb;
    const std::string& name = useNeutral ? opened_.neutralProbeName : path;
    const std::int64_t t0 = platform::clock::uptimeMicros();
    int r = avformat_open_input(&ctx_, name.c_str(), knownFormat, &options);
    av_dict_free(&options);
    if (qxDebugEnabled()) {
        platform::log::printf("[Demux] open_input=%.1fms (format=%s score=%d%s)\n",
                              static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0,
                              ctx_ && ctx_->iformat ? ctx_->iformat->name : "?", ctx_ ? ctx_->probe_score : -1,
                              useNeutral ? " 中性名" : "");
        const IoStats s = ioStats();
        platform::log::printf("[DemuxIO] open: reads=%llu bytes=%.1fKB io=%.1fms jumps=%llu\n",
                              static_cast<unsigned long long>(s.readCount), static_cast<double>(s.byteCount) / 1024.0,
                              static_cast<double>(s.ioMicros) / 1000.0, static_cast<unsigned long long>(s.jumpCount));
    }
    if (r < 0) {
        closeInputOnly();  // avformat_open_input freed the context; the I/O is ours to drop
        return r;
    }

    const AVInputFormat* format = ctx_->iformat;
    // Only a format that probing chose, with a matching extension and a low score, is examined
    // again: 24 qualifies, 25 does not. Once neutralProbe is set the extension no longer takes
    // part, so the check is not repeated.
    if (!knownFormat && !opened_.neutralProbe && resilient_ && ctx_->pb && format && format->extensions &&
        ctx_->probe_score <= kWeakProbeScore && av_match_ext(path.c_str(), format->extensions) && !aborted()) {
        r = recheckWeakProbe(path, skipInitialBytes, formatProbeSize);
        if (r < 0) {
            closeInputOnly();
            return r;
        }
    }
    return 0;
}

// Probes the content again under a name without an extension. The same format confirms the
// detection; a different one is opened over the same pb and replaces ctx_; otherwise the streams
// decide. A result of 0 means ctx_ is usable, old or new; a negative one makes openInputOnce close
// the input.
int Demuxer::recheckWeakProbe(const std::string& path, std::int64_t skipInitialBytes, std::int64_t formatProbeSize) {
    AVIOContext* pb = ctx_->pb;
    const std::int64_t saved = avio_seek(pb, 0, SEEK_CUR);
    if (saved < 0) return 0;
    const int savedEof = pb->eof_reached, savedError = pb->error, savedSeekable = pb->seekable,
              savedDirect = pb->direct;
    // The order matters: avio_seek consults seekable and direct, so they go back first, and it
    // clears eof_reached, so the saved state goes back last.
    auto restore = [&]() -> int {
        pb->seekable = savedSeekable;
        pb->direct = savedDirect;
        const std::int64_t back = avio_seek(pb, saved, SEEK_SET);
        if (back < 0) return static_cast<int>(back);
        pb->eof_reached = savedEof;
        pb->error = savedError;
        return 0;
    };

    // "/a/b.mp3" becomes "/a/qx-neutral-probe", and a bare "b.mp3" becomes "qx-neutral-probe".
    const auto slash = path.rfind('/');
    const std::string neutralName =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "qx-neutral-probe";
    std::int64_t probeSize = formatProbeSize >= 1 ? formatProbeSize : ctx_->format_probesize;
    // av_probe_input_buffer2 refuses a non-zero limit below 2048 bytes, so a setting of 100 is
    // raised to that.
    probeSize = std::clamp(probeSize, kWeakProbeMin, kWeakProbeMax);

    if (const std::int64_t r = avio_seek(pb, 0, SEEK_SET); r < 0) return static_cast<int>(r);
    const AVInputFormat* content = nullptr;
    int score = av_probe_input_buffer2(pb, &content, neutralName.c_str(), nullptr, 0,
                                       static_cast<unsigned>(probeSize));
    // No restore is needed here, since the caller closes the input on a negative result.
    if (aborted() || score == AVERROR_EXIT) return AVERROR_EXIT;
    if (const int r = restore(); r < 0) return r;
    const char* currentName = ctx_->iformat ? ctx_->iformat->name : "?";
    if (qxDebugEnabled())
        platform::log::printf("[Demux] weak probe format=%s score=%d content=%s score=%d\n", currentName,
                              ctx_->probe_score, content ? content->name : "-", score);

    if (score >= 0 && content && content == ctx_->iformat) return 0;
    if (score >= 0 && content) {
        AVFormatContext* fresh = allocContext(source_.abortFlag());
        if (!fresh) return 0;
        // Both contexts share one pb from here on, so whichever is given up must be detached from
        // it before it is closed.
        fresh->pb = pb;
        fresh->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (const std::int64_t r = avio_seek(pb, 0, SEEK_SET); r < 0) {
            avformat_free_context(fresh);
            return static_cast<int>(r);
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "scan_all_pmts", "0", 0);
        // The probe size is not repeated, because the format is passed in and nothing is probed.
        if (skipInitialBytes >= 1) av_dict_set_int(&options, "skip_initial_bytes", skipInitialBytes, 0);
        if (opened_.flvIgnorePrevTag) av_dict_set(&options, "flv_ignore_prevtag", "1", 0);
        if (auto cur = currentLocalIO(); cur && cur->size() >= 1)
            av_dict_set_int(&options, "resync_size", std::min(cur->size(), kResyncSizeLimit), 0);
        int r = avformat_open_input(&fresh, neutralName.c_str(), content, &options);
        av_dict_free(&options);
        if (r >= 0 && !aborted()) {
            const std::string oldName = currentName;
            ctx_->pb = nullptr;
            avformat_close_input(&ctx_);
            ctx_ = fresh;
            // An open with a given format does no scoring, so the score of the content probe is
            // carried over.
            ctx_->probe_score = score;
            clearAnalysisCache();
            opened_.neutralProbe = true;
            opened_.neutralProbeName = neutralName;
            pushRecoveryEvent("弱后缀提示纠正（" + oldName + " → " + ctx_->iformat->name + "）", -1, -1, -1);
            return 0;
        }
        // A failed open has already freed the context and set it to null; it is non-null here only
        // when the open succeeded but an abort came in.
        if (fresh) {
            fresh->pb = nullptr;
            avformat_close_input(&fresh);
        }
        if (aborted() || r == AVERROR_EXIT) return AVERROR_EXIT;
        // The failed attempt moved the shared pb, and the first context is about to read from it
        // again.
        if (const int rr = restore(); rr < 0) return rr;
    }

    // Judge the detection by its streams.
    const int a = analyzeInputOnce(nullptr);
    if (aborted() || a == AVERROR_EXIT) return AVERROR_EXIT;
    if (a >= 0) {
        for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
            const AVCodecParameters* par = ctx_->streams[i]->codecpar;
            // One stream with real parameters is enough to keep the format: a picture size, or a
            // sample rate with at least one channel.
            const bool usable =
                (par->codec_type == AVMEDIA_TYPE_VIDEO && par->width >= 1 && par->height >= 1) ||
                (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate >= 1 && par->ch_layout.nb_channels >= 1);
            if (usable) {
                analysis_.done = true;
                return 0;
            }
        }
    }
    // The extension's format is rejected. While this flag stays set, later opens probe by content
    // alone. An analysis that succeeded without a usable stream is reported as invalid data.
    opened_.neutralProbe = true;
    opened_.neutralProbeName = neutralName;
    return a < 0 ? a : AVERROR_INVALIDDATA;
}

}  // namespace qx
