// corpus_play [--limit-ms N] FILE
// Opens FILE the way the player core does (container repairs installed before
// the demuxer is made, open without analysis, stream analysis when the video
// stream lacks its size) and decodes every packet of the chosen video and
// audio streams with the engine's decoders. Prints one line:
//   opened=0|1 open=<code> format=<name> video=<s> audio=<s> played=<s> packets=<n> readErrors=<n> timedOut=0|1 elapsedMs=<n>
// video and audio are the seconds each track decoded: the union of the decoded
// pictures' spans (presentation time to the next frame, one frame duration
// from the stream's rate, 40 ms without one) and of the decoded PCM's spans
// (packet time plus the samples it gave at 48 kHz). played is the longer of the two.
// Hostile input stays bounded: past the limit (default 20 s) the demuxer is
// told to abort and the loop stops; reading stops after 200 read errors in a row.
//
// Threads: the main thread drives the demuxer and the decoders; a watchdog
// thread only calls Demuxer::requestAbort.
#include "DemuxDriver.hpp"

#include "decode/QXAudioDecoder.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "repair/ContainerRepairs.hpp"

#include "platform/Clock.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxErrorsInRow = 200;
constexpr std::int64_t kDefaultFrameUs = 40000;

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

double unionSeconds(Spans spans) {
    std::sort(spans.begin(), spans.end());
    std::int64_t total = 0, curStart = 0, curEnd = 0;
    bool open = false;
    for (const auto& [s, e] : spans) {
        if (e <= s) continue;
        if (!open || s > curEnd) {
            if (open) total += curEnd - curStart;
            curStart = s;
            curEnd = e;
            open = true;
        } else {
            curEnd = std::max(curEnd, e);
        }
    }
    if (open) total += curEnd - curStart;
    return static_cast<double>(total) / 1e6;
}

std::int64_t toUs(std::int64_t ts, AVRational tb) {
    return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, tb, AVRational{1, 1000000});
}

}  // namespace

int main(int argc, char** argv) {
    long limitMs = 20000;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--limit-ms" && i + 1 < argc) limitMs = std::atol(argv[++i]);
        else path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: corpus_play [--limit-ms N] FILE\n");
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    qxresil::installContainerRepairs();

    qxtest::DemuxDriver driver;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::atomic<bool> timedOut{false};
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return finished; })) {
            timedOut.store(true);
            driver.abort();
        }
    });
    const std::int64_t t0 = platform::clock::uptimeMicros();
    auto& d = driver.demuxer();
    const qxtest::OpenOutcome o = driver.open(path);
    bool opened = o.result >= 0;
    if (opened) {
        const AVFormatContext* ctx = d.formatContext();
        const int vi = d.videoIndex();
        const bool sized = vi >= 0 && ctx && static_cast<unsigned>(vi) < ctx->nb_streams &&
                           ctx->streams[vi]->codecpar->width > 0 && ctx->streams[vi]->codecpar->height > 0;
        if (!sized && d.analyzeStreams() < 0) opened = false;
        if (d.videoIndex() < 0 && d.audioIndex() < 0) opened = false;
    }

    Spans videoSpans, audioSpans;
    std::int64_t packets = 0, readErrors = 0;
    if (opened) {
        AVFormatContext* ctx = d.formatContext();
        const int vi = d.videoIndex(), ai = d.audioIndex();
        std::unique_ptr<QXFFmpegDecoder> video;
        std::int64_t frameUs = kDefaultFrameUs;
        AVRational vtb{1, 1000000}, atb{1, 1000000};
        if (vi >= 0) {
            AVStream* st = ctx->streams[vi];
            vtb = st->time_base;
            const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) frameUs = av_rescale(1000000, rate.den, rate.num);
            video = std::make_unique<QXFFmpegDecoder>();
            if (video->setupWithCodecParameters(st->codecpar, vtb.num, vtb.den) != 0) video.reset();
        }
        std::unique_ptr<QXAudioDecoder> audio;
        if (ai >= 0) {
            atb = ctx->streams[ai]->time_base;
            audio = std::make_unique<QXAudioDecoder>();
            if (audio->setupWithCodecParameters(ctx->streams[ai]->codecpar) != 0) audio.reset();
        }
        std::vector<float> pcm;
        std::int64_t audioNextUs = 0;
        auto notePicture = [&](const QXDecodedVideoOutput& out) {
            if (out.pixelBuffer && out.ptsUs != AV_NOPTS_VALUE) videoSpans.emplace_back(out.ptsUs, out.ptsUs + frameUs);
        };
        auto noteAudio = [&](std::int64_t startUs) {
            const int channels = std::max(1, audio->outputChannels());
            const auto frames = static_cast<std::int64_t>(pcm.size() / static_cast<std::size_t>(channels));
            if (frames <= 0) return;
            const std::int64_t start = startUs != AV_NOPTS_VALUE ? startUs : audioNextUs;
            const std::int64_t end = start + frames * 1000000 / 48000;
            audioSpans.emplace_back(start, end);
            audioNextUs = end;
            pcm.clear();
        };
        AVPacket* pkt = av_packet_alloc();
        int errorsInRow = 0;
        while (!timedOut.load()) {
            const int r = d.readPacket(pkt);
            if (r == 0) break;
            if (r < 0) {
                if (r == AVERROR_EXIT || ++errorsInRow > kMaxErrorsInRow) break;
                ++readErrors;
                continue;
            }
            errorsInRow = 0;
            ++packets;
            if (pkt->stream_index == vi && video) {
                notePicture(video->decodePacketOutput(pkt));
            } else if (pkt->stream_index == ai && audio) {
                const std::int64_t startUs = toUs(pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, atb);
                pcm.clear();
                const int decoded = audio->decodePacket(pkt, pcm);
                if (decoded > 0)
                    noteAudio(startUs);
                else if (decoded < 0 && pkt->size > 0 && pkt->pos >= 0)
                    d.notePendingFlacLacingPos(pkt->pos);  // as the player core's audio thread reports it
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (video) {
            for (int i = 0; i < 1000 && !timedOut.load(); ++i) {
                const QXDecodedVideoOutput out = video->decodePacketOutput(nullptr);
                if (!out.pixelBuffer && out.ptsUs == AV_NOPTS_VALUE) break;
                notePicture(out);
            }
            video->shutdown();
        }
        if (audio) {
            pcm.clear();
            if (audio->decodePacket(nullptr, pcm) > 0) noteAudio(AV_NOPTS_VALUE);
            audio->shutdown();
        }
    }
    {
        std::lock_guard lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    driver.close();
    const double v = unionSeconds(std::move(videoSpans)), a = unionSeconds(std::move(audioSpans));
    std::printf("opened=%d open=%d format=%s video=%.3f audio=%.3f played=%.3f packets=%lld readErrors=%lld timedOut=%d elapsedMs=%lld\n",
                opened ? 1 : 0, o.result, o.formatName.empty() ? "-" : o.formatName.c_str(), v, a, std::max(v, a),
                static_cast<long long>(packets), static_cast<long long>(readErrors), timedOut.load() ? 1 : 0,
                static_cast<long long>((platform::clock::uptimeMicros() - t0) / 1000));
    return 0;
}
