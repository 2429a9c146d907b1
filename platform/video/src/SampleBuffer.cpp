/*
 * Builds and queries a sample buffer, which ties media data to its format, timing and sample
 * sizes. create checks the counts and sizes before it allocates, so the accessors can rely on them
 * without checking again. Timing and sizes may each be empty, hold one entry for all samples, or
 * hold one per sample.
 */
#include "platform/SampleBuffer.hpp"

#include <new>

namespace platform {

OSStatus SampleBuffer::create(BlockBufferRef dataBuffer, bool dataReady, FormatDescriptionRef formatDescription,
                              std::size_t numSamples, std::vector<SampleTimingInfo> timing,
                              std::vector<std::size_t> sizes, SampleBufferRef* out) {
    if (!out) return kCMSampleBufferError_RequiredParameterMissing;
    // Cleared up front, so a failure leaves the caller with an empty reference rather than an
    // older buffer.
    out->reset();
    if (dataReady && !dataBuffer) return kCMSampleBufferError_RequiredParameterMissing;
    if (numSamples < 1 || numSamples > kMaxSamplesPerBuffer) return kCMSampleBufferError_InvalidEntryCount;
    if (timing.size() > 1 && timing.size() != numSamples) return kCMSampleBufferError_InvalidEntryCount;
    if (sizes.size() > 1 && sizes.size() != numSamples) return kCMSampleBufferError_InvalidEntryCount;
    std::size_t total = 0;
    for (std::size_t s : sizes) {
        if (s > kMaxBlockBufferLength) return kCMSampleBufferError_InvalidEntryCount;
        // A lone size applies to every sample: 3 samples with the single size 100 need 300 bytes.
        total += sizes.size() == 1 ? s * numSamples : s;
    }
    // Without a data buffer there is nothing to compare against yet, so the sizes are accepted as
    // given.
    if (dataBuffer && total > dataBuffer->dataLength()) return kCMSampleBufferError_InvalidEntryCount;
    std::shared_ptr<SampleBuffer> b(new (std::nothrow) SampleBuffer());
    if (!b) return kCMSampleBufferError_AllocationFailed;
    b->data_ = std::move(dataBuffer);
    b->ready_ = dataReady;
    b->format_ = std::move(formatDescription);
    b->numSamples_ = numSamples;
    b->timing_ = std::move(timing);
    b->sizes_ = std::move(sizes);
    *out = std::move(b);
    return noErr;
}

MediaTime SampleBuffer::presentationTimeStamp() const {
    return timing_.empty() ? MediaTime::invalid() : timing_[0].presentationTimeStamp;
}
MediaTime SampleBuffer::decodeTimeStamp() const {
    return timing_.empty() ? MediaTime::invalid() : timing_[0].decodeTimeStamp;
}
MediaTime SampleBuffer::duration() const { return timing_.empty() ? MediaTime::invalid() : timing_[0].duration; }

// Follows the same size rules as create. With no sizes given, the whole data block counts, or 0
// without one.
std::size_t SampleBuffer::totalSampleSize() const {
    if (sizes_.empty()) return data_ ? data_->dataLength() : 0;
    if (sizes_.size() == 1) return sizes_[0] * numSamples_;
    std::size_t t = 0;
    for (auto s : sizes_) t += s;
    return t;
}

}  // namespace platform
