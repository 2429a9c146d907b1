/*
 * Runs each ranking on a serial queue and returns its result through the main thread. A run is
 * identified by its own cancellation flag, shared by the window's object, the queued work and the
 * posted delivery. The queued work captures its inputs and flag but not this object, so it may
 * outlive the window.
 */
#include "folders/SiblingSubtitleRanking.hpp"

#include "folders/SiblingSubtitleMatcher.hpp"

#include "platform/MainExecutor.hpp"

SiblingSubtitleRanking::SiblingSubtitleRanking()
    : queue_(platform::makeSerialQueue(kQueueLabel, platform::Qos::utility)) {}

SiblingSubtitleRanking::~SiblingSubtitleRanking() { cancel(); }

void SiblingSubtitleRanking::cancel() {
    if (current_) current_->cancel();
    current_.reset();
}

void SiblingSubtitleRanking::rank(std::string videoFileName, std::vector<std::string> subtitleFileNames,
                                  std::string interfaceLanguage,
                                  std::function<void(std::vector<std::string>)> completion) {
    // Must precede the new flag: cancel() acts on current_, and afterwards would stop the new run
    // instead.
    cancel();
    auto run = std::make_shared<QXDirectorySubtitleRankingCancellation>();
    current_ = run;
    queue_->async([run, video = std::move(videoFileName), names = std::move(subtitleFileNames),
                   language = std::move(interfaceLanguage), completion = std::move(completion)]() mutable {
        auto ranked = matchSiblingSubtitles(video, names, language, [&run] { return run->isCancelled(); });
        if (ranked.size() > kMaxOffered) ranked.resize(kMaxOffered);
        platform::postToMain([run, ranked = std::move(ranked), completion = std::move(completion)]() mutable {
            // Checked again here: the window may have moved on while the result travelled.
            if (run->isCancelled()) return;
            completion(std::move(ranked));
        });
    });
}
