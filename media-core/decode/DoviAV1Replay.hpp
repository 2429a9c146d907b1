// The packets of a Dolby Vision profile 10 stream since its last key frame,
// kept while its base layer is decoded on the hardware path, so that the
// base layer can move to the software decoder's direct dav1d path without
// losing pictures: the new decoder decodes them again, and the pictures it
// makes after the last one already handed out take the place of the old
// decoder's queue (QXDoviDecoderAV1Move.cpp).
//
// The list starts at a key frame or is empty; it holds at most kMaxPackets
// packets and kMaxBytes of packet data (buffers and side data): a longer
// key-frame interval empties it, and it waits for a key frame that fits.
//
// Threads: owned by one QXDoviDecoder, used on its decoding thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

struct AVCodecParameters;
struct AVPacket;

namespace qx {

class DoviAV1Replay {
public:
    // Packets kept: one more empties the list. A move decodes the whole list
    // in one call, so this bounds that call.
    static constexpr std::size_t kMaxPackets = 256;
    // Data kept, and the largest new extradata taken over.
    static constexpr std::uint64_t kMaxBytes = 16u << 20;

    // Null when the stream's parameters cannot be copied: the wrapper then
    // has no replay and never moves.
    static std::unique_ptr<DoviAV1Replay> create(const AVCodecParameters* parameters);
    ~DoviAV1Replay();
    DoviAV1Replay(const DoviAV1Replay&) = delete;
    DoviAV1Replay& operator=(const DoviAV1Replay&) = delete;

    // Takes a packet of at least one byte in decode order: new extradata
    // replaces the parameters' (and empties the list), a key packet starts
    // the list anew, a packet without a key frame before it is not kept.
    void keep(const AVPacket* packet);
    void empty();

    // The stream's parameters with its latest extradata; usable only while
    // parametersValid().
    const AVCodecParameters* parameters() const { return parameters_; }
    bool parametersValid() const { return parametersValid_; }
    const std::vector<AVPacket*>& packets() const { return packets_; }
    std::uint64_t bytes() const { return bytes_; }
    bool hasKey() const { return hasKey_; }

    // A move was asked for and has not happened yet.
    bool activationPending = false;
    // The latest presentation time (us) handed out, AV_NOPTS_VALUE for none.
    std::int64_t latestPts = AV_NOPTS_VALUE;

private:
    explicit DoviAV1Replay(AVCodecParameters* parameters) : parameters_(parameters) {}
    void replaceExtradata(const std::uint8_t* data, std::size_t size);

    AVCodecParameters* parameters_ = nullptr;  // owned
    std::vector<AVPacket*> packets_;           // owned clones
    std::uint64_t bytes_ = 0;
    bool hasKey_ = false;
    bool parametersValid_ = false;
};

}  // namespace qx
