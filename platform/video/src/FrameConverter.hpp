// Turns decoded AVFrames into pixel buffers of a requested format and size:
// wraps the frame without copying when it already has that layout, else
// converts (and scales) it with libswscale into buffers from a pool.
// Owned and used by one thread (the session's).
#pragma once

#include "platform/PixelBuffer.hpp"
#include "platform/PixelBufferPool.hpp"

#include <memory>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace platform {

class FrameConverter {
public:
    // formats: acceptable formats, most preferred first (empty = bi-planar by
    // bit depth); width/height: output size, 0 = the frame's.
    FrameConverter(std::vector<OSType> formats, int width, int height);
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The format a frame of this AVPixelFormat, depth and range becomes.
    OSType targetFormat(int avPixelFormat, bool fullRange) const;
    // A pixel buffer with the frame's picture and colour attachments.
    // deinterlace: an interlaced frame is copied (never wrapped: the decoder
    // may still read it as a reference) and its fields blended.
    CVReturn convert(const AVFrame* frame, PixelBufferRef* out, bool deinterlace = false);

private:
    std::vector<OSType> formats_;
    int width_ = 0;
    int height_ = 0;
    std::shared_ptr<PixelBufferPool> pool_;
    SwsContext* sws_ = nullptr;
};

// Sets the colour, chroma-location and field attachments of a decoded frame.
void attachFrameColorimetry(const AVFrame* frame, PixelBuffer& buffer);

}  // namespace platform
