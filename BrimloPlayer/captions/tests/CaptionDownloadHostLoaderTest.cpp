// The loader against host libraries built only for the tests: none, one
// without the entry table, one of another version, and a whole one that
// answers when the test says.
#include "captions/CaptionDownloadHostLoader.hpp"

#include "captions/CaptionModel.hpp"

#include "FakeCaptionDownloadHost.hpp"

#include "platform/RunLoop.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

// The build passes this folder in; each library variant sits in a subfolder of it, named by the
// string given to download.
const std::filesystem::path kFrameworks = BRIMLO_TEST_CAPTION_HOST_FRAMEWORKS;

// What one completion reported. The count shows a completion that came twice or not at all, which
// the error alone would hide.
struct Outcome {
    int calls = 0;
    std::optional<platform::Error> error;
};

class CaptionDownloadHostLoaderTest : public ::testing::Test {
protected:
    // The folder is set through a static function, so without this reset it would carry over into
    // the next test.
    void TearDown() override { CaptionDownloadHostLoader::setFrameworksFolderForTesting(std::nullopt); }

    // The callback writes through a reference, so the Outcome must outlive the settling of its
    // request.
    CaptionDownloadHostLoader::Completion recordInto(Outcome& outcome) {
        return [&outcome](std::optional<platform::Error> error) {
            ++outcome.calls;
            outcome.error = std::move(error);
        };
    }
    // Points the loader at the variant before each call, so calls in one test can use different
    // libraries. The languages carry regions on purpose, as one test checks what the host
    // receives.
    void download(const char* variant, Outcome& outcome, std::stop_token stop = {}, void* window = nullptr) {
        CaptionDownloadHostLoader::setFrameworksFolderForTesting(kFrameworks / variant);
        CaptionDownloadHostLoader::download(CaptionLanguage("en-US"), CaptionLanguage("pt-BR"), window, stop,
                                            recordInto(outcome));
    }
    // The condition never holds, so the loop runs for the whole 20 ms and delivers what was queued
    // on it.
    void settle() { loop.runUntil([] { return false; }, std::chrono::milliseconds(20)); }
    // The whole fake, loaded by the loader already.
    static FakeCaptionDownloadHostState& host() {
        // RTLD_NOLOAD hands back only a library that is already loaded. Calling this before a
        // "whole" download therefore fails the expectation instead of loading the library itself.
        const auto path = kFrameworks / "whole" / QX_CAPTION_DOWNLOAD_HOST_FILE;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr);
        auto state = reinterpret_cast<FakeHostStateFunction>(::dlsym(handle, FAKE_HOST_STATE_SYMBOL));
        return *state();
    }
    // Plays the host's reply to one request; a null error means success.
    static void answer(const std::string& id, const QXCaptionDownloadError* error) {
        const auto path = kFrameworks / "whole" / QX_CAPTION_DOWNLOAD_HOST_FILE;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        reinterpret_cast<FakeHostCompleteFunction>(::dlsym(handle, FAKE_HOST_COMPLETE_SYMBOL))(id.c_str(), error);
    }
    // Exactly one call counts, so a cancellation reported twice fails too.
    static bool isCancellation(const Outcome& o) {
        return o.calls == 1 && o.error && isCaptionCancellation(*o.error);
    }

    platform::RunLoop loop;
};

}  // namespace

TEST_F(CaptionDownloadHostLoaderTest, AMissingOrMismatchedLibraryIsToldApart) {
    struct Case {
        const char* variant;
        CaptionDownloadHostLoader::LoadError expected;
    };
    // A library without the table and one of another version end in the same error; only a missing
    // file has its own.
    for (const Case& c : {Case{"missing", CaptionDownloadHostLoader::LoadError::frameworkMissing},
                          Case{"no_table", CaptionDownloadHostLoader::LoadError::classMissing},
                          Case{"other_version", CaptionDownloadHostLoader::LoadError::classMissing}}) {
        SCOPED_TRACE(c.variant);
        Outcome outcome;
        download(c.variant, outcome);
        EXPECT_EQ(outcome.calls, 0) << "never inside the call";
        settle();
        ASSERT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, CaptionDownloadHostLoader::kLoadErrorDomain);
        EXPECT_EQ(outcome.error->code, static_cast<std::int64_t>(c.expected));
    }
}

TEST_F(CaptionDownloadHostLoaderTest, EachCallIsARequestOfItsOwnAndSuccessOrErrorComesBack) {
    int window = 0;
    Outcome first, second;
    download("whole", first, {}, &window);
    download("whole", second, {}, &window);
    auto& state = host();
    ASSERT_EQ(state.pending.size(), 2u) << "the same pair twice: two requests, two panels";
    const auto call = state.calls.back();
    // The regions are gone by the time the host is asked: "en-US" arrives as "en" and "pt-BR" as
    // "pt".
    EXPECT_EQ(call.source, "en");
    EXPECT_EQ(call.target, "pt");
    EXPECT_EQ(call.window, &window);
    EXPECT_EQ(call.requestID.size(), 36u);
    EXPECT_NE(state.pending[0], state.pending[1]);

    // Both ids are copied before the first answer, so the second one does not depend on what
    // answering does to the pending list.
    const std::string firstId = state.pending[0], secondId = state.pending[1];
    answer(firstId, nullptr);
    const QXCaptionDownloadError failed{"dev.brimloplayer.captions.download", 2, "install it with sudo apt install x"};
    answer(secondId, &failed);
    settle();
    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.error);
    ASSERT_EQ(second.calls, 1);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->code, 2);
    EXPECT_EQ(second.error->localizedDescription, "install it with sudo apt install x");
}

TEST_F(CaptionDownloadHostLoaderTest, AStopCancelsTheHostRequestAndEndsOnceAsACancellation) {
    // While the host waits: the cancel reaches it by id, its cancel answer ends the call.
    std::stop_source waiting;
    Outcome during;
    download("whole", during, waiting.get_token());
    const std::string id = host().pending.back();
    waiting.request_stop();
    EXPECT_EQ(during.calls, 0) << "the cancel goes through the main thread";
    settle();
    ASSERT_FALSE(host().cancels.empty());
    EXPECT_EQ(host().cancels.back(), id);
    EXPECT_TRUE(isCancellation(during));

    // Before the call: the host is never asked.
    std::stop_source early;
    early.request_stop();
    Outcome before;
    // The host's record already holds the call from the first part, so the check compares against
    // this count and not against zero.
    const std::size_t callsBefore = host().calls.size();
    download("whole", before, early.get_token());
    settle();
    EXPECT_TRUE(isCancellation(before));
    EXPECT_EQ(host().calls.size(), callsBefore);

    // Just before a success: the success still ends as a cancellation.
    std::stop_source late;
    Outcome raced;
    download("whole", raced, late.get_token());
    const std::string lateId = host().pending.back();
    late.request_stop();
    // The loop has not turned since the stop, so the success arrives while the stop is still
    // fresh. The outcome must follow the stop and not whichever answer came first.
    answer(lateId, nullptr);
    settle();
    EXPECT_TRUE(isCancellation(raced));
}
