// The engine's real decoders and audio output with a
// renderer that accepts every picture and draws nothing: for measuring and
// testing the core's own work without the cost of drawing. Shared by the
// core's tests and the seek benchmark.
#pragma once

#include "core/session/RealCoreComponents.hpp"
#include "core/threads/CoreComponents.hpp"

#include <functional>
#include <memory>

namespace qx {

class AcceptingRenderer : public CoreRenderer {
public:
    void configureOutput(const RendererOutputConfig&) override {}
    void synchronizeOutputMode(std::function<void(bool)> completion) override { completion(true); }
    bool isReady() const override { return true; }
    bool renderPixelBuffer(const platform::PixelBufferRef& frame) override { return frame != nullptr; }
};

class RealDecodingComponents : public CoreComponents {
public:
    std::shared_ptr<CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>&, std::uint32_t) override {
        return std::make_shared<AcceptingRenderer>();
    }
    std::unique_ptr<CoreVideoDecoder> makeHardwareVideoDecoder() override { return real_->makeHardwareVideoDecoder(); }
    std::unique_ptr<CoreVideoDecoder> makeSoftwareVideoDecoder() override { return real_->makeSoftwareVideoDecoder(); }
    std::unique_ptr<CoreVideoDecoder> makeSpeculativeVideoDecoder() override {
        return real_->makeSpeculativeVideoDecoder();
    }
    std::unique_ptr<CoreAudioDecoder> makeAudioDecoder() override { return real_->makeAudioDecoder(); }
    std::shared_ptr<CoreAudioOutput> makeAudioOutput() override { return real_->makeAudioOutput(); }

private:
    std::shared_ptr<CoreComponents> real_ = makeRealCoreComponents();
};

}  // namespace qx
