// A player window's ranking runs of sibling subtitles: each run ranks the
// subtitle names of the playing file's folder on the window's serial queue
// "dev.brimloplayer.directory-subtitle-ranking" and hands the first 12 names
// to the main thread. Starting a run cancels the previous one; a cancelled
// run's result is never delivered.
//
// Threads: rank and cancel on the main thread; the ranking on the queue;
// completions on the main thread.
#pragma once

#include "platform/DispatchQueue.hpp"
#include "support/CancellationFlag.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// One run's cancellation flag, shared by the window and its ranking work.
using QXDirectorySubtitleRankingCancellation = CancellationFlag;

class SiblingSubtitleRanking {
public:
    static constexpr const char* kQueueLabel = "dev.brimloplayer.directory-subtitle-ranking";
    static constexpr std::size_t kMaxOffered = 12;

    SiblingSubtitleRanking();
    ~SiblingSubtitleRanking();  // cancels the running run
    SiblingSubtitleRanking(const SiblingSubtitleRanking&) = delete;
    SiblingSubtitleRanking& operator=(const SiblingSubtitleRanking&) = delete;

    // Main thread. Ranks the names for the video and calls completion on the
    // main thread with at most 12 names, best first, unless cancelled first.
    void rank(std::string videoFileName, std::vector<std::string> subtitleFileNames, std::string interfaceLanguage,
              std::function<void(std::vector<std::string>)> completion);
    // Main thread. Cancels the running run, if any.
    void cancel();

    const platform::QueuePtr& queue() const { return queue_; }

private:
    platform::QueuePtr queue_;
    std::shared_ptr<QXDirectorySubtitleRankingCancellation> current_;  // main thread
};
