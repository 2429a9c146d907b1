/*
 * Checks how engine result codes become the errors a host sees: domain, code, description and the
 * user info entries for phase, diagnosis and terminal. The fixture installs a test host bundle
 * first, so descriptions can be compared as plain keys. Open failures run through a table, while
 * URL, read and decode errors are checked one by one, with expectUserInfo shared between them.
 */
#include "core/policies/EngineErrors.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "TestHostBundle.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

namespace {

using qx::OpenFailureHint;

// A host bundle without the engine's keys but the read-warning texts: every
// other description is its key.
class EngineErrors : public ::testing::Test {
protected:
    void SetUp() override { coretest::useTestHostBundle(); }
};

// Expects exactly three user info entries, so an extra key added to the engine's errors fails here
// too.
void expectUserInfo(const platform::Error& e, const char* phase, const char* diagnosis, bool terminal) {
    EXPECT_EQ(e.userInfo.size(), 3u);
    EXPECT_EQ(e.stringInfo(QXPlayerErrorPhaseKey), phase);
    EXPECT_EQ(e.stringInfo(QXPlayerErrorDiagnosisKey), diagnosis);
    // Stops the helper when the key is absent, so the value below is compared only if it was
    // really set. The calling test still goes on.
    ASSERT_TRUE(e.userInfo.count(QXPlayerErrorTerminalKey));
    EXPECT_EQ(e.boolInfo(QXPlayerErrorTerminalKey), terminal);
}

// The first three rows give codes that decide the diagnosis whatever the hint says: no streams
// with a zeroHead hint is still noPlayableTrack. The other codes follow the hint. The last two
// rows differ only in indexWaitKept, which changes the diagnosis but not the description.
TEST_F(EngineErrors, OpenFailuresMapCodesByValueAndEverythingElseByHint) {
    struct Case {
        int code;
        OpenFailureHint hint;
        bool indexWaitKept;
        const char* description;
        const char* diagnosis;
    } cases[] = {
        {qx::kPrepNoStreams, OpenFailureHint::zeroHead, false, "error.noPlayableTrack", "noPlayableTrack"},
        {qx::kPrepNoDecoder, OpenFailureHint::indexAtTail, false, "error.decoderCreateFailed", "decoderCreate"},
        {qx::kPrepDoviUnsupported, OpenFailureHint::openFailed, false, "error.doviMetadataUnsupported",
         "doviMetadataUnsupported"},
        {AVERROR_INVALIDDATA, OpenFailureHint::openFailed, false, "error.openFailed", "openFailed"},
        {qx::kPrepSizelessVideo, OpenFailureHint::zeroHead, false, "error.openFailed.zeroHead", "zeroHead"},
        {qx::kPrepOvertaken, OpenFailureHint::missingMetadata, false, "error.openFailed.missingMetadata",
         "missingMetadata"},
        {AVERROR_INVALIDDATA, OpenFailureHint::indexAtTail, false, "error.openFailed.indexAtTail", "indexAtTail"},
        {AVERROR_INVALIDDATA, OpenFailureHint::indexAtTail, true, "error.openFailed.indexAtTail",
         "indexAtTailDownloading"},
    };
    for (const auto& c : cases) {
        const platform::Error e = qx::openFailureError(c.code, c.hint, c.indexWaitKept);
        EXPECT_EQ(e.domain, "QXDemuxerError");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.localizedDescription, c.description);
        expectUserInfo(e, "open", c.diagnosis, true);
    }
}

TEST_F(EngineErrors, UrlReadAndDecodeErrors) {
    const platform::Error url = qx::urlError();
    EXPECT_EQ(url.domain, "QXURLError");
    EXPECT_EQ(url.code, -1);
    EXPECT_EQ(url.localizedDescription, "error.localFilesOnly");
    expectUserInfo(url, "open", "url", true);

    const platform::Error read = qx::readWarningError(AVERROR_INVALIDDATA, "error.op.read");
    // The literal is the value of AVERROR_INVALIDDATA, so the FFmpeg code must reach the host
    // unchanged.
    EXPECT_EQ(read.code, -1094995529);
    EXPECT_EQ(read.domain, "QXDemuxerError");
    expectUserInfo(read, "read", "readWarning", false);

    const platform::Error dovi = qx::decodeError(qx::kPrepDoviUnsupported);
    EXPECT_EQ(dovi.domain, "QXDecodeError");
    EXPECT_EQ(dovi.code, -9106);
    expectUserInfo(dovi, "decode", "doviMetadataUnsupported", true);
    // A code without a diagnosis of its own falls back to decodeFailed but keeps its number.
    const platform::Error failed = qx::decodeError(-102);
    EXPECT_EQ(failed.code, -102);
    EXPECT_EQ(failed.localizedDescription, "error.decodeFailed");
    expectUserInfo(failed, "decode", "decodeFailed", true);
}

TEST_F(EngineErrors, ReadWarningFillsTheTableTextWithoutPrintf) {
    // The table's own "%s %n" stay text: the table is never a printf format.
    const platform::Error e = qx::readWarningError(AVERROR_EOF, "error.op.read");
    // Only the FFmpeg error text is filled in, and the specifiers after it must come through as
    // they stand.
    EXPECT_EQ(e.localizedDescription, "Reading failed: " + qx::ffmpegErrorText(AVERROR_EOF) + " %s %n");
}

}  // namespace
