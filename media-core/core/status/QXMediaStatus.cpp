// The media status role's information and growth readings: the session as
// the window sees it (its picture, a picture shown, playback settled), the
// rows and HDR texts an open's completion built, the decoder's row following
// a decoder replacement, the growth indicators last published joined with the
// index wait, and the role's reset at a stop.
#include "BrimloPlayerZovudArod/QXMediaStatus.hpp"
#include "core/facts/SessionFacts.hpp"

#include "core/status/HdrDescription.hpp"
#include "core/status/MediaInformation.hpp"
#include "core/status/SourceGrowthReport.hpp"

#include "platform/Bundle.hpp"
#include "platform/MainThreadCheck.hpp"

QXMediaStatus::~QXMediaStatus() = default;

void QXMediaStatus::bind(Links links) { links_ = std::move(links); }

void QXMediaStatus::publishMediaInformation(std::optional<qx::MediaInfoInputs> inputs, const std::string& decoderName,
                                            bool showAudio) {
    platform::checkOnMainThread(__func__);
    if (!inputs) {
        rows_.clear();
        return;
    }
    if (!decoderName.empty()) inputs->decoderName = decoderName;
    inputs->showAudio = showAudio;
    qx::MediaInformation info = qx::buildMediaInformation(*inputs);
    rows_ = std::move(info.rows);
    hdrDescription_ = std::move(info.hdrDescription);
    hdrCodecName_ = std::move(info.hdrCodecName);
    hdrStaticDetail_ = std::move(info.hdrStaticDetail);
}

void QXMediaStatus::noteDecoderName(const std::string& name) {
    platform::checkOnMainThread(__func__);
    if (rows_.empty()) return;
    rows_[platform::localizedString("media.decoder")] =
        name.empty() ? platform::localizedString("media.value.none") : name;
}

QXVideoInfo QXMediaStatus::videoInfo() const {
    platform::checkOnMainThread(__func__);
    return links_.host->statusVideoInfo();
}

bool QXMediaStatus::audioOnlySession() const { return links_.facts->audioOnly(); }

bool QXMediaStatus::hasEverPresentedThisSession() const {
    platform::checkOnMainThread(__func__);
    return links_.host->statusEverPresented();
}

bool QXMediaStatus::backgroundDirectoryScanReady() const {
    platform::checkOnMainThread(__func__);
    return links_.host->statusBackgroundScanReady();
}

bool QXMediaStatus::backgroundWorkIdle() const { return links_.host->statusBackgroundWorkIdle(); }

std::map<std::string, std::string> QXMediaStatus::mediaInfo() const {
    platform::checkOnMainThread(__func__);
    if (rows_.empty()) return {};
    std::map<std::string, std::string> out = rows_;
    if (auto status = links_.host->statusDoviProcessing())
        out[platform::localizedString("media.doviProcessing")] = *status;
    return out;
}

std::optional<std::string> QXMediaStatus::hdrDescription() const {
    platform::checkOnMainThread(__func__);
    return hdrDescription_;
}

std::optional<std::string> QXMediaStatus::hdrDetailDescription() const {
    platform::checkOnMainThread(__func__);
    qx::HdrDetailInputs in;
    in.staticDetail = hdrStaticDetail_;
    in.codecName = hdrCodecName_;
    // The prepared decoder's name, published by the completion of the open (the
    // preparation's own copy belongs to the open queue and is not read here).
    if (std::string decoder = links_.facts->media().decoderName; !decoder.empty()) in.preparedDecoderName = decoder;
    in.doviStatus = links_.host->statusDoviProcessing();
    in.outputModeDescription = links_.host->statusOutputMode();
    return qx::hdrDetailDescription(in);
}

bool QXMediaStatus::sourceGrowing() const {
    platform::checkOnMainThread(__func__);
    return links_.growth->published().growing;
}

bool QXMediaStatus::sourceWaiting() const {
    platform::checkOnMainThread(__func__);
    return links_.growth->published().waiting || indexWaiting_;
}

bool QXMediaStatus::sourceStalled() const {
    platform::checkOnMainThread(__func__);
    return links_.growth->published().stalled || indexWaitStalled();
}

bool QXMediaStatus::contentSearching() const {
    platform::checkOnMainThread(__func__);
    return links_.growth->contentSearching();
}

bool QXMediaStatus::sourceWaitingForIndex() const {
    platform::checkOnMainThread(__func__);
    return indexWaiting_;
}

void QXMediaStatus::resetForStop() {
    platform::checkOnMainThread(__func__);
    cancelIndexWait();
    rows_.clear();
    hdrDescription_.reset();
    hdrStaticDetail_.reset();
    hdrCodecName_.reset();
    snapshotCache_.reset();
    damageNotifyPending_ = false;
    damageNotifyWallUs_ = 0;
}
