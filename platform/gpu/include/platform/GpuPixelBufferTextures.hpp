// Textures for the planes of a pixel buffer, through the texture cache: the
// stand-in for making a texture from an image buffer's plane. Plane formats
// follow the pixel format's description: a plane of 8-bit samples with one
// component becomes R8Unorm, two interleaved components RG8Unorm, 16-bit
// samples R16Unorm / RG16Unorm; packed BGRA becomes BGRA8Unorm and packed
// half-float RGBA becomes RGBA16Float.
#pragma once

#include "platform/GpuTextureCache.hpp"
#include "platform/PixelBuffer.hpp"

#include <memory>
#include <vector>

namespace platform::gpu {

// The plane layout a pixel buffer uploads as, or empty when its format has no
// texture form (unknown code, more than three planes, odd sample sizes).
std::vector<PlaneUpload> planeUploadsForPixelBuffer(const PixelBuffer& buffer);

// How a three-plane picture's chroma becomes textures: one per plane as
// stored, or the two chroma planes as one texture of two components (Cb, Cr;
// RG8Unorm or RG16Unorm) interleaved at upload, which a program samples once
// for both. Pictures of other layouts upload as they are either way.
enum class ChromaTextures { asStored, interleaved };

// One texture per plane, in plane order; empty with *error set when the format
// has no texture form or the upload fails. The device thread reads the rows
// from the buffer's surface, which counts as in use until then and for as
// long as each texture lives.
std::vector<std::shared_ptr<Texture>> texturesForPixelBuffer(TextureCache& cache, const PixelBufferRef& buffer,
                                                             Error* error = nullptr);
// The same with the chroma as asked: a three-plane picture gives two textures
// (luma, interleaved chroma) when interleaved.
std::vector<std::shared_ptr<Texture>> texturesForPixelBuffer(TextureCache& cache, const PixelBufferRef& buffer,
                                                             ChromaTextures chroma, Error* error = nullptr);

// The texture of one plane alone (plane 0 of a packed buffer is the whole
// picture), with the same hold on the surface; null with *error set when the
// plane does not exist or has no texture form. A plane that lives on the
// device (GpuResidentPlanes.hpp) is its own texture, without an upload.
std::shared_ptr<Texture> textureForPixelBufferPlane(TextureCache& cache, const PixelBufferRef& buffer,
                                                    std::size_t plane, Error* error = nullptr);

}  // namespace platform::gpu
