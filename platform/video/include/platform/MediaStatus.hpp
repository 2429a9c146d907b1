// Status codes of the media stand-ins. Functions return a status (0 = success)
// and hand results out through pointer arguments, as the callers expect from
// the platform's media interfaces; nothing here throws. The values are the
// platform's documented ones where callers compare against them (for example
// the pool's allocation-threshold refusal).
#pragma once

#include <cstdint>

namespace platform {

using OSStatus = std::int32_t;
using CVReturn = std::int32_t;
using OSType = std::uint32_t;

constexpr OSStatus noErr = 0;

// Pixel buffers, pools and surfaces.
constexpr CVReturn kCVReturnSuccess = 0;
constexpr CVReturn kCVReturnError = -6660;
constexpr CVReturn kCVReturnInvalidArgument = -6661;
constexpr CVReturn kCVReturnAllocationFailed = -6662;
constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
constexpr CVReturn kCVReturnInvalidSize = -6681;
constexpr CVReturn kCVReturnInvalidPixelBufferAttributes = -6682;
constexpr CVReturn kCVReturnPixelBufferNotOpenGLCompatible = -6683;
constexpr CVReturn kCVReturnWouldExceedAllocationThreshold = -6689;
constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;
constexpr CVReturn kCVReturnInvalidPoolAttributes = -6691;

// Surfaces.
constexpr OSStatus kIOReturnSuccess = 0;
constexpr OSStatus kIOReturnBadArgument = -536870206;  // 0xE00002C2
constexpr OSStatus kIOReturnNotLocked = -536870196;    // 0xE00002CC (ours: unlock without lock)

// Block buffers.
constexpr OSStatus kCMBlockBufferStructureAllocationFailedErr = -12700;
constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
constexpr OSStatus kCMBlockBufferBadCustomBlockSourceErr = -12702;
constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
constexpr OSStatus kCMBlockBufferEmptyBBufErr = -12706;

// Format descriptions.
constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;

// Sample buffers.
constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
constexpr OSStatus kCMSampleBufferError_InvalidEntryCount = -12737;

// Decompression sessions.
constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
constexpr OSStatus kVTParameterErr = -12902;
constexpr OSStatus kVTInvalidSessionErr = -12903;
constexpr OSStatus kVTAllocationFailedErr = -12904;
constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
constexpr OSStatus kVTCouldNotFindVideoDecoderErr = -12906;
constexpr OSStatus kVTVideoDecoderBadDataErr = -12909;
constexpr OSStatus kVTVideoDecoderUnsupportedDataFormatErr = -12910;
constexpr OSStatus kVTVideoDecoderMalfunctionErr = -12911;
constexpr OSStatus kVTFormatDescriptionChangeNotSupportedErr = -12916;
constexpr OSStatus kVTVideoDecoderReferenceMissingErr = -17694;

// A four-character code as the platform writes it: 'a' in the high byte.
constexpr OSType fourCC(const char (&s)[5]) {
    return (static_cast<OSType>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<OSType>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<OSType>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<OSType>(static_cast<unsigned char>(s[3]));
}

}  // namespace platform
