// QXAudioDecoder: the packets of one audio stream become interleaved 32-bit
// float PCM at 48000 Hz in exactly the channel layout the audio output plays
// (its channel mask: 3 stereo, 63 5.1 FL FR FC LFE BL BR, 1599 7.1 FL FR FC
// LFE BL BR SL SR, in FFmpeg's native order), so that nothing downstream
// converts again. One libavcodec decoder and one libswresample converter,
// rebuilt when the stream changes format, rate or layout in the middle. It
// counts per call how many frames carried decode-error flags and can compute
// the MD5 of the decoded integer samples that FLAC stores in STREAMINFO.
//
// Thread: not thread-safe. One thread at a time (the player core's
// preparation for setup, then its audio thread). The player core owns it.
#pragma once

#include "decode/AudioNativeMd5.hpp"

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class QXAudioDecoder {
public:
    // Setup results: 0 or the step that failed.
    enum SetupResult : int {
        kSetupOk = 0,
        kSetupNoDecoder = -1,
        kSetupContextAlloc = -2,
        kSetupParameters = -3,
        kSetupOpen = -4,
        kSetupFrameAlloc = -5,
        kSetupConverter = -6,
        kSetupConverterLayout = -7,
        kSetupBuffer = -8,
    };
    // Output frames per conversion call: the one buffer allocated at setup.
    static constexpr int kConvertBufferFrames = 8192;
    static constexpr int kOutputRate = 48000;

    QXAudioDecoder();
    ~QXAudioDecoder();
    QXAudioDecoder(const QXAudioDecoder&) = delete;
    QXAudioDecoder& operator=(const QXAudioDecoder&) = delete;

    int setupWithCodecParameters(const AVCodecParameters* par) { return setupWithCodecParameters(par, 0); }
    // mask 0 or one FFmpeg refuses: stereo. Callable again at any time (it
    // begins with shutdown()).
    int setupWithCodecParameters(const AVCodecParameters* par, std::uint64_t outputChannelMask);

    // Decodes one packet (null: end of stream, drains decoder and converter)
    // and appends interleaved float PCM to out. 1 when PCM was appended, 0 when
    // none, or the negative error of avcodec_send_packet when the packet was
    // refused (nothing appended for it). Without a decoder: 0.
    int decodePacket(const AVPacket* pkt, std::vector<float>& out);

    // Seek: decoder and converter forget what they hold; the digest stops.
    void flush();
    void shutdown();

    int outputChannels() const { return outChannels_; }
    int lastErrorFlaggedFrames() const { return lastErrorFlaggedFrames_; }
    int lastCleanFrames() const { return lastCleanFrames_; }
    int codecIdValue() const;
    int inputSampleRate() const;
    double setupSampleRate() const { return inSampleRate_; }

    void setNativeMd5Enabled(bool on) { nativeMd5Enabled_ = on; }
    bool nativeMd5Enabled() const { return nativeMd5Enabled_; }
    bool nativeMd5Active() const { return md5_.valid(); }
    bool nativeMd5Digest(std::uint8_t out[16], std::uint64_t* samples) const { return md5_.digest(out, samples); }
    void stopNativeMd5() { md5_.stop(); }

    std::uint32_t qxLogId() const { return qxLogId_; }
    void setQxLogId(std::uint32_t id) { qxLogId_ = id; }

    // Whether the last setup asked the decoder to downmix itself.
    bool decoderDownmixes() const { return decoderDownmix_; }

private:
    bool receiveInto(std::vector<float>& out);
    SwrContext* makeSwr(int sampleFormat, int sampleRate, const AVChannelLayout* layout);
    // Converts input (null: the converter's remainder at the end of its input)
    // and appends every produced frame; true when anything was appended.
    bool convertAppend(const std::uint8_t* const* in, int inFrames, std::vector<float>& out);
    bool drainConverter(std::vector<float>& out);
    void freeSwr();

    int dbgRecvErrLogs_ = 0;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* swr_ = nullptr;
    double inSampleRate_ = 0;
    std::vector<float> convertBuf_;
    int convertBufCapacity_ = 0;
    int swrInFmt_ = -1;
    int swrInRate_ = 0;
    AVChannelLayout swrInLayout_{};
    AVChannelLayout outLayout_{};
    int outChannels_ = 0;
    qx::AudioNativeMd5 md5_;
    int lastErrorFlaggedFrames_ = 0;
    int lastCleanFrames_ = 0;
    bool nativeMd5Enabled_ = false;
    bool decoderDownmix_ = false;
    std::uint32_t qxLogId_ = 0;
};
