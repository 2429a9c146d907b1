/*
 * Describes a video stream by codec, picture size and a map of extensions. The two parameter-set
 * creators share one template, which parses the first sequence set for the size, builds the
 * configuration record from all the sets and stores it as a named atom. All creation ends in
 * createVideo, which checks the size and copies the extensions. Comparison looks at the contents
 * of byte values, so descriptions built separately from the same data are equal.
 */
#include "platform/FormatDescription.hpp"

#include "platform/NalUnitHeader.hpp"

#include <new>

namespace platform {
namespace {

// Null equals only null; an empty but present byte array differs from it.
bool bytesEqual(const AttachmentBytes& a, const AttachmentBytes& b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

// The variant's own == would compare the byte pointers, not the bytes, so the two kinds that hold
// them are handled separately. Checking the index first means std::get on b cannot throw.
bool valuesEqual(const FormatExtensionValue& a, const FormatExtensionValue& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<AttachmentBytes>(&a)) return bytesEqual(*x, std::get<AttachmentBytes>(b));
    if (auto* x = std::get_if<ExtensionAtoms>(&a)) {
        const auto& y = std::get<ExtensionAtoms>(b);
        if (x->size() != y.size()) return false;
        for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
            if (i->first != j->first || !bytesEqual(i->second, j->second)) return false;
        return true;
    }
    return a == b;
}

// Works on a copy of the caller's extensions. Other atoms already there are kept, one of the same
// name is replaced, and an atoms entry of the wrong type gives way to a new map.
OSStatus withAtom(CMVideoCodecType type, const char* atomName, std::vector<std::uint8_t> atom, int w, int h,
                  const FormatExtensions* extensions, FormatDescriptionRef* out) {
    FormatExtensions ext = extensions ? *extensions : FormatExtensions{};
    ExtensionAtoms atoms;
    if (auto it = ext.find(kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms); it != ext.end())
        if (auto* a = std::get_if<ExtensionAtoms>(&it->second)) atoms = *a;
    atoms[atomName] = makeAttachmentBytes(std::move(atom));
    ext[kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms] = std::move(atoms);
    return FormatDescription::createVideo(type, w, h, &ext, out);
}

// A description from an H.264 or HEVC stream's parameter sets: the picture
// size from the first sequence parameter set, the configuration record built
// from all of them.
template <class IsSps>
OSStatus fromParameterSets(const std::vector<ParameterSet>& sets, int nalUnitHeaderLength,
                           const FormatExtensions* extensions, FormatDescriptionRef* out, CMVideoCodecType type,
                           const char* atomName, IsSps isSps,
                           std::optional<SequenceHeaderInfo> (*parseSps)(ParameterSet),
                           std::optional<std::vector<std::uint8_t>> (*buildRecord)(const std::vector<ParameterSet>&,
                                                                                  int)) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    out->reset();
    std::optional<SequenceHeaderInfo> info;
    // Only the first sequence set counts. If it does not parse, info stays empty and the call
    // fails, even when a later one would parse.
    for (const auto& s : sets)
        if (isSps(s)) {
            info = parseSps(s);
            break;
        }
    // This also validates the sets: one of a foreign type, or a missing picture set, gives no
    // record and so the same error as a bad sequence set.
    auto record = buildRecord(sets, nalUnitHeaderLength);
    if (!info || !record) return kCMFormatDescriptionError_InvalidParameter;
    return withAtom(type, atomName, std::move(*record), info->width, info->height, extensions, out);
}

}  // namespace

// The output is cleared before the checks, so after a failure it is null and not an earlier
// description. Both dimensions must lie between 1 and kMaxPictureDimension, and codec type 0 is
// refused. Null extensions mean none.
OSStatus FormatDescription::createVideo(CMVideoCodecType codecType, std::int32_t width, std::int32_t height,
                                        const FormatExtensions* extensions, FormatDescriptionRef* out) {
    if (!out) return kCMFormatDescriptionError_InvalidParameter;
    out->reset();
    if (codecType == 0 || width < 1 || height < 1 || width > kMaxPictureDimension || height > kMaxPictureDimension)
        return kCMFormatDescriptionError_InvalidParameter;
    std::shared_ptr<FormatDescription> d(new (std::nothrow) FormatDescription());
    if (!d) return kCMFormatDescriptionError_AllocationFailed;
    d->codecType_ = codecType;
    d->dims_ = {width, height};
    if (extensions) d->extensions_ = *extensions;
    *out = std::move(d);
    return noErr;
}

// The predicate checks for an empty set before reading its first byte, because it runs before
// buildAvcC has validated anything.
OSStatus FormatDescription::createVideoFromH264ParameterSets(const std::vector<ParameterSet>& sets,
                                                             int nalUnitHeaderLength,
                                                             const FormatExtensions* extensions,
                                                             FormatDescriptionRef* out) {
    return fromParameterSets(
        sets, nalUnitHeaderLength, extensions, out, kCMVideoCodecType_H264, "avcC",
        [](const ParameterSet& s) { return !s.empty() && (s[0] & 0x1F) == 7; }, &parseH264SequenceParameterSet,
        &buildAvcC);
}

// Type 33 is the HEVC sequence set. Its NAL header takes two bytes, so shorter units are passed
// over here and then rejected by buildHvcC.
OSStatus FormatDescription::createVideoFromHEVCParameterSets(const std::vector<ParameterSet>& sets,
                                                             int nalUnitHeaderLength,
                                                             const FormatExtensions* extensions,
                                                             FormatDescriptionRef* out) {
    return fromParameterSets(
        sets, nalUnitHeaderLength, extensions, out, kCMVideoCodecType_HEVC, "hvcC",
        [](const ParameterSet& s) { return s.size() >= 2 && platform::hevcNalType(s[0]) == 33; },
        &parseHevcSequenceParameterSet, &buildHvcC);
}

// Returns a copy of the value, or nullopt when the key is missing.
std::optional<FormatExtensionValue> FormatDescription::extension(const std::string& key) const {
    auto it = extensions_.find(key);
    if (it == extensions_.end()) return std::nullopt;
    return it->second;
}

// Null covers three cases: no atoms extension, an extension of another type, or no atom of that
// name.
AttachmentBytes FormatDescription::atom(const std::string& name) const {
    auto it = extensions_.find(kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms);
    if (it == extensions_.end()) return nullptr;
    auto* atoms = std::get_if<ExtensionAtoms>(&it->second);
    if (!atoms) return nullptr;
    auto a = atoms->find(name);
    return a == atoms->end() ? nullptr : a->second;
}

// The size check comes before the walk because the loop tests only i against its end; equal sizes
// keep j in range. Both maps are walked in step, so the first differing key or value settles it.
bool FormatDescription::equals(const FormatDescription& other) const {
    if (codecType_ != other.codecType_ || dims_.width != other.dims_.width || dims_.height != other.dims_.height ||
        extensions_.size() != other.extensions_.size())
        return false;
    for (auto i = extensions_.begin(), j = other.extensions_.begin(); i != extensions_.end(); ++i, ++j)
        if (i->first != j->first || !valuesEqual(i->second, j->second)) return false;
    return true;
}

}  // namespace platform
