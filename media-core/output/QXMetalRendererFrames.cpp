// The renderer's frame operations: the submit mailbox, the draw pass and
// clearing to black, wired to the renderer object.
#include "output/FrameDrawPass.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/SubmitMailbox.hpp"

namespace qx {

void QXMetalRenderer::setUpFramePath() {
    _drawPass = std::make_shared<FrameDrawPass>(*this);
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    SubmitMailbox::Drawer drawer;
    drawer.drawFrame = [weak](const MailboxFrame& f) {
        auto self = weak.lock();
        return self ? self->renderPixelBufferOutcome(f.buffer, f.subtitle, f.epoch, f.speculative)
                    : DrawOutcome::stale;
    };
    drawer.drawClear = [weak](std::uint64_t epoch) {
        auto self = weak.lock();
        return self ? self->clearToBlackOutcomeWithEpoch(epoch) : DrawOutcome::stale;
    };
    _mailbox = SubmitMailbox::create(_submitQueue, _qxLogId, std::move(drawer));
    // Nobody else sees the renderer yet: no lock needed for the handler.
    std::weak_ptr<SubmitMailbox> mailbox = _mailbox;
    _submitDrainHandler = [mailbox] {
        if (auto m = mailbox.lock()) m->modeTransitionApplied();
    };
}

SubtitleOverlay QXMetalRenderer::subtitleOverlay() const {
    std::lock_guard lock(_submitMtx);
    return {_subtitleTexture, _subtitleRect};
}

std::uint64_t QXMetalRenderer::submitSessionEpoch() const { return _mailbox->sessionEpoch(); }

bool QXMetalRenderer::renderPixelBuffer(const platform::PixelBufferRef& buffer) {
    if (!buffer || !_textureCache || !_pipelineReady.load(std::memory_order_acquire)) return false;
    return _mailbox->accept(buffer, false, subtitleOverlay());
}

bool QXMetalRenderer::renderSpeculativeFirstFrame(const platform::PixelBufferRef& buffer) {
    if (!buffer || !_textureCache || !_pipelineReady.load(std::memory_order_acquire)) return false;
    return _mailbox->accept(buffer, true, subtitleOverlay());
}

bool QXMetalRenderer::renderPixelBufferInline(const platform::PixelBufferRef& buffer, bool speculative) {
    if (!buffer) return false;
    const auto epoch = _mailbox->reserveInline(speculative);
    if (!epoch) return false;
    return renderPixelBufferOutcome(buffer, subtitleOverlay(), *epoch, speculative) == DrawOutcome::presented;
}

void QXMetalRenderer::clearToBlack() { _mailbox->clearToBlack(); }

bool QXMetalRenderer::clearToBlackInline() {
    return clearToBlackOutcomeWithEpoch(_mailbox->sessionEpoch()) == DrawOutcome::presented;
}

void QXMetalRenderer::discardPendingSubmits() {
    _mailbox->discard();
    if (_textureCache) _textureCache->flush();
}

void QXMetalRenderer::kickSubmitDrain() { _mailbox->kick(); }

void QXMetalRenderer::setSubmitsSuspended(bool suspended) { _mailbox->setSuspended(suspended); }

DrawOutcome QXMetalRenderer::renderPixelBufferOutcome(const platform::PixelBufferRef& buffer,
                                                      const SubtitleOverlay& subtitle, std::uint64_t taskEpoch,
                                                      bool speculative) {
    return _drawPass->draw(buffer, subtitle, taskEpoch, speculative);
}

DrawOutcome QXMetalRenderer::clearToBlackOutcomeWithEpoch(std::uint64_t epoch) { return _drawPass->clear(epoch); }

Uniforms QXMetalRenderer::lastDrawUniforms() const {
    std::lock_guard lock(_cfgMtx);
    return _drawPass->lastUniformsLocked();
}

}  // namespace qx
