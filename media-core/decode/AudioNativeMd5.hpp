// The MD5 of a stream's decoded integer samples, packed the way FLAC's
// STREAMINFO signature is computed: interleaved, each sample in
// (bits + 7) / 8 bytes, least significant byte first. The player core compares
// the digest with the signature once the stream has been decoded to its end.
//
// Thread: one at a time (the owner's decoder thread).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;
struct AVMD5;

namespace qx {

class AudioNativeMd5 {
public:
    AudioNativeMd5();
    ~AudioNativeMd5();
    AudioNativeMd5(const AudioNativeMd5&) = delete;
    AudioNativeMd5& operator=(const AudioNativeMd5&) = delete;

    // Starts a new digest (valid, nothing fed).
    void start();
    // Not valid any more until the next start(); the scratch is released.
    void stop();
    bool valid() const { return valid_; }
    std::uint64_t samples() const { return samples_; }

    // Packs one decoded frame into the digest. bitsPerRawSample is the codec
    // context's value (0 or less: 16 for the 16-bit formats). A frame that
    // cannot be packed (no channels or samples, bits outside 4 ... 32, a format
    // other than signed 16/32-bit packed or planar, more than 16 bits in a
    // 16-bit format) stops the digest.
    void feed(const AVFrame* frame, int bitsPerRawSample);

    // The digest of everything fed so far; the running digest continues.
    // False when not valid or out is null.
    bool digest(std::uint8_t out[16], std::uint64_t* samples) const;

private:
    struct Md5Deleter {
        void operator()(AVMD5* p) const;
    };
    std::unique_ptr<AVMD5, Md5Deleter> ctx_;
    bool valid_ = false;
    std::uint64_t samples_ = 0;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace qx
