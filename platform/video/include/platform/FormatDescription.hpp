// Video format descriptions: the codec type, the picture size and an
// extensions dictionary (the sample-description extension atoms such as
// 'avcC', 'hvcC', 'av1C', 'esds', 'vpcC', the colour tags, full range).
// A description is immutable once made; share it with std::shared_ptr.
#pragma once

#include "platform/Attachments.hpp"
#include "platform/MediaStatus.hpp"
#include "platform/ParameterSets.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

using CMVideoCodecType = OSType;
constexpr CMVideoCodecType kCMVideoCodecType_H264 = fourCC("avc1");
constexpr CMVideoCodecType kCMVideoCodecType_HEVC = fourCC("hvc1");
constexpr CMVideoCodecType kCMVideoCodecType_AV1 = fourCC("av01");
constexpr CMVideoCodecType kCMVideoCodecType_VP9 = fourCC("vp09");
constexpr CMVideoCodecType kCMVideoCodecType_VP8 = fourCC("vp08");
constexpr CMVideoCodecType kCMVideoCodecType_MPEG2Video = fourCC("mp2v");
constexpr CMVideoCodecType kCMVideoCodecType_MPEG4Video = fourCC("mp4v");
constexpr CMVideoCodecType kCMVideoCodecType_VC1 = fourCC("vc1 ");
constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422 = fourCC("apcn");
constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422HQ = fourCC("apch");
constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422LT = fourCC("apcs");
constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes422Proxy = fourCC("apco");
constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes4444 = fourCC("ap4h");
constexpr CMVideoCodecType kCMVideoCodecType_AppleProRes4444XQ = fourCC("ap4x");

struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Atom name ("avcC") -> atom body.
using ExtensionAtoms = std::map<std::string, AttachmentBytes>;
using FormatExtensionValue = std::variant<bool, std::int64_t, double, std::string, AttachmentBytes, ExtensionAtoms>;
using FormatExtensions = std::map<std::string, FormatExtensionValue>;

inline constexpr const char* kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms =
    "SampleDescriptionExtensionAtoms";
inline constexpr const char* kCMFormatDescriptionExtension_FullRangeVideo = "FullRangeVideo";
// The colour keys of a description are the image-buffer keys
// (kCVImageBufferColorPrimariesKey and so on).

class FormatDescription;
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

class FormatDescription {
public:
    // Fails with kCMFormatDescriptionError_InvalidParameter when out is null,
    // the codec type is 0, or a dimension is below 1 or above the picture
    // limit.
    static OSStatus createVideo(CMVideoCodecType codecType, std::int32_t width, std::int32_t height,
                                const FormatExtensions* extensions, FormatDescriptionRef* out);
    // From H.264 parameter sets (SPS first, then PPS): the size comes from the
    // first SPS, the description carries an 'avcC' atom for nalUnitHeaderLength
    // (1, 2 or 4) plus the given extensions.
    static OSStatus createVideoFromH264ParameterSets(const std::vector<ParameterSet>& sets, int nalUnitHeaderLength,
                                                     const FormatExtensions* extensions, FormatDescriptionRef* out);
    // From HEVC VPS, SPS and PPS units: size from the first SPS, an 'hvcC' atom.
    static OSStatus createVideoFromHEVCParameterSets(const std::vector<ParameterSet>& sets, int nalUnitHeaderLength,
                                                     const FormatExtensions* extensions, FormatDescriptionRef* out);

    CMVideoCodecType codecType() const { return codecType_; }
    VideoDimensions dimensions() const { return dims_; }
    const FormatExtensions& extensions() const { return extensions_; }
    std::optional<FormatExtensionValue> extension(const std::string& key) const;
    // The body of one sample-description extension atom, or null.
    AttachmentBytes atom(const std::string& name) const;
    // Equal codec type, dimensions and extensions (atoms compared by bytes).
    bool equals(const FormatDescription& other) const;

private:
    FormatDescription() = default;
    CMVideoCodecType codecType_ = 0;
    VideoDimensions dims_;
    FormatExtensions extensions_;
};

}  // namespace platform
