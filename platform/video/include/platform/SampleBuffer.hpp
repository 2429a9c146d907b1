// Sample buffers: compressed samples (a block buffer) with their format
// description, timing and sizes, as a decoder takes them.
// Immutable once made; share with std::shared_ptr.
#pragma once

#include "platform/BlockBuffer.hpp"
#include "platform/FormatDescription.hpp"
#include "platform/MediaTime.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

struct SampleTimingInfo {
    MediaTime duration;
    MediaTime presentationTimeStamp;
    MediaTime decodeTimeStamp;
};

// Samples per buffer we accept (the decoders pass one).
inline constexpr std::size_t kMaxSamplesPerBuffer = 4096;

class SampleBuffer;
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

class SampleBuffer {
public:
    // numSamples >= 1; timing has 0, 1 (shared by all) or numSamples entries;
    // sizes has 0, 1 or numSamples entries whose total fits the block buffer.
    // A data-ready buffer needs a block buffer.
    static OSStatus create(BlockBufferRef dataBuffer, bool dataReady, FormatDescriptionRef formatDescription,
                           std::size_t numSamples, std::vector<SampleTimingInfo> timing,
                           std::vector<std::size_t> sizes, SampleBufferRef* out);

    const BlockBufferRef& dataBuffer() const { return data_; }
    const FormatDescriptionRef& formatDescription() const { return format_; }
    std::size_t numSamples() const { return numSamples_; }
    // Of sample 0 (invalid when no timing was given).
    MediaTime presentationTimeStamp() const;
    MediaTime decodeTimeStamp() const;
    MediaTime duration() const;
    const std::vector<SampleTimingInfo>& timing() const { return timing_; }
    std::size_t totalSampleSize() const;

private:
    SampleBuffer() = default;
    BlockBufferRef data_;
    bool ready_ = false;
    FormatDescriptionRef format_;
    std::size_t numSamples_ = 0;
    std::vector<SampleTimingInfo> timing_;
    std::vector<std::size_t> sizes_;
};

}  // namespace platform
