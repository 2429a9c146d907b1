/*
 * Records GPU work as closures and replays them later as OpenGL calls. Encoders check their
 * arguments and turn accepted calls into commands; record() puts these in the buffer's own list
 * or, while a window pass is open, in that pass, which goes to its drawable and is run by
 * runWindowPass(). commit() ends recording and posts execute(), which runs the list against one
 * ExecState, presents the drawables and has finish() publish the result after the GPU is done.
 * Status, error and times are shared between threads under mutex_; the command and handler lists
 * are not locked and rely on recording having stopped at commit().
 */
#include "platform/GpuCommandBuffer.hpp"

#include "DeviceCore.hpp"
#include "GlFormats.hpp"
#include "WindowPass.hpp"
#include "platform/Clock.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cstring>

namespace platform::gpu {

namespace detail {

// What the device thread tracks while it runs one command buffer.
struct ExecState {
    explicit ExecState(DeviceCore& c) : core(c) {}
    DeviceCore& core;
    // Doubles as the "pass is open" flag: draws are dropped while this is 0 and window is false,
    // and closePass() returns at once.
    GLuint framebuffer = 0;  // the open render pass, 0 outside one
    bool window = false;     // a window pass: the window's framebuffer is bound
    // A window pass run over part of the window only: its own scissor
    // rectangles are kept inside it.
    const WindowRegion* region = nullptr;
    // The window's overlay, for a window pass's program that blends it.
    const WindowOverlayInput* overlay = nullptr;
    // Not owned. The command that sets it holds a shared_ptr to the pipeline, so the pointer stays
    // good as long as the command list does; the list must not be cleared while commands still
    // run.
    const RenderPipelineState* pipeline = nullptr;  // the render pipeline set last
    // Store actions and attachment slots of the open pass, filled in when its framebuffer is
    // created and read again only by closePass().
    std::array<StoreAction, kMaxColorAttachments> stores{};
    std::array<bool, kMaxColorAttachments> attached{};
    // Uniform buffers made for inline bytes; deleted once the buffer's work is
    // issued (deleting one while bound would unbind it).
    std::vector<GLuint> scratchBuffers;

    // Ends the open texture pass, and may be called when there is none. In a window pass
    // framebuffer stays 0, so this leaves the window's framebuffer bound.
    void closePass() {
        if (!framebuffer) return;
        GLenum discard[kMaxColorAttachments];
        GLsizei n = 0;
        for (int i = 0; i < kMaxColorAttachments; ++i) {
            if (attached[i] && stores[i] == StoreAction::DontCare) discard[n++] = GL_COLOR_ATTACHMENT0 + i;
        }
        // Contents marked DontCare are given up while the framebuffer still exists, since the
        // attachments are named through it. The textures themselves stay; only their pixels become
        // undefined.
        if (n) glInvalidateNamedFramebufferData(framebuffer, n, discard);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer);
        framebuffer = 0;
    }
};

}  // namespace detail

namespace {

using detail::ExecState;

// Guards the binding slots shared by buffers, textures and samplers. A refused call records
// nothing, so whatever was bound at other slots, or earlier at this one, stays in place.
bool validIndex(int index, const char* what) {
    if (index >= 0 && index < kMaxBindingIndex) return true;
    platform::log::debug("[GPU] %s index %d ignored", what, index);
    return false;
}

GLenum glBlendOp(BlendOperation op) {
    switch (op) {
    case BlendOperation::Add: return GL_FUNC_ADD;
    case BlendOperation::Subtract: return GL_FUNC_SUBTRACT;
    case BlendOperation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::Min: return GL_MIN;
    case BlendOperation::Max: return GL_MAX;
    }
    // A value without a case above blends by plain addition, so GL is never handed an invalid
    // enum.
    return GL_FUNC_ADD;
}

// Serves the colour and the alpha factors alike. In the alpha slot GL takes the alpha component of
// a colour factor, so GL_SRC_COLOR there acts as GL_SRC_ALPHA.
GLenum glBlendFactor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero: return GL_ZERO;
    case BlendFactor::One: return GL_ONE;
    case BlendFactor::SourceColor: return GL_SRC_COLOR;
    case BlendFactor::OneMinusSourceColor: return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SourceAlpha: return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSourceAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::DestinationColor: return GL_DST_COLOR;
    case BlendFactor::OneMinusDestinationColor: return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::DestinationAlpha: return GL_DST_ALPHA;
    case BlendFactor::OneMinusDestinationAlpha: return GL_ONE_MINUS_DST_ALPHA;
    }
    return GL_ONE;
}

GLenum glPrimitive(PrimitiveType t) {
    switch (t) {
    case PrimitiveType::Point: return GL_POINTS;
    case PrimitiveType::Line: return GL_LINES;
    case PrimitiveType::LineStrip: return GL_LINE_STRIP;
    case PrimitiveType::Triangle: return GL_TRIANGLES;
    case PrimitiveType::TriangleStrip: return GL_TRIANGLE_STRIP;
    }
    return GL_TRIANGLES;
}

// Inline bytes become a small immutable uniform buffer for this execution;
// GL keeps it alive until the draws using it are done.
detail::Command bindBytes(const void* bytes, std::size_t length, GLuint binding) {
    // The bytes are copied while recording, because the command runs after the caller's memory may
    // have changed or gone.
    std::vector<char> data(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + length);
    return [data = std::move(data), binding](ExecState& s) {
        GLuint b = 0;
        glCreateBuffers(1, &b);
        // Flags of 0 make the storage immutable to the CPU. Each run of the command makes a fresh
        // buffer, so a command that is replayed never touches bytes an earlier draw may still be
        // reading.
        glNamedBufferStorage(b, static_cast<GLsizeiptr>(data.size()), data.data(), 0);
        // Inline bytes feed whichever block the stage declares there, a
        // uniform block or a read-only storage block, as a buffer would.
        glBindBufferBase(GL_UNIFORM_BUFFER, binding, b);
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, b);
        // Handed to the state rather than deleted here; execute() and runWindowPass() delete the
        // whole list after their last command.
        s.scratchBuffers.push_back(b);
    };
}

// Binds from offset to the end of the buffer. Callers have checked offset < length, which keeps
// the size above zero as glBindBufferRange demands. The captured shared_ptr keeps the buffer alive
// until the command is destroyed.
detail::Command bindBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, GLuint binding) {
    return [buffer, offset, binding](ExecState&) {
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, binding, buffer->glName(), static_cast<GLintptr>(offset),
                          static_cast<GLsizeiptr>(buffer->length() - offset));
    };
}

// Refuses null, empty and oversized data. The limit is inclusive: exactly kMaxInlineBytes is
// accepted.
bool inlineBytesOk(const void* bytes, std::size_t length) {
    if (bytes && length > 0 && length <= kMaxInlineBytes) return true;
    platform::log::debug("[GPU] inline bytes of length %zu ignored", length);
    return false;
}

}  // namespace

// ---- render encoder ----

void RenderCommandEncoder::setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline) {
    if (!pipeline) return;
    // Kept on the encoder as well as in the command: drawPrimitives() looks at the blend state
    // while recording, long before the command runs.
    pipeline_ = pipeline;
    buffer_->record([pipeline](ExecState& s) {
        s.pipeline = pipeline.get();
        glUseProgram(pipeline->program());
        const auto& attachments = pipeline->descriptor().colorAttachments;
        // Every attachment slot is written, also those without blending, because blend enables and
        // colour masks are context state and would otherwise carry over from the pipeline set
        // before.
        for (GLuint i = 0; i < kMaxColorAttachments; ++i) {
            const auto& a = attachments[i];
            if (a.blendingEnabled) {
                glEnablei(GL_BLEND, i);
                glBlendEquationSeparatei(i, glBlendOp(a.rgbBlendOperation), glBlendOp(a.alphaBlendOperation));
                glBlendFuncSeparatei(i, glBlendFactor(a.sourceRGBBlendFactor), glBlendFactor(a.destinationRGBBlendFactor),
                                     glBlendFactor(a.sourceAlphaBlendFactor),
                                     glBlendFactor(a.destinationAlphaBlendFactor));
            } else {
                glDisablei(GL_BLEND, i);
            }
            glColorMaski(i, (a.writeMask & ColorWriteMaskRed) != 0, (a.writeMask & ColorWriteMaskGreen) != 0,
                         (a.writeMask & ColorWriteMaskBlue) != 0, (a.writeMask & ColorWriteMaskAlpha) != 0);
        }
    });
}

// An offset at or past the end is refused, so an empty buffer can never be bound (0 >= 0). The
// call is then dropped and the previous binding stays.
void RenderCommandEncoder::setVertexBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, int index) {
    if (!buffer || offset >= buffer->length() || !validIndex(index, "vertex buffer")) return;
    buffer_->record(bindBuffer(buffer, offset, static_cast<GLuint>(index)));
}

void RenderCommandEncoder::setVertexBytes(const void* bytes, std::size_t length, int index) {
    if (!inlineBytesOk(bytes, length) || !validIndex(index, "vertex bytes")) return;
    buffer_->record(bindBytes(bytes, length, static_cast<GLuint>(index)));
}

// GL has one set of buffer bindings for all stages of a program, so fragment slots are moved up by
// kFragmentBindingBase. Without it, fragment buffer 0 would replace vertex buffer 0.
void RenderCommandEncoder::setFragmentBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, int index) {
    if (!buffer || offset >= buffer->length() || !validIndex(index, "fragment buffer")) return;
    buffer_->record(bindBuffer(buffer, offset, static_cast<GLuint>(kFragmentBindingBase + index)));
}

void RenderCommandEncoder::setFragmentBytes(const void* bytes, std::size_t length, int index) {
    if (!inlineBytesOk(bytes, length) || !validIndex(index, "fragment bytes")) return;
    buffer_->record(bindBytes(bytes, length, static_cast<GLuint>(kFragmentBindingBase + index)));
}

// A null texture is a valid argument here and unbinds the unit, unlike a null buffer, which is
// ignored.
void RenderCommandEncoder::setFragmentTexture(const std::shared_ptr<Texture>& texture, int index) {
    if (!validIndex(index, "fragment texture")) return;
    buffer_->record([texture, index](ExecState&) {
        glBindTextureUnit(static_cast<GLuint>(index), texture ? texture->glName() : 0);
    });
}

// A null sampler binds 0, after which the texture's own sampling parameters apply.
void RenderCommandEncoder::setFragmentSamplerState(const std::shared_ptr<SamplerState>& sampler, int index) {
    if (!validIndex(index, "fragment sampler")) return;
    buffer_->record([sampler, index](ExecState&) {
        glBindSampler(static_cast<GLuint>(index), sampler ? sampler->glName() : 0);
    });
}

void RenderCommandEncoder::setViewport(const Viewport& v) {
    // Raised for any viewport at all, even one that covers the whole window; the rectangle is not
    // examined.
    if (auto* pass = buffer_->recordingWindowPass()) pass->blendsOrClips = true;
    buffer_->record([v](ExecState&) {
        // The indexed call takes floats, so fractional origins and sizes survive; glViewport would
        // take integers. Index 0 is the viewport used unless a shader picks another.
        glViewportIndexedf(0, static_cast<float>(v.originX), static_cast<float>(v.originY),
                           static_cast<float>(v.width), static_cast<float>(v.height));
        glDepthRangeIndexed(0, v.znear, v.zfar);
    });
}

void RenderCommandEncoder::setScissorRect(const ScissorRect& r) {
    if (auto* pass = buffer_->recordingWindowPass()) pass->blendsOrClips = true;
    buffer_->record([r](ExecState& s) {
        glEnable(GL_SCISSOR_TEST);
        // The window's scissor already limits the pass to the region, and a plain glScissor would
        // replace that limit, so the two rectangles are intersected. With a region at x 100 and
        // width 50, a rectangle at x 120 and width 100 gives left 120, right min(220, 150) = 150,
        // width 30.
        if (s.window && s.region) {
            const int left = std::max(r.x, s.region->x), bottom = std::max(r.y, s.region->y);
            const int right = std::min(r.x + r.width, s.region->x + s.region->width);
            const int top = std::min(r.y + r.height, s.region->y + s.region->height);
            // Rectangles that do not meet give a negative extent, which glScissor rejects, leaving
            // the old rectangle active. Clamped to 0, they let no pixel through.
            glScissor(left, bottom, std::max(right - left, 0), std::max(top - bottom, 0));
            return;
        }
        glScissor(r.x, r.y, r.width, r.height);
    });
}

void RenderCommandEncoder::drawPrimitives(PrimitiveType type, int vertexStart, int vertexCount, int instanceCount) {
    if (vertexStart < 0 || vertexCount <= 0 || instanceCount <= 0) return;
    // Notes about the pass are gathered while recording, so its draw count, last drawing pipeline
    // and use of blending or clipping are known before any command runs.
    if (auto* pass = buffer_->recordingWindowPass()) {
        ++pass->draws;
        pass->drawPipeline = pipeline_;
        // Without a pipeline set on this encoder nothing is known about how the draw blends, so
        // the pass is flagged as if it did.
        if (!pipeline_) {
            pass->blendsOrClips = true;
        } else {
            for (const auto& a : pipeline_->descriptor().colorAttachments)
                if (a.blendingEnabled || a.writeMask != ColorWriteMaskAll) pass->blendsOrClips = true;
        }
    }
    buffer_->record([type, vertexStart, vertexCount, instanceCount](ExecState& s) {
        // Outside a pass there is no target: a draw recorded after its pass was closed is dropped
        // here rather than landing in framebuffer 0.
        if (!s.framebuffer && !s.window) return;
        // A program that can blend the window's overlay draws with it in its
        // variant that does, where the window gives it.
        if (s.pipeline && s.pipeline->mayTakeWindowOverlay()) {
            // Only a window pass has an overlay. The same pipeline used on a texture gets null and
            // draws with its ordinary program.
            const detail::WindowOverlayInput* o = s.window ? s.overlay : nullptr;
            int location = -1;
            // A result of 0 means there is no variant to draw with, and the draw falls back to the
            // ordinary program. The call also fills in location, the uniform that receives the
            // overlay's rectangle.
            const GLuint program = o ? s.pipeline->windowOverlayProgramOnDevice(&location) : 0;
            if (program) {
                glUseProgram(program);
                glProgramUniform4i(program, location, o->x, o->y, o->width, o->height);
                glBindTextureUnit(static_cast<GLuint>(kWindowOverlayTextureUnit), o->texture);
            } else {
                // Selected again at each draw, because an earlier draw may have left the overlay
                // variant in use.
                glUseProgram(s.pipeline->program());
            }
        }
        // Core-profile GL refuses to draw with no vertex array bound. An empty one is enough, as
        // the encoder offers no vertex attributes: shaders read their data from the buffers bound
        // by setVertexBuffer() and setVertexBytes().
        glBindVertexArray(s.core.emptyVertexArray());
        glDrawArraysInstanced(glPrimitive(type), vertexStart, vertexCount, instanceCount);
    });
}

void RenderCommandEncoder::endEncoding() {
    // A second call must do nothing: by then the buffer may have another pass open, and
    // endRenderPass() would end that one.
    if (ended_) return;
    ended_ = true;
    buffer_->endRenderPass();
}

// ---- compute encoder ----

void ComputeCommandEncoder::setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline) {
    if (!pipeline) return;
    // The dispatch calls need it while recording, for the threadgroup size, and do nothing until
    // one is set.
    pipeline_ = pipeline;
    buffer_->record([pipeline](ExecState&) { glUseProgram(pipeline->program()); });
}

void ComputeCommandEncoder::setTexture(const std::shared_ptr<Texture>& texture, int index) {
    if (!validIndex(index, "compute texture")) return;
    buffer_->record([texture, index](ExecState&) {
        const auto unit = static_cast<GLuint>(index);
        if (!texture) {
            glBindTextureUnit(unit, 0);
            return;
        }
        // Both a sampler and an image binding: the kernel decides how it reads or writes.
        glBindTextureUnit(unit, texture->glName());
        // The image format must be given explicitly, here the sized internal format that matches
        // the texture's pixel format. Level 0 only, bound for both reading and writing.
        glBindImageTexture(unit, texture->glName(), 0, GL_FALSE, 0, GL_READ_WRITE,
                           detail::glFormat(texture->pixelFormat()).internalFormat);
    });
}

void ComputeCommandEncoder::setSamplerState(const std::shared_ptr<SamplerState>& sampler, int index) {
    if (!validIndex(index, "compute sampler")) return;
    buffer_->record([sampler, index](ExecState&) {
        glBindSampler(static_cast<GLuint>(index), sampler ? sampler->glName() : 0);
    });
}

void ComputeCommandEncoder::setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, int index) {
    if (!buffer || offset >= buffer->length() || !validIndex(index, "compute buffer")) return;
    buffer_->record(bindBuffer(buffer, offset, static_cast<GLuint>(index)));
}

void ComputeCommandEncoder::setBytes(const void* bytes, std::size_t length, int index) {
    if (!inlineBytesOk(bytes, length) || !validIndex(index, "compute bytes")) return;
    buffer_->record(bindBytes(bytes, length, static_cast<GLuint>(index)));
}

// Runs enough whole threadgroups to cover the grid. The group size comes from the pipeline, as the
// linked GL program fixes it; the size passed by the caller is not read.
void ComputeCommandEncoder::dispatchThreads(std::array<int, 3> grid, std::array<int, 3>) {
    if (!pipeline_ || grid[0] <= 0 || grid[1] <= 0 || grid[2] <= 0) return;
    const auto local = pipeline_->threadgroupSize();
    std::array<GLuint, 3> groups{};
    // Rounds up. For 100 threads in groups of 8, (100 + 8 - 1) / 8 = 13 groups, which start 104
    // threads.
    for (int i = 0; i < 3; ++i) groups[i] = static_cast<GLuint>((grid[i] + local[i] - 1) / local[i]);
    buffer_->record([pipeline = pipeline_, grid, groups](ExecState&) {
        // The exact grid, 100 and not 104 in that example, goes to kernels that declare the
        // uniform, so they can tell the surplus threads at the edge. A negative location means the
        // program has none.
        if (pipeline->gridSizeLocation() >= 0) {
            glProgramUniform3ui(pipeline->program(), pipeline->gridSizeLocation(), static_cast<GLuint>(grid[0]),
                                static_cast<GLuint>(grid[1]), static_cast<GLuint>(grid[2]));
        }
        glDispatchCompute(groups[0], groups[1], groups[2]);
        // Later passes see what this one wrote, as encoders in one buffer expect.
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
    });
}

// Takes the count in groups, so no rounding is needed. The grid size given to the kernel is groups
// times group size: 4 groups of 8 report 32.
void ComputeCommandEncoder::dispatchThreadgroups(std::array<int, 3> groups, std::array<int, 3>) {
    if (!pipeline_ || groups[0] <= 0 || groups[1] <= 0 || groups[2] <= 0) return;
    const auto local = pipeline_->threadgroupSize();
    buffer_->record([pipeline = pipeline_, groups, local](ExecState&) {
        if (pipeline->gridSizeLocation() >= 0) {
            glProgramUniform3ui(pipeline->program(), pipeline->gridSizeLocation(),
                                static_cast<GLuint>(groups[0] * local[0]), static_cast<GLuint>(groups[1] * local[1]),
                                static_cast<GLuint>(groups[2] * local[2]));
        }
        glDispatchCompute(static_cast<GLuint>(groups[0]), static_cast<GLuint>(groups[1]),
                          static_cast<GLuint>(groups[2]));
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
    });
}

// Nothing has to be closed: compute work opens no framebuffer, and each dispatch has issued its
// own barrier.
void ComputeCommandEncoder::endEncoding() { ended_ = true; }

// ---- blit encoder ----

namespace {

// Empty regions are refused along with those that reach outside. For a texture 16 wide, origin 8
// with width 8 ends at 16 and fits; origin 9 ends at 17 and does not.
bool regionInside(const Region& r, const Texture& t) {
    return r.origin.x >= 0 && r.origin.y >= 0 && r.size.width > 0 && r.size.height > 0 &&
           r.origin.x + r.size.width <= t.width() && r.origin.y + r.size.height <= t.height();
}

// The byte span a region occupies in a buffer with the given row pitch, or
// false when it does not fit.
bool spanInside(const Region& r, const Texture& t, const Buffer& b, std::size_t offset, std::size_t bytesPerRow) {
    // Expects a region that passed regionInside(), as a height of 0 would wrap around in the span
    // below.
    const std::size_t bpp = bytesPerPixel(t.pixelFormat());
    const std::size_t row = bpp * static_cast<std::size_t>(r.size.width);
    // The pitch must be a whole number of pixels because GL takes it in pixels, and it must hold
    // at least one row of the region.
    if (bpp == 0 || bytesPerRow % bpp != 0 || bytesPerRow < row) return false;
    // The last row needs no padding. A region 10 wide and 3 high at 4 bytes a pixel with a pitch
    // of 64 spans 64 * 2 + 40 = 168 bytes, not 192.
    const std::size_t span = bytesPerRow * static_cast<std::size_t>(r.size.height - 1) + row;
    // The offset is compared first: these are unsigned values, and length - offset would wrap to a
    // huge number if offset were larger.
    return offset <= b.length() && span <= b.length() - offset;
}

}  // namespace

void BlitCommandEncoder::copyFromTexture(const std::shared_ptr<Texture>& source, const Region& sourceRegion,
                                         const std::shared_ptr<Texture>& destination, Origin destinationOrigin) {
    // The pixel sizes must agree because glCopyImageSubData moves raw texels without converting
    // them. Formats that differ but have the same size are let through, and their bits are
    // reinterpreted.
    if (!source || !destination || !regionInside(sourceRegion, *source) ||
        !regionInside(Region{destinationOrigin, sourceRegion.size}, *destination) ||
        bytesPerPixel(source->pixelFormat()) != bytesPerPixel(destination->pixelFormat())) {
        platform::log::debug("[GPU] texture copy that does not fit dropped");
        return;
    }
    buffer_->record([source, sourceRegion, destination, destinationOrigin](ExecState&) {
        glCopyImageSubData(source->glName(), GL_TEXTURE_2D, 0, sourceRegion.origin.x, sourceRegion.origin.y, 0,
                           destination->glName(), GL_TEXTURE_2D, 0, destinationOrigin.x, destinationOrigin.y, 0,
                           sourceRegion.size.width, sourceRegion.size.height, 1);
    });
}

void BlitCommandEncoder::copyFromTextureToBuffer(const std::shared_ptr<Texture>& source, const Region& region,
                                                 const std::shared_ptr<Buffer>& destination, std::size_t offset,
                                                 std::size_t bytesPerRow) {
    if (!source || !destination || !regionInside(region, *source) ||
        !spanInside(region, *source, *destination, offset, bytesPerRow)) {
        platform::log::debug("[GPU] texture-to-buffer copy that does not fit dropped");
        return;
    }
    buffer_->record([source, region, destination, offset, bytesPerRow](ExecState&) {
        const auto gl = detail::glFormat(source->pixelFormat());
        // With a pack buffer bound, GL takes the pointer argument as a byte offset into that
        // buffer, hence the cast of offset below.
        glBindBuffer(GL_PIXEL_PACK_BUFFER, destination->glName());
        // Row length counts pixels: a pitch of 64 bytes at 4 bytes a pixel becomes 16.
        // spanInside() has made sure the division leaves no remainder.
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(bytesPerRow / bytesPerPixel(source->pixelFormat())));
        glGetTextureSubImage(source->glName(), 0, region.origin.x, region.origin.y, 0, region.size.width,
                             region.size.height, 1, gl.clientFormat, gl.clientType,
                             static_cast<GLsizei>(destination->length() - offset), reinterpret_cast<void*>(offset));
        // Row length and the pack binding are context state. Left set, a later read-back into
        // client memory would use the wrong pitch and have its pointer taken as an offset.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    });
}

void BlitCommandEncoder::copyFromBufferToTexture(const std::shared_ptr<Buffer>& source, std::size_t offset,
                                                 std::size_t bytesPerRow, const std::shared_ptr<Texture>& destination,
                                                 const Region& region) {
    if (!source || !destination || !regionInside(region, *destination) ||
        !spanInside(region, *destination, *source, offset, bytesPerRow)) {
        platform::log::debug("[GPU] buffer-to-texture copy that does not fit dropped");
        return;
    }
    buffer_->record([source, offset, bytesPerRow, destination, region](ExecState&) {
        const auto gl = detail::glFormat(destination->pixelFormat());
        // The mirror of the read-back above: with an unpack buffer bound, the data pointer is an
        // offset into it. Both settings are put back afterwards, so later uploads from client
        // memory are not misread.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, source->glName());
        glPixelStorei(GL_UNPACK_ROW_LENGTH,
                      static_cast<GLint>(bytesPerRow / bytesPerPixel(destination->pixelFormat())));
        glTextureSubImage2D(destination->glName(), 0, region.origin.x, region.origin.y, region.size.width,
                            region.size.height, gl.clientFormat, gl.clientType, reinterpret_cast<const void*>(offset));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    });
}

void BlitCommandEncoder::fillBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t length,
                                    std::uint8_t value) {
    if (!buffer || length == 0 || offset > buffer->length() || length > buffer->length() - offset) {
        platform::log::debug("[GPU] buffer fill that does not fit dropped");
        return;
    }
    buffer_->record([buffer, offset, length, value](ExecState&) {
        // One-byte elements allow any offset and length; a wider format would require multiples of
        // its size. GL reads value during the call, from the command's own copy.
        glClearNamedBufferSubData(buffer->glName(), GL_R8UI, static_cast<GLintptr>(offset),
                                  static_cast<GLsizeiptr>(length), GL_RED_INTEGER, GL_UNSIGNED_BYTE, &value);
    });
}

// ---- command buffer ----

CommandBuffer::CommandBuffer(std::shared_ptr<detail::DeviceCore> core, bool background)
    : core_(std::move(core)), background_(background) {}
CommandBuffer::~CommandBuffer() = default;

// Returns null when the device is unavailable, so callers must check before they encode.
std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
    if (!core_->available()) return nullptr;
    return std::make_shared<CommandBuffer>(core_, background);
}

void CommandBuffer::record(detail::Command command) {
    // After commit() the list belongs to execute(), which walks it without a lock, so late
    // commands from an encoder still held by the caller are dropped.
    if (committed_) {
        platform::log::debug("[GPU] command recorded after commit ignored");
        return;
    }
    if (windowPass_) windowPass_->commands.push_back(std::move(command));
    else commands_.push_back(std::move(command));
}

void CommandBuffer::endRenderPass() {
    // A window pass is not closed by a command: it leaves this buffer for its drawable. A texture
    // pass gets a command that closes its framebuffer when the buffer runs.
    if (windowPass_) endWindowPass();
    else record([](ExecState& s) { s.closePass(); });
}

void CommandBuffer::endWindowPass() {
    if (!windowPass_) return;
    // Hands the recorded pass to the drawable, replacing one it may already hold. From here on
    // record() goes back to the buffer's own list.
    windowDrawable_->windowPass_ = std::move(windowPass_);
    windowPass_.reset();
    windowDrawable_.reset();
}

std::shared_ptr<RenderCommandEncoder> CommandBuffer::renderCommandEncoder(const RenderPassDescriptor& pass) {
    if (committed_) return nullptr;
    // Starting any encoder ends a window pass still open; otherwise the new encoder's commands
    // would be recorded into it.
    endWindowPass();
    if (pass.windowDrawable) {
        if (!pass.windowDrawable->isWindowDrawable()) {
            platform::log::debug("[GPU] window render pass on a drawable that has a texture");
            return nullptr;
        }
        windowDrawable_ = pass.windowDrawable;
        windowPass_ = std::make_shared<detail::WindowPass>();
        // Of the descriptor, a window pass uses only the first attachment's load action and clear
        // colour. The clear itself is done by runWindowPass(), which knows the region to keep to.
        windowPass_->clear = pass.colorAttachments[0].loadAction == LoadAction::Clear;
        windowPass_->clearColor = pass.colorAttachments[0].clearColor;
        return std::make_shared<RenderCommandEncoder>(shared_from_this());
    }
    int width = 0, height = 0;
    for (const auto& a : pass.colorAttachments) {
        if (!a.texture) continue;
        if (!(a.texture->usage() & TextureUsageRenderTarget)) {
            platform::log::debug("[GPU] render pass on a texture without render-target usage");
            return nullptr;
        }
        // The first attachment with a texture sets the size of the viewport. A pass without any
        // texture leaves width at 0 and gets no encoder.
        if (width == 0) {
            width = a.texture->width();
            height = a.texture->height();
        }
    }
    if (width == 0) return nullptr;
    record([pass, width, height](ExecState& s) {
        // Covers an encoder that was never ended: its framebuffer would otherwise be overwritten
        // below and leak, with its discards not done.
        s.closePass();
        glCreateFramebuffers(1, &s.framebuffer);
        GLenum drawBuffers[kMaxColorAttachments];
        for (int i = 0; i < kMaxColorAttachments; ++i) {
            const auto& a = pass.colorAttachments[i];
            s.attached[i] = a.texture != nullptr;
            s.stores[i] = a.storeAction;
            // Slots without a texture become GL_NONE, which keeps the others at their own index:
            // textures in slots 0 and 2 still receive shader outputs 0 and 2.
            drawBuffers[i] = a.texture ? GL_COLOR_ATTACHMENT0 + i : GL_NONE;
            if (a.texture) glNamedFramebufferTexture(s.framebuffer, GL_COLOR_ATTACHMENT0 + i, a.texture->glName(), 0);
        }
        glNamedFramebufferDrawBuffers(s.framebuffer, kMaxColorAttachments, drawBuffers);
        glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
        // Fresh pass state: clears ignore neither scissor nor write masks otherwise.
        glDisable(GL_SCISSOR_TEST);
        for (GLuint i = 0; i < kMaxColorAttachments; ++i) {
            glColorMaski(i, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            glDisablei(GL_BLEND, i);
        }
        // A sampler object overrides the texture's own parameters on its unit, so those left by an
        // earlier pass are removed.
        glBindSamplers(0, kMaxBindingIndex, nullptr);
        glViewport(0, 0, width, height);
        glDepthRange(0, 1);
        // Comes after the scissor and mask resets above, so that a clear reaches the whole
        // attachment and all of its channels.
        for (int i = 0; i < kMaxColorAttachments; ++i) {
            const auto& a = pass.colorAttachments[i];
            if (!a.texture || a.loadAction != LoadAction::Clear) continue;
            const GLfloat c[4] = {static_cast<float>(a.clearColor.red), static_cast<float>(a.clearColor.green),
                                  static_cast<float>(a.clearColor.blue), static_cast<float>(a.clearColor.alpha)};
            glClearNamedFramebufferfv(s.framebuffer, GL_COLOR, i, c);
        }
    });
    return std::make_shared<RenderCommandEncoder>(shared_from_this());
}

std::shared_ptr<ComputeCommandEncoder> CommandBuffer::computeCommandEncoder() {
    if (committed_) return nullptr;
    endWindowPass();
    record([](ExecState& s) {
        // Compute work runs outside a render pass, and closing it here also carries out that
        // pass's discards before the kernel starts.
        s.closePass();
        glBindSamplers(0, kMaxBindingIndex, nullptr);
    });
    return std::make_shared<ComputeCommandEncoder>(shared_from_this());
}

std::shared_ptr<BlitCommandEncoder> CommandBuffer::blitCommandEncoder() {
    if (committed_) return nullptr;
    endWindowPass();
    record([](ExecState& s) { s.closePass(); });
    return std::make_shared<BlitCommandEncoder>(shared_from_this());
}

void CommandBuffer::addScheduledHandler(Handler handler) {
    // Ignored after commit(), since execute() and finish() move the handler lists away without
    // taking the mutex.
    if (!committed_ && handler) scheduledHandlers_.push_back(std::move(handler));
}

void CommandBuffer::addCompletedHandler(Handler handler) {
    if (!committed_ && handler) completedHandlers_.push_back(std::move(handler));
}

void CommandBuffer::presentDrawable(const std::shared_ptr<Drawable>& drawable) { presentDrawableAtTime(drawable, 0); }

void CommandBuffer::presentDrawableAtTime(const std::shared_ptr<Drawable>& drawable, std::int64_t atMicros) {
    // Only noted here; execute() presents after all commands have been issued, wherever among the
    // encoders this was called.
    if (!committed_ && drawable) presentations_.push_back(Presentation{drawable, atMicros});
}

void CommandBuffer::commit() {
    if (committed_) {
        platform::log::debug("[GPU] command buffer committed twice");
        return;
    }
    // Must come before committed_ is set and the buffer is posted, so that the drawable has its
    // window pass by the time execute() presents it.
    endWindowPass();
    committed_ = true;
    {
        MutexLock lock(mutex_);
        status_ = CommandBufferStatus::Committed;
    }
    // Holds a reference, so the caller may let go of the buffer right after committing.
    auto run = [self = shared_from_this()] { self->execute(); };
    // A background buffer that presents something still takes the ordinary queue.
    if (background_ && presentations_.empty() && !windowDrawable_) {
        core_->postBackground(std::move(run));
    } else {
        core_->post(std::move(run));
    }
}

void CommandBuffer::execute() {
    auto self = shared_from_this();
    if (!core_->available()) {
        // Released without being run. No GL call is made on this path, and the status goes
        // straight from Committed to Error.
        commands_.clear();
        // Dropped unshown: their presented handlers still hear of it.
        for (const auto& p : presentations_) p.drawable->presentOnDevice(0);
        presentations_.clear();
        // Through a fence like any other buffer, so completions keep commit order.
        core_->afterGpu([self] {
            self->finish(CommandBufferStatus::Error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
        });
        return;
    }
    {
        MutexLock lock(mutex_);
        status_ = CommandBufferStatus::Scheduled;
        // CPU uptime as the commands begin to be issued, not a timestamp from the GPU.
        startMicros_ = platform::clock::uptimeMicros();
    }
    // Wakes waitUntilScheduled(). Handlers are posted rather than called, so their code does not
    // run in the middle of issuing commands.
    changed_.notifyAll();
    if (!scheduledHandlers_.empty()) {
        core_->postHandler([self, handlers = std::move(scheduledHandlers_)] {
            for (const auto& h : handlers) h(*self);
        });
    }
    // Errors left by earlier device work (a refused cached program binary, for
    // one) must not be blamed on this buffer. GL keeps a few error flags at most.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    detail::ExecState state(*core_);
    for (auto& command : commands_) command(state);
    // Closes a pass whose encoder was never ended, before the scratch buffers go.
    state.closePass();
    glUseProgram(0);
    if (!state.scratchBuffers.empty()) {
        glDeleteBuffers(static_cast<GLsizei>(state.scratchBuffers.size()), state.scratchBuffers.data());
    }
    // Dispatches issue barriers of their own, but draws do not, and their shaders may write
    // storage buffers or images that later work reads.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    // Read before presenting, so an error raised while showing a drawable is not reported as this
    // buffer's. glError is passed on by value because finish() runs only after the GPU is done.
    const GLenum glError = glGetError();
    // Drop the recorded commands now: what they kept alive may go.
    commands_.clear();
    for (const auto& p : presentations_) p.drawable->presentOnDevice(p.atMicros);
    presentations_.clear();
    core_->afterGpu([self, glError] {
        if (glError == GL_NO_ERROR) {
            self->finish(CommandBufferStatus::Completed, {});
        } else {
            auto e = gpuError(GpuErrorCode::InvalidArgument,
                              platform::log::format("GL error 0x%04x while executing the command buffer", glError));
            platform::log::debug("[GPU] %s", e.localizedDescription.c_str());
            self->finish(CommandBufferStatus::Error, std::move(e));
        }
    });
}

void CommandBuffer::finish(CommandBufferStatus status, Error error) {
    {
        MutexLock lock(mutex_);
        status_ = status;
        error_ = std::move(error);
        endMicros_ = platform::clock::uptimeMicros();
        // A buffer that never ran has no start time; using the end time makes its duration 0
        // instead of the whole uptime.
        if (startMicros_ == 0) startMicros_ = endMicros_;
    }
    changed_.notifyAll();
    // Posted after the waiters are woken, so waitUntilCompleted() may return before the completed
    // handlers have run.
    core_->postHandler([self = shared_from_this(), scheduled = std::move(scheduledHandlers_),
                        completed = std::move(completedHandlers_), status] {
        // A buffer that never ran still reports to its scheduled handlers.
        if (status == CommandBufferStatus::Error) {
            // If execute() already moved the scheduled handlers away, this list is empty, so a
            // buffer that ran and then failed does not report to them twice.
            for (const auto& h : scheduled) h(*self);
        }
        for (const auto& h : completed) h(*self);
    });
}

void CommandBuffer::waitUntilScheduled() {
    UniqueMutexLock lock(mutex_);
    // Before commit() nothing would ever change the status, so waiting would not end.
    if (status_ == CommandBufferStatus::NotEnqueued) return;
    // Waits for any status but Committed, so a buffer that fails without being scheduled also ends
    // the wait.
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return status_ != CommandBufferStatus::Committed; });
}

void CommandBuffer::waitUntilCompleted() {
    UniqueMutexLock lock(mutex_);
    if (status_ == CommandBufferStatus::NotEnqueued) return;
    changed_.wait(lock, [this]() REQUIRES(mutex_) {
        // Error counts as completed; callers have to look at status() or error() to tell the two
        // apart.
        return status_ == CommandBufferStatus::Completed || status_ == CommandBufferStatus::Error;
    });
}

CommandBufferStatus CommandBuffer::status() const {
    MutexLock lock(mutex_);
    return status_;
}

Error CommandBuffer::error() const {
    MutexLock lock(mutex_);
    return error_;
}

std::int64_t CommandBuffer::gpuStartMicros() const {
    MutexLock lock(mutex_);
    // 0 until execute() starts the buffer or finish() fills it in.
    return startMicros_;
}

std::int64_t CommandBuffer::gpuEndMicros() const {
    MutexLock lock(mutex_);
    return endMicros_;
}

namespace detail {

// Replays a recorded window pass into framebuffer 0, so the window's surface must be current. The
// commands are run but not consumed, so the same pass can be run again, for another region say. A
// null region means the whole window.
void runWindowPass(DeviceCore& core, const WindowPass& pass, int width, int height, const WindowRegion* region,
                   const WindowOverlayInput* overlay) {
    ExecState s(core);
    s.window = true;
    s.region = region;
    // The overlay is dropped for a pass that cannot take it, which makes its draws use their
    // ordinary programs.
    s.overlay = overlay && pass.takesOverlay() ? overlay : nullptr;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (region) {
        // The clear and the draws alike stay inside.
        glEnable(GL_SCISSOR_TEST);
        glScissor(region->x, region->y, region->width, region->height);
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisablei(GL_BLEND, 0);
    glBindSamplers(0, kMaxBindingIndex, nullptr);
    // The full window size even when only a region is drawn: the picture keeps its position and
    // scale, and the scissor alone picks out the part.
    glViewport(0, 0, width, height);
    glDepthRange(0, 1);
    if (pass.clear) {
        const GLfloat c[4] = {static_cast<float>(pass.clearColor.red), static_cast<float>(pass.clearColor.green),
                              static_cast<float>(pass.clearColor.blue), static_cast<float>(pass.clearColor.alpha)};
        glClearBufferfv(GL_COLOR, 0, c);
    }
    // The window's row 0 is its bottom: the lower-left clip origin puts what
    // the commands draw as row 0 of a texture at the window's top.
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    for (const auto& command : pass.commands) command(s);
    // The clip origin is context state that texture passes do not set themselves, so leaving it at
    // lower-left would turn their output upside down.
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    glDisable(GL_SCISSOR_TEST);
    glDisablei(GL_BLEND, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    // Safe to delete only now, after the last command, as the draws above were issued with these
    // buffers bound.
    if (!s.scratchBuffers.empty()) {
        glDeleteBuffers(static_cast<GLsizei>(s.scratchBuffers.size()), s.scratchBuffers.data());
    }
}

}  // namespace detail

}  // namespace platform::gpu
