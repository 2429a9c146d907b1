// String-keyed attachments of pixel buffers (and the keys and colour tags the
// media code puts there). Each attachment has a propagation mode: only
// ShouldPropagate attachments travel with propagateAttachments() to a buffer
// made from another one (a converted copy, a scaled thumbnail).
//
// Thread-safety: an Attachments map guards itself with its own mutex, so the
// decoder may tag a buffer while a renderer reads its tags.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

class PixelBuffer;

enum class AttachmentMode { ShouldNotPropagate = 0, ShouldPropagate = 1 };

// Immutable shared bytes (a data object): copies share one vector.
using AttachmentBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
inline AttachmentBytes makeAttachmentBytes(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// bool, integer, double, string (colour tags are strings), bytes, or another
// pixel buffer (an enhancement-layer picture riding on its base picture).
using AttachmentValue =
    std::variant<bool, std::int64_t, double, std::string, AttachmentBytes, std::shared_ptr<PixelBuffer>>;

struct Attachment {
    AttachmentValue value;
    AttachmentMode mode = AttachmentMode::ShouldNotPropagate;
};

class Attachments {
public:
    void set(const std::string& key, AttachmentValue value, AttachmentMode mode);
    // The value under key (and its mode through modeOut), or nothing.
    std::optional<AttachmentValue> get(const std::string& key, AttachmentMode* modeOut = nullptr) const;
    void remove(const std::string& key);
    void removeAll();
    // Every attachment of the given mode.
    std::map<std::string, AttachmentValue> copy(AttachmentMode mode) const;
    // Every attachment with its mode.
    std::map<std::string, Attachment> all() const;
    // Sets every ShouldPropagate attachment of this map on dest (replacing
    // values under the same keys, keeping dest's other keys).
    void propagateTo(Attachments& dest) const;
    // Sets every attachment of this map, whatever its mode, on dest with the
    // modes it has here.
    void copyAllTo(Attachments& dest) const;
    bool empty() const;

private:
    mutable Mutex mu_;
    std::map<std::string, Attachment> map_ GUARDED_BY(mu_);
};

// Typed readers: nothing when absent or of another type.
std::optional<std::string> attachmentString(const Attachments& a, const std::string& key);
std::optional<std::int64_t> attachmentInteger(const Attachments& a, const std::string& key);
std::optional<double> attachmentNumber(const Attachments& a, const std::string& key);  // integers too
std::optional<bool> attachmentBool(const Attachments& a, const std::string& key);
AttachmentBytes attachmentBytes(const Attachments& a, const std::string& key);  // null when absent

// Image-buffer keys.
inline constexpr const char* kCVImageBufferColorPrimariesKey = "CVImageBufferColorPrimaries";
inline constexpr const char* kCVImageBufferTransferFunctionKey = "CVImageBufferTransferFunction";
inline constexpr const char* kCVImageBufferYCbCrMatrixKey = "CVImageBufferYCbCrMatrix";
inline constexpr const char* kCVImageBufferGammaLevelKey = "CVImageBufferGammaLevel";
inline constexpr const char* kCVImageBufferFieldCountKey = "CVFieldCount";
inline constexpr const char* kCVImageBufferFieldDetailKey = "CVFieldDetail";
inline constexpr const char* kCVImageBufferChromaLocationTopFieldKey = "CVImageBufferChromaLocationTopField";
inline constexpr const char* kCVImageBufferChromaLocationBottomFieldKey = "CVImageBufferChromaLocationBottomField";
inline constexpr const char* kCVImageBufferCGColorSpaceKey = "CVImageBufferCGColorSpace";
inline constexpr const char* kCVImageBufferCleanApertureKey = "CVCleanAperture";
inline constexpr const char* kCVImageBufferPreferredCleanApertureKey = "CVImageBufferPreferredCleanAperture";
inline constexpr const char* kCVImageBufferPixelAspectRatioKey = "CVPixelAspectRatio";
inline constexpr const char* kCVImageBufferDisplayDimensionsKey = "CVImageBufferDisplayDimensions";
inline constexpr const char* kCVImageBufferICCProfileKey = "CVImageBufferICCProfile";
inline constexpr const char* kCVImageBufferChromaSubsamplingKey = "CVImageBufferChromaSubsampling";
inline constexpr const char* kCVImageBufferMasteringDisplayColorVolumeKey = "CVImageBufferMasteringDisplayColorVolume";
inline constexpr const char* kCVImageBufferContentLightLevelInfoKey = "CVImageBufferContentLightLevelInfo";
inline constexpr const char* kCVImageBufferAmbientViewingEnvironmentKey = "CVImageBufferAmbientViewingEnvironment";

// Colour primaries.
inline constexpr const char* kCVImageBufferColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferColorPrimaries_EBU_3213 = "EBU_3213";
inline constexpr const char* kCVImageBufferColorPrimaries_SMPTE_C = "SMPTE_C";
inline constexpr const char* kCVImageBufferColorPrimaries_ITU_R_2020 = "ITU_R_2020";
inline constexpr const char* kCVImageBufferColorPrimaries_DCI_P3 = "DCI_P3";
inline constexpr const char* kCVImageBufferColorPrimaries_P3_D65 = "P3_D65";
// Transfer functions.
inline constexpr const char* kCVImageBufferTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferTransferFunction_SMPTE_240M_1995 = "SMPTE_240M_1995";
inline constexpr const char* kCVImageBufferTransferFunction_UseGamma = "UseGamma";
inline constexpr const char* kCVImageBufferTransferFunction_Linear = "Linear";
inline constexpr const char* kCVImageBufferTransferFunction_sRGB = "IEC_sRGB";
inline constexpr const char* kCVImageBufferTransferFunction_ITU_R_2020 = "ITU_R_2020";
inline constexpr const char* kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ = "SMPTE_ST_2084_PQ";
inline constexpr const char* kCVImageBufferTransferFunction_SMPTE_ST_428_1 = "SMPTE_ST_428_1";
inline constexpr const char* kCVImageBufferTransferFunction_ITU_R_2100_HLG = "ITU_R_2100_HLG";
// YCbCr matrices.
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kCVImageBufferYCbCrMatrix_SMPTE_240M_1995 = "SMPTE_240M_1995";
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_2020 = "ITU_R_2020";
// Chroma locations.
inline constexpr const char* kCVImageBufferChromaLocation_Left = "Left";
inline constexpr const char* kCVImageBufferChromaLocation_Center = "Center";
inline constexpr const char* kCVImageBufferChromaLocation_TopLeft = "TopLeft";
inline constexpr const char* kCVImageBufferChromaLocation_Top = "Top";
inline constexpr const char* kCVImageBufferChromaLocation_BottomLeft = "BottomLeft";
inline constexpr const char* kCVImageBufferChromaLocation_Bottom = "Bottom";

// The colour tags for FFmpeg's colour values (AVColorPrimaries,
// AVColorTransferCharacteristic, AVColorSpace numbers); null for values
// without a tag.
const char* colorPrimariesTagForFFmpeg(int primaries);
const char* transferFunctionTagForFFmpeg(int transfer);
const char* yCbCrMatrixTagForFFmpeg(int matrix);
const char* chromaLocationTagForFFmpeg(int location);

}  // namespace platform
