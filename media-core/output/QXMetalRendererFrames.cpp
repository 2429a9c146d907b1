// The renderer's frame operations: the submit mailbox, the draw pass and
// clearing to black, wired to the renderer object.
#include "output/FrameDrawPass.hpp"
#include "output/PresentationStatistics.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/SubmitMailbox.hpp"

namespace qx {

// Must run once the renderer is owned by a shared_ptr, because weak_from_this gives nothing usable
// before that. The mailbox belongs to the renderer, so its draw callbacks hold the renderer
// weakly; a strong capture would form a cycle and neither would be freed.
void QXMetalRenderer::setUpFramePath() {
    drawPass_ = std::make_shared<FrameDrawPass>(*this);
    if (PresentationStatistics::enabled()) presentationStats_ = std::make_shared<PresentationStatistics>(qxLogId_);
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    SubmitMailbox::Drawer drawer;
    // A frame still queued after the renderer has gone is reported as stale rather than drawn.
    drawer.drawFrame = [weak](const MailboxFrame& f) {
        auto self = weak.lock();
        return self ? self->renderPixelBufferOutcome(f.buffer, f.subtitle, f.epoch, f.speculative)
                    : DrawOutcome::stale;
    };
    drawer.drawClear = [weak](std::uint64_t epoch) {
        auto self = weak.lock();
        return self ? self->clearToBlackOutcomeWithEpoch(epoch) : DrawOutcome::stale;
    };
    mailbox_ = SubmitMailbox::create(submitQueue_, qxLogId_, std::move(drawer));
    // Nobody else sees the renderer yet: the lock is never contended here.
    std::weak_ptr<SubmitMailbox> mailbox = mailbox_;
    platform::MutexLock lock(submitMtx_);
    submitDrainHandler_ = [mailbox] {
        if (auto m = mailbox.lock()) m->modeTransitionApplied();
    };
}

// Texture and rectangle are copied under one lock, so a caller can't pair a new texture with an
// old position.
SubtitleOverlay QXMetalRenderer::subtitleOverlay() const {
    platform::MutexLock lock(submitMtx_);
    return {subtitleTexture_, subtitleRect_};
}

std::uint64_t QXMetalRenderer::submitSessionEpoch() const { return mailbox_->sessionEpoch(); }

// The subtitle is captured at submit time and travels with the frame, so a later subtitle change
// does not affect a frame already accepted. False means not ready or refused by the mailbox; true
// means accepted, not yet shown.
bool QXMetalRenderer::renderPixelBuffer(const platform::PixelBufferRef& buffer) {
    if (!buffer || !textureCache_ || !pipelineReady_.load(std::memory_order_acquire)) return false;
    return mailbox_->accept(buffer, false, subtitleOverlay());
}

bool QXMetalRenderer::renderSpeculativeFirstFrame(const platform::PixelBufferRef& buffer) {
    if (!buffer || !textureCache_ || !pipelineReady_.load(std::memory_order_acquire)) return false;
    return mailbox_->accept(buffer, true, subtitleOverlay());
}

// Draws on the calling thread, but still reserves an epoch from the mailbox first; no epoch means
// no draw. Unlike renderPixelBuffer, true here means the frame was presented.
bool QXMetalRenderer::renderPixelBufferInline(const platform::PixelBufferRef& buffer, bool speculative) {
    if (!buffer) return false;
    const auto epoch = mailbox_->reserveInline(speculative);
    if (!epoch) return false;
    return renderPixelBufferOutcome(buffer, subtitleOverlay(), *epoch, speculative) == DrawOutcome::presented;
}

void QXMetalRenderer::clearToBlack() { mailbox_->clearToBlack(); }

bool QXMetalRenderer::clearToBlackInline() {
    return clearToBlackOutcomeWithEpoch(mailbox_->sessionEpoch()) == DrawOutcome::presented;
}

// Pending frames are discarded before the texture cache is flushed.
void QXMetalRenderer::discardPendingSubmits() {
    mailbox_->discard();
    if (textureCache_) textureCache_->flush();
}

void QXMetalRenderer::kickSubmitDrain() { mailbox_->kick(); }

void QXMetalRenderer::setSubmitsSuspended(bool suspended) { mailbox_->setSuspended(suspended); }

DrawOutcome QXMetalRenderer::renderPixelBufferOutcome(const platform::PixelBufferRef& buffer,
                                                      const SubtitleOverlay& subtitle, std::uint64_t taskEpoch,
                                                      bool speculative) {
    return drawPass_->draw(buffer, subtitle, taskEpoch, speculative);
}

DrawOutcome QXMetalRenderer::clearToBlackOutcomeWithEpoch(std::uint64_t epoch) { return drawPass_->clear(epoch); }

// cfgMtx_ must be held around the Locked accessor, here and in lastDrawDoviBlock.
Uniforms QXMetalRenderer::lastDrawUniforms() const {
    platform::MutexLock lock(cfgMtx_);
    return drawPass_->lastUniformsLocked();
}

DoviUniforms QXMetalRenderer::lastDrawDoviBlock() const {
    platform::MutexLock lock(cfgMtx_);
    return drawPass_->lastDoviBlockLocked();
}

}  // namespace qx

namespace qx {

// A second request made before the first is taken replaces its path, so one dump results.
void QXMetalRenderer::requestRenderDumpToPath(const std::string& path) {
    platform::MutexLock lock(dumpMtx_);
    dumpPath_ = path;
    dumpPending_.store(true, std::memory_order_release);
}

// The exchange clears the flag while the path is moved out under the same lock, so each request is
// handed out once.
std::optional<std::string> QXMetalRenderer::takeRenderDumpPath() {
    platform::MutexLock lock(dumpMtx_);
    if (!dumpPending_.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
    return std::move(dumpPath_);
}

}  // namespace qx
