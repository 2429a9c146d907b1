// The inner state of QXCaptionAudioReader: the open input, the decoder and the
// converter, and the window read. Every member below `mtx` belongs to the
// thread holding `mtx` (the caller's background queue); the atomics and the
// last error may be read from any thread.
#pragma once

#include "BrimloPlayerZovudArod/QXCaptionAudioReader.hpp"
#include "decode/QXCaptionAudioResampler.hpp"
#include "decode/QXCaptionError.hpp"
#include "decode/QXCaptionFileInput.hpp"
#include "decode/QXCaptionPauseGate.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qx {
class QXCaptionAudioWindow;
}

struct QXCaptionAudioReader::State {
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
    // The latest window end: its microseconds still fit a 64-bit count.
    static constexpr double kMaxWindowEndSeconds = 9223372036854.0;

    State(std::string path, std::int32_t wantStream)
        : path(std::move(path)), wantStream(wantStream), input(gate) {}
    ~State() { teardown(); }

    bool ensureOpenLocked();
    int openLocked();
    void teardown();
    // Records the code as the last error (nothing once aborted).
    void recordError(int code);
    std::optional<std::vector<std::int16_t>> readWindowLocked(double start, double duration);

    const std::string path;
    const std::int32_t wantStream;
    qx::QXCaptionPauseGate gate;
    qx::QXCaptionLastError lastError{QXCaptionAudioReaderErrorDomain};
    std::atomic<std::uint32_t> logId{0};
    std::atomic<std::int64_t> timelineOriginUs{AV_NOPTS_VALUE};
    std::atomic<bool> remote{false};
    std::atomic<std::int64_t> fileSize{0};

    std::mutex mtx;  // serialises open and read calls
    qx::QXCaptionFileInput input;
    AVCodecContext* dec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    int stream = -1;
    AVRational tb{1, 1};
    std::int64_t originUs = 0;
    bool openFailed = false;
    std::optional<platform::Error> openError;
    qx::QXCaptionAudioResampler resampler;

private:
    struct WindowRead;
    int receiveLocked(WindowRead& read);
    int takeFrameLocked(WindowRead& read);
    double secondsOf(std::int64_t ts) const;
};
