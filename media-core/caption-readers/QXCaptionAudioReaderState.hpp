// The inner state of QXCaptionAudioReader: the decoder, the converter and the
// window read over the shared reader core (input, gate, errors, open rule).
#pragma once

#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "caption-readers/QXCaptionAudioResampler.hpp"
#include "caption-readers/QXCaptionReaderCore.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qx {
class QXCaptionAudioWindow;
}

struct QXCaptionAudioReader::State final : qx::QXCaptionReaderCore {
    // Stream analysis at open: enough to know the audio streams, never more.
    static constexpr std::int64_t kProbeBytes = 4 * 1024 * 1024;
    static constexpr std::int64_t kAnalyzeMicros = 2'000'000;
    // Seconds decoded before a window so the decoder and converter are warm at
    // its first sample.
    static constexpr double kPrerollSeconds = 1.0;
    // How far past a window's end a packet or frame must lie to end the read
    // (packets of interleaved files arrive slightly out of order).
    static constexpr double kEndSlackSeconds = 0.5;
    // Unreadable packets in a row before the window fails.
    static constexpr int kMaxInvalidReads = 255;
    // Undecodable frames in a row before the window fails.
    static constexpr int kMaxInvalidFrames = 32;
    // Untimed frames after a loss of unknown length before the window fails.
    static constexpr int kMaxUntimedFrames = 255;

    State(std::string path, std::int32_t wantStream)
        : QXCaptionReaderCore(std::move(path), wantStream, QXCaptionAudioReaderErrorDomain) {}
    ~State() override { teardown(); }

    std::optional<std::vector<std::int16_t>> readWindowLocked(double start, double duration) REQUIRES(mtx);

    std::atomic<bool> remote{false};
    std::atomic<std::int64_t> fileSize{0};

    AVCodecContext* dec GUARDED_BY(mtx) = nullptr;
    AVFrame* frame GUARDED_BY(mtx) = nullptr;
    AVPacket* pkt GUARDED_BY(mtx) = nullptr;
    qx::QXCaptionAudioResampler resampler GUARDED_BY(mtx);

protected:
    int openLocked() REQUIRES(mtx) override;
    void teardown() REQUIRES(mtx) override;

private:
    struct WindowRead;
    int receiveLocked(WindowRead& read) REQUIRES(mtx);
    int takeFrameLocked(WindowRead& read) REQUIRES(mtx);
    double secondsOf(std::int64_t ts) const REQUIRES(mtx);
};
