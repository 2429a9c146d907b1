// QXAudioOutput: creation, set-up of the unit and playback control.
#include "audio-out/QXAudioOutput.hpp"

#include "platform/DispatchTimer.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <cmath>

namespace {

std::unique_ptr<platform::AudioOutputUnit> makeDefaultUnit() {
    std::unique_ptr<platform::AudioOutputUnit> unit;
    if (platform::AudioOutputUnit::createDefaultOutput(&unit) != 0) return nullptr;
    return unit;
}

constexpr float kMaxVolume = 5.0f;

}  // namespace

std::shared_ptr<QXAudioOutput> QXAudioOutput::create(UnitFactory factory) {
    return std::shared_ptr<QXAudioOutput>(new QXAudioOutput(std::move(factory)));
}

QXAudioOutput::QXAudioOutput(UnitFactory factory)
    : factory_(factory ? std::move(factory) : UnitFactory(makeDefaultUnit)),
      ringBuf_(new float[static_cast<std::size_t>(kRingFrames) * kMaxChannels]()) {}

QXAudioOutput::~QXAudioOutput() {
    stop();
    removeDeviceListener();
    platform::MutexLock lock(unitMtx_);
    if (unit_) {
        unit_->uninitialize();
        unit_.reset();
    }
}

bool QXAudioOutput::configureUnitFormatLocked(const AudioOutputLayout& layout) {
    if (unit_->setStreamFormat(platform::makeFloatInterleavedFormat(kSampleRate, static_cast<std::uint32_t>(layout.channels))) != 0)
        return false;
    return installChannelMapLocked(layout);
}

bool QXAudioOutput::setup() {
    AudioOutputLayout layout;
    {
        platform::MutexLock lock(layoutMtx_);
        if (!negotiatedOnce_) negotiateLayoutLocked();
        layout = negotiated_;
    }
    // The unit is made without holding a lock: a device may take a while to
    // open, and start() from the main thread must not wait for it.
    std::unique_ptr<platform::AudioOutputUnit> unit = factory_();
    if (!unit) return false;

    platform::MutexLock unitLock(unitMtx_);
    unit_ = std::move(unit);
    if (!configureUnitFormatLocked(layout)) {
        layout = AudioOutputLayout::stereo(layout.deviceChannels);
        if (!configureUnitFormatLocked(layout)) {
            unit_.reset();
            return false;
        }
    }
    platform::AURenderCallbackStruct cb{&QXAudioOutput::renderCallback, this};
    if (unit_->setRenderCallback(cb) != 0 || unit_->initialize() != 0) {
        unit_.reset();
        return false;
    }
    if (unit_->setVolume(1.0f) != 0) {
        unit_->uninitialize();
        unit_.reset();
        return false;
    }

    bool pending;
    {
        platform::MutexLock lock(layoutMtx_);
        if (layout.channels != channels_.load()) resetInvalidateSettingChannels(layout.channels);
        applied_ = layout;
        appliedOnce_ = true;
        negotiateLayoutLocked();  // the device may have changed meanwhile
        pending = layoutPending_;
    }
    platform::log::debug("[Audio] 输出布局：%s（%d 路 → 设备 %d 路%s）", qx::outputLayoutName(layout.mask), layout.channels,
                         layout.deviceChannels, "");

    ready_.store(true, std::memory_order_release);
    if (startRequested_.exchange(false) && !running_.load()) {
        startUnitLocked();
        // A stop that arrived during set-up wins.
        if (!desiredRunning_.load() && running_.load()) {
            unit_->stop();
            running_.store(false, std::memory_order_release);
        }
    }

    std::weak_ptr<QXAudioOutput> weak = weak_from_this();
    platform::postToMain([weak, pending] {
        auto self = weak.lock();
        if (!self) return;
        self->installDeviceListener();
        if (pending) self->handleDefaultDeviceChanged();
    });
    return true;
}

void QXAudioOutput::markSetupFailed() {
    dead_.store(true, std::memory_order_release);
    wakeWriter();
}

void QXAudioOutput::startUnitLocked() {
    if (!unit_) return;
    dspStartGeneration_.fetch_add(1, std::memory_order_acq_rel);  // the render thread fades in
    // Running is published before the first callback can come, so a writer
    // never counts stale slots as free while the render thread reads them.
    running_.store(true, std::memory_order_release);
    if (unit_->start() != 0) running_.store(false, std::memory_order_release);
}

void QXAudioOutput::start() {
    if (dead_.load(std::memory_order_acquire)) return;
    platform::MutexLock lock(unitMtx_);
    startDevicePollLocked();
    desiredRunning_.store(true, std::memory_order_release);
    startRequested_.store(true, std::memory_order_release);
    // Before set-up has finished the request waits for it.
    if (ready_.load(std::memory_order_acquire) && startRequested_.exchange(false) && !running_.load()) startUnitLocked();
}

void QXAudioOutput::stop() {
    {
        platform::MutexLock lock(unitMtx_);
        if (devicePoll_) devicePoll_->cancel();
        devicePoll_.reset();
        desiredRunning_.store(false, std::memory_order_release);
        startRequested_.store(false, std::memory_order_release);
        if (ready_.load(std::memory_order_acquire) && unit_) unit_->stop();
        running_.store(false, std::memory_order_release);
    }
    wakeWriter();
}

void QXAudioOutput::resetInvalidateSettingChannels(int channels) {
    {
        platform::MutexLock lock(publishMtx_);
        epoch_.fetch_add(1, std::memory_order_acq_rel);
        writeAbort_.store(false, std::memory_order_release);
        // Everything queued is stale: the render thread skips it.
        discardUpTo_.store(writeIdx_.load(std::memory_order_acquire), std::memory_order_release);
        // A pending rate switch is dropped, the requested rate stays: the
        // next epoch plays at it from its first block.
        segments_.clear();
        switchAppliedSeq_.store(switchSeq_.load(std::memory_order_acquire), std::memory_order_release);
        switchPlayedFrame_.store(-1, std::memory_order_release);
        if (channels > 0 && channels <= kMaxChannels) channels_.store(channels, std::memory_order_release);
    }
    wakeWriter();
}

void QXAudioOutput::abortWrites() {
    writeAbort_.store(true, std::memory_order_release);
    wakeWriter();
}

void QXAudioOutput::setVolume(float volume) {
    if (!std::isfinite(volume)) return;
    targetGain_.store(std::clamp(volume, 0.0f, kMaxVolume), std::memory_order_release);
}

void QXAudioOutput::wakeWriter() {
    platform::MutexLock lock(spaceMtx_);
    spaceCv_.notifyAll();
}
