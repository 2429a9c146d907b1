// Attachment keys of the Dolby Vision per-frame channel between the decoder,
// which attaches them to a frame's pixel buffer, and the renderer, which reads
// them at draw time.
#pragma once

namespace qx {

inline constexpr const char* kDoviMetadataAttachmentKey = "dev.brimloplayer.dovi.metadata.v2";
inline constexpr const char* kDoviEnhancementAttachmentKey = "dev.brimloplayer.dovi.enhancement.v1";
inline constexpr const char* kDoviMissingEnhancementAttachmentKey = "dev.brimloplayer.dovi.missing-enhancement.v1";
inline constexpr const char* kDoviReconstructedAttachmentKey = "dev.brimloplayer.dovi.reconstructed.v1";
// Marks a picture whose metadata block came from the picture's own AV1
// metadata (only its presence counts).
inline constexpr const char* kDoviPictureMetadataAttachmentKey = "dev.brimloplayer.dovi.picture-metadata.v1";

}  // namespace qx
