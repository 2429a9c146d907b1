// Stand-ins the caption tests share: scripted translation and speech services,
// texts in place of the string tables, the waits of a job shortened to
// nothing, jobs held or ready at once, a save refused as a read-only folder
// or a full disk would, and reading a written file back.
#pragma once

#include "captions/CaptionEngine.hpp"
#include "captions/CaptionModel.hpp"
#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionTranscriber.hpp"
#include "captions/CaptionTranslator.hpp"
#include "support/LocalizedText.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace caption_test {

using namespace std::chrono_literals;

// Texts a test puts in place of the string tables, by key.
using TextTable = std::map<std::string, std::string, std::less<>>;

// A text lookup over the table: a key the table lacks reads as itself.
inline TextLookup textsFrom(TextTable table) {
    return [table = std::move(table)](std::string_view key) {
        const auto it = table.find(key);
        return it == table.end() ? std::string(key) : it->second;
    };
}

// Waits on the calling (job) thread until the job's stop is requested.
inline void blockUntilStopped(const std::stop_token& stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
}

// What a test scripts of the translation service; shared with the fakes the
// engine owns.
struct TranslatorScript {
    std::atomic<int> made{0};
    std::atomic<bool> blockPrepare{false};
    std::atomic<bool> blockTranslate{false};
    std::atomic<bool> inTranslate{false};
    std::atomic<int> failuresLeft{0};
    std::atomic<bool> cancelWithError{false};
    std::atomic<bool> dropOne{false};
    std::mutex mutex;
    std::vector<std::size_t> batchSizes;  // guarded by mutex
};

class FakeTranslator : public CaptionTranslator {
public:
    explicit FakeTranslator(std::shared_ptr<TranslatorScript> script) : script_(std::move(script)) {}
    std::optional<platform::Error> prepare(std::stop_token stop) override {
        if (script_->blockPrepare) {
            blockUntilStopped(stop);
            return captionCancellationError();
        }
        return std::nullopt;
    }
    std::variant<std::vector<std::string>, platform::Error> translate(const std::vector<std::string>& texts,
                                                                     std::stop_token stop) override {
        {
            std::lock_guard guard(script_->mutex);
            script_->batchSizes.push_back(texts.size());
        }
        if (script_->blockTranslate) {
            script_->inTranslate = true;
            blockUntilStopped(stop);
            return captionCancellationError();
        }
        if (script_->cancelWithError) return captionCancellationError();
        if (script_->failuresLeft > 0) {
            --script_->failuresLeft;
            return platform::Error{"test.translation", 7, "service busy", {}};
        }
        std::vector<std::string> out;
        for (const auto& text : texts) out.push_back("FR:" + text);
        if (script_->dropOne && !out.empty()) out.pop_back();
        return out;
    }

private:
    std::shared_ptr<TranslatorScript> script_;
};

struct TranscriberScript {
    std::atomic<bool> blockPrepare{false};
    std::atomic<bool> inPrepare{false};
    std::atomic<bool> blockTranscribe{false};
    std::atomic<bool> inTranscribe{false};
    std::atomic<int> finishes{0};
    std::atomic<int> transcriptions{0};
    std::atomic<std::size_t> lastSampleCount{0};
    bool speak = true;  // one sentence at 0.2 s .. 1.0 s
};

class FakeTranscriber : public CaptionTranscriber {
public:
    explicit FakeTranscriber(std::shared_ptr<TranscriberScript> script) : script_(std::move(script)) {}
    std::optional<platform::Error> prepare(const Progress& progress, std::stop_token stop) override {
        progress(0.5);
        if (script_->blockPrepare) {
            script_->inPrepare = true;
            blockUntilStopped(stop);
            return captionCancellationError();
        }
        progress(1.0);
        return std::nullopt;
    }
    std::variant<std::vector<Segment>, platform::Error> transcribe(const std::vector<std::int16_t>& samples,
                                                                  std::int64_t firstSegment, double startSeconds,
                                                                  std::stop_token stop) override {
        ++script_->transcriptions;
        script_->lastSampleCount = samples.size();
        if (script_->blockTranscribe) {
            script_->inTranscribe = true;
            blockUntilStopped(stop);
            return captionCancellationError();
        }
        if (!script_->speak || startSeconds > 1.0) return std::vector<Segment>{};
        Segment segment{0.2, 1.0, {}};
        segment.words = {CaptionWord{0.2, 0.6, "Hello", 0.9, firstSegment},
                         CaptionWord{0.7, 1.0, " world.", 0.9, firstSegment}};
        return std::vector<Segment>{segment};
    }
    void finish() override { ++script_->finishes; }

private:
    std::shared_ptr<TranscriberScript> script_;
};

// A translation service that answers from the script.
inline CaptionSpeechServices scriptedTranslation(const std::shared_ptr<TranslatorScript>& script) {
    CaptionSpeechServices s;
    s.makeTranslator = [script](const CaptionLanguage&, const CaptionLanguage&) {
        ++script->made;
        return std::make_unique<FakeTranslator>(script);
    };
    return s;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline CaptionEngine::Timing fastTiming() {
    CaptionEngine::Timing timing;
    timing.startWaitStep = 1ms;
    timing.warmUp = 0us;
    timing.windowPause = 0us;
    timing.remoteWindowPause = 0us;
    timing.translationRetryPause = 5ms;
    return timing;
}

// A job whose preparation answers only when stopped: enqueued, it runs (or
// waits in the queue) until the test stops it.
inline CaptionTaskCenter::TaskPtr enqueueHeldJob(CaptionTaskCenter& center, const platform::Url& media,
                                                 const std::string& label = "English") {
    auto task = CaptionTaskCenter::Task::make(
        media, label,
        [](const CaptionTaskCenter::TaskPtr&, const std::shared_ptr<CaptionTaskCenter::PreparationTask>& handle,
           CaptionTaskCenter::PrepareDone done) { handle->onCancel([done] { done(captionCancellationError()); }); });
    return center.enqueue(task, false);
}

// A translation from en_US into French of two existing cues, "Hello." and
// "Bye.", of a 60 s media: a job that needs no speech service.
inline CaptionEngine::Configuration twoCueTranslation(const platform::Url& media) {
    CaptionEngine::Configuration c;
    c.mediaURL = media;
    c.sourceLocale = CaptionLocale("en_US");
    c.targetLanguage = CaptionLanguage("fr");
    c.durationSeconds = 60;
    c.existingCues = std::vector<CaptionSRT::ParsedCue>{{1, 2, "Hello."}, {3, 4, "Bye."}};
    return c;
}

// A speech job on the 2 s audio file given (its first stream), transcribed
// as en_US and translated into French: it writes a transcript too.
inline CaptionEngine::Configuration speechTranslation(const platform::Url& audio) {
    CaptionEngine::Configuration c;
    c.mediaURL = audio;
    c.audioStreamIndex = 0;
    c.sourceLocale = CaptionLocale("en_US");
    c.targetLanguage = CaptionLanguage("fr");
    c.durationSeconds = 2.0;
    return c;
}

// A job whose preparation answers at once with the configuration.
inline CaptionTaskCenter::TaskPtr readyJob(const CaptionEngine::Configuration& c) {
    return CaptionTaskCenter::Task::make(
        c.mediaURL, "en",
        [c](const CaptionTaskCenter::TaskPtr&, const std::shared_ptr<CaptionTaskCenter::PreparationTask>&,
            CaptionTaskCenter::PrepareDone done) {
            done(CaptionTaskCenter::Prepared{CaptionTaskCenter::Ready{c, std::nullopt}});
        });
}

// Once the job reaches its save, the write fails with the error given: the
// caption file's, or with onTranscript the transcript's (the caption file
// written). Holds while the owner it returns lives.
inline std::shared_ptr<CaptionTaskCenter::ListenerOwner> refuseSave(CaptionTaskCenter& center,
                                                                    const CaptionTaskCenter::TaskPtr& task,
                                                                    const platform::Error& error,
                                                                    bool onTranscript = false) {
    auto owner = CaptionTaskCenter::ListenerOwner::make();
    task->setListener({owner, nullptr,
                       [center = &center, error, onTranscript](const CaptionTaskCenter::TaskPtr& t) {
                           if (t->phase.kind != CaptionEngine::Phase::Kind::saving || !t->engine) return;
                           if (!onTranscript) {
                               center->finish(t, CaptionSaveError{t->engine->sidecarURL(), error}.asError());
                           } else if (const auto transcript = t->engine->transcriptURL()) {
                               center->finish(t, CaptionSaveError{*transcript, error}.asError());
                           }
                       },
                       nullptr});
    return owner;
}

}  // namespace caption_test
