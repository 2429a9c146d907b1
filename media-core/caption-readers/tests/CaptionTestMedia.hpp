// Helpers of the caption reader tests: the corpus's test tone on the 16 kHz
// mono grid, where a window's samples fit it best, and damage to the audio
// payloads of a copy (found with plain libavformat).
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include "brimlo/testing/Fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace captiontest {

constexpr int kRate = 16000;

// The corpus's audio: 440 Hz on the left, 660 Hz on the right; any mono mix
// of the two is proportional to their sum.
inline double tone(double t) { return std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 660 * t); }

// Normalised correlation of samples [from, to) of a window starting at
// `start` seconds with the tone shifted by `lag` samples (the window's sample
// i compared with the tone at start + (i - lag) / 16000).
inline double correlation(const std::vector<std::int16_t>& pcm, double start, int lag, std::size_t from,
                          std::size_t to) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < to && i < pcm.size(); ++i) {
        const double x = pcm[i];
        const double y = tone(start + (static_cast<double>(i) - lag) / kRate);
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The lag in [-range, range] at which the samples fit the tone best. The
// tone repeats every 1/220 s (72.7 samples): lags are told apart within half
// of that.
inline int bestLag(const std::vector<std::int16_t>& pcm, double start, std::size_t from, std::size_t to,
                   int range = 30) {
    int best = 0;
    double bestValue = -2;
    for (int lag = -range; lag <= range; ++lag) {
        const double c = correlation(pcm, start, lag, from, to);
        if (c > bestValue) {
            bestValue = c;
            best = lag;
        }
    }
    return best;
}

inline double rms(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < pcm.size(); ++i, ++n) sum += double(pcm[i]) * pcm[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// Zeroes, in a copy, the stored payload of every packet of the file's best
// audio stream whose time lies in [from, to) seconds; returns how many.
// Payloads are found by their bytes from the packet's position on, so only
// the audio is damaged, never the container's structure around it.
inline int zeroAudioPayloads(const std::string& path, double from, double to) {
    std::vector<std::uint8_t> bytes = brimlo::testing::readFile(path);
    int zeroed = 0;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        while (si >= 0 && av_read_frame(fmt, pkt) >= 0) {
            const double t = pkt->pts == AV_NOPTS_VALUE ? -1 : pkt->pts * av_q2d(fmt->streams[si]->time_base);
            if (pkt->stream_index == si && t >= from && t < to && pkt->pos >= 0 && pkt->size > 0) {
                const auto start = bytes.begin() + pkt->pos;
                const auto at = std::search(start, bytes.end(), pkt->data, pkt->data + pkt->size);
                if (at != bytes.end()) {
                    std::fill(at, at + pkt->size, 0);
                    ++zeroed;
                }
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    brimlo::testing::writeFile(path, bytes);
    return zeroed;
}

// Index of the first stream of a type and codec in the file, or -1.
inline int streamIndex(const std::string& path, AVMediaType type, AVCodecID codec) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
    int found = -1;
    for (unsigned i = 0; i < fmt->nb_streams && found < 0; ++i)
        if (fmt->streams[i]->codecpar->codec_type == type &&
            (codec == AV_CODEC_ID_NONE || fmt->streams[i]->codecpar->codec_id == codec))
            found = static_cast<int>(i);
    avformat_close_input(&fmt);
    return found;
}

}  // namespace captiontest
