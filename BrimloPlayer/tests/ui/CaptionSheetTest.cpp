// The caption sheet under the offscreen platform: the initial mode for the
// sources and languages offered, the preselected targets, the source the
// player shows, the background target check (filtering, reset, cache,
// cancel), the caption file made earlier, and the choice it answers with.
// Also the controller's way to the sheet: the options it gathers and the
// notice when nothing can be offered.
#include "ui/CaptionSheet.hpp"

#include "captions/CaptionsController.hpp"
#include "support/LocalizedText.hpp"
#include "QtTestSupport.hpp"
#include "doubles/ScopedTextLookup.hpp"

#include "platform/LocalizedFormat.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Builds a URL by name only. Nothing is created on disk, so what the tests expect rests on the
// names handed to the sheet.
platform::Url file(const std::string& name) { return platform::Url::fileURL("/media/films/" + name); }

// Keeps the order and any duplicates as given, so a test can hand over an unsorted list and see
// the sheet sort it.
std::vector<CaptionLanguage> languages(std::initializer_list<const char*> ids) {
    std::vector<CaptionLanguage> out;
    for (const char* id : ids) out.emplace_back(id);
    return out;
}

std::vector<CaptionLocale> locales(std::initializer_list<const char*> ids) {
    std::vector<CaptionLocale> out;
    for (const char* id : ids) out.emplace_back(id);
    return out;
}

std::string dataOf(const QComboBox* popup) {
    const QVariant data = popup->currentData();
    return data.typeId() == QMetaType::QString ? data.toString().toStdString() : std::string("<none>");
}

// A combo box has no enabled flag per row, so it is read from the model's item. The popup must
// still use a QStandardItemModel and the row must exist, otherwise a null pointer is dereferenced.
bool itemEnabled(QComboBox* popup, int row) {
    return qobject_cast<QStandardItemModel*>(popup->model())->item(row)->isEnabled();
}

// A support check answered by the test.
struct ScriptedCheck {
    // One call of the check, kept whole so that the test can answer it later, out of order, or
    // after it was cancelled.
    struct Request {
        std::string source;
        std::vector<std::string> targets;  // minimal identifiers asked about
        // Shared with the sheet, which sets it when it gives the check up. The tests only read it.
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::function<void(std::set<std::string>)> done;
    };
    // In the order asked. A further check may move the elements, so index into the vector again
    // after each language change instead of keeping a reference.
    std::vector<Request> requests;
    CaptionSheet::SupportCheck check() {
        // Records the question and never calls done itself, so the sheet stays in its checking
        // state until the test answers. The lambda holds this pointer, so the ScriptedCheck must
        // stay in place for as long as the sheet may ask.
        return [this](const std::string& source, const std::vector<CaptionLanguage>& targets,
                      std::shared_ptr<std::atomic<bool>> cancelled, std::function<void(std::set<std::string>)> done) {
            std::vector<std::string> asked;
            for (const CaptionLanguage& target : targets) asked.push_back(target.minimalIdentifier());
            requests.push_back({source, std::move(asked), std::move(cancelled), std::move(done)});
        };
    }
};

// The order of the members matters: destruction runs backwards, so the dialog goes first, then the
// sheet, and last the check whose address the sheet's callback holds.
struct Sheet {
    ScriptedCheck check;
    std::shared_ptr<CaptionSheet> sheet;
    std::unique_ptr<QDialog> dialog;

    explicit Sheet(CaptionSheetOptions options) {
        // Tests that don't care about the media file get film.mkv. Those that match earlier
        // caption files set their own URL.
        if (options.mediaURL.path().empty()) options.mediaURL = file("film.mkv");
        sheet = CaptionSheet::make(std::move(options), check.check());
        // The dialog has no parent, so the unique_ptr is its only owner. It is built but not
        // shown, which is why the tests ask isHidden(), a widget's own state: isVisible() would be
        // false for everything in it.
        dialog.reset(sheet->buildAlert(nullptr));
    }
    // Answers the sheet as a pressed button would and expects exactly one callback, also when
    // there is no choice to give. The sheet can be finished again afterwards, as the test of the
    // earlier caption file does.
    std::optional<CaptionSheetChoice> finish(int response) {
        std::optional<CaptionSheetChoice> out;
        int calls = 0;
        // The lambda writes to locals by reference, so the callback has to run before finish
        // returns.
        sheet->finish(response, [&](std::optional<CaptionSheetChoice> choice) {
            ++calls;
            out = std::move(choice);
        });
        EXPECT_EQ(calls, 1);
        return out;
    }
    // Row 0 is automatic detection and the locales follow from row 1. The change is reported by
    // hand, with the popup as sender, as a user's pick would be.
    void chooseLanguage(int row) {
        sheet->languagePopup()->setCurrentIndex(row);
        sheet->selectionChanged(sheet->languagePopup());
    }
    // Row 0 is the no-translation item and the targets follow from row 1. Choosing the row that is
    // already current emits no index change in Qt, so the direct call is what makes such a pick
    // count.
    void chooseSpeechTarget(int row) {
        sheet->speechTargetPopup()->setCurrentIndex(row);
        sheet->selectionChanged(sheet->speechTargetPopup());
    }
};

TEST(CaptionSheet, InitialModeFollowsWhatIsOffered) {
    struct Case {
        const char* name;
        bool sources;
        bool spoken;
        bool subtitleOn, subtitleEnabled, speechOn, speechEnabled;
    };
    // Subtitles win when both modes are possible, and speech is checked only when it is the sole
    // one. With neither, the subtitle radio stays checked but disabled, so the pair still has a
    // selection.
    const Case cases[] = {
        {"both", true, true, true, true, false, true},
        {"no subtitle sources", false, true, false, false, true, true},
        {"no spoken languages", true, false, true, true, false, false},
        {"neither", false, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionSheetOptions options;
        if (c.sources) options.sources = {CaptionEmbeddedSubtitle{2, "English"}};
        if (c.spoken) options.locales = locales({"en_US"});
        // The same target in each case, so that only the sources and the spoken languages vary.
        options.targets = languages({"fr"});
        Sheet s(options);
        EXPECT_EQ(s.sheet->subtitleRadio()->isChecked(), c.subtitleOn);
        EXPECT_EQ(s.sheet->subtitleRadio()->isEnabled(), c.subtitleEnabled);
        EXPECT_EQ(s.sheet->speechRadio()->isChecked(), c.speechOn);
        EXPECT_EQ(s.sheet->speechRadio()->isEnabled(), c.speechEnabled);
        EXPECT_EQ(s.sheet->subtitlePopup()->count(), c.sources ? 1 : 0);
        // The popup follows the checked mode, not what is available: in the case "both" the speech
        // radio is enabled, yet the popup is disabled because subtitles are checked.
        EXPECT_EQ(s.sheet->languagePopup()->isEnabled(), c.speechOn);
        if (!c.sources && !c.spoken) {
            // With both modes disabled even the confirming button must answer with no choice.
            EXPECT_FALSE(s.finish(CaptionSheet::kFirstButtonResponse));
        }
    }
}

TEST(CaptionSheet, PreselectsTheTargetOfTheInterfaceLanguage) {
    struct Case {
        const char* ui;
        std::vector<CaptionLanguage> targets;
        const char* subtitleTarget;
        const char* speechTarget;
    };
    const Case cases[] = {
        {"zh-Hant", languages({"zh-Hant", "en", "zh-Hans"}), "zh-Hant", "zh-Hant"},
        // No target is Australian English itself: the first English one in sorted order.
        {"en-AU", languages({"fr", "en-GB", "de", "en-US"}), "en", "en"},
        {"ja", languages({"fr", "de"}), "de", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ui);
        CaptionSheetOptions options;
        options.uiLanguage = c.ui;
        options.targets = c.targets;
        options.locales = locales({"en_US"});
        Sheet s(options);
        // With no subtitle source the sheet is in speech mode here, yet both target popups are
        // filled and preselected, ready for a change of mode.
        EXPECT_EQ(dataOf(s.sheet->subtitleTargetPopup()), c.subtitleTarget);
        EXPECT_EQ(dataOf(s.sheet->speechTargetPopup()), c.speechTarget);
    }
}

TEST(CaptionSheet, NamesBothChineseScriptsApartAndSortsTheLists) {
    CaptionSheetOptions options;
    options.targets = languages({"zh-Hant", "zh-Hans", "de"});
    options.locales = locales({"fr_FR", "en_US"});
    Sheet s(options);
    QComboBox* targets = s.sheet->subtitleTargetPopup();
    // Three targets give three rows: unlike the speech popup, this one has no no-translation item
    // in front. Row 0 is therefore "de".
    ASSERT_EQ(targets->count(), 3);
    EXPECT_EQ(targets->itemData(1).toString(), "zh-Hans");
    EXPECT_EQ(targets->itemData(2).toString(), "zh-Hant");
    // The expected names are made in the interface's own locale, so the test holds whatever
    // language it runs in. The final inequality is still needed, since two identical names would
    // pass both comparisons before it.
    const CaptionLocale display = captionInterfaceLocale();
    EXPECT_EQ(targets->itemText(1).toStdString(), captionLanguageDisplayName(CaptionLanguage("zh-Hans"), display));
    EXPECT_EQ(targets->itemText(2).toStdString(), captionLanguageDisplayName(CaptionLanguage("zh-Hant"), display));
    EXPECT_NE(targets->itemText(1), targets->itemText(2));
    // Automatic detection first, then the locales by identifier.
    QComboBox* spoken = s.sheet->languagePopup();
    // Two locales and the automatic item in front of them. They were given as fr_FR, en_US and
    // come out the other way round.
    ASSERT_EQ(spoken->count(), 3);
    EXPECT_EQ(spoken->itemText(0).toStdString(), localizedText("captions.language.auto"));
    EXPECT_EQ(spoken->itemData(1).toString(), "en_US");
    EXPECT_EQ(spoken->itemData(2).toString(), "fr_FR");
}

TEST(CaptionSheet, OpensOnTheSubtitleThePlayerShows) {
    CaptionSheetOptions options;
    options.sources = {CaptionEmbeddedSubtitle{2, "English"}, CaptionEmbeddedSubtitle{3, "Deutsch"}, file("a.srt"),
                       file("b.srt")};
    options.targets = languages({"fr"});
    // This is the track's number, not its row: track 3 is the second source, so row 1 is expected.
    options.displayedEmbeddedSubtitle = 3;
    {
        Sheet s(options);
        EXPECT_EQ(s.sheet->subtitlePopup()->currentIndex(), 1);
        EXPECT_EQ(s.sheet->subtitlePopup()->itemText(2), "a.srt");
        const auto choice = s.finish(CaptionSheet::kFirstButtonResponse);
        ASSERT_TRUE(choice);
        const auto& mode = std::get<CaptionSheetChoice::Subtitle>(choice->mode);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments. If the choice held an external file instead, std::get would throw and fail
        // the test.
        EXPECT_EQ(std::get<CaptionEmbeddedSubtitle>(mode.source), (CaptionEmbeddedSubtitle{3, "Deutsch"}));
        ASSERT_TRUE(choice->target);
        EXPECT_EQ(choice->target->minimalIdentifier(), "fr");
        EXPECT_FALSE(choice->useExisting);
    }
    // With -1 no embedded track matches, so the external file decides. Two embedded tracks and
    // a.srt come before b.srt, which puts it at row 3.
    options.displayedEmbeddedSubtitle = -1;
    options.displayedExternalSubtitle = file("b.srt");
    Sheet s(options);
    EXPECT_EQ(s.sheet->subtitlePopup()->currentIndex(), 3);
}

TEST(CaptionSheet, FiltersTargetsForTheSpokenLanguageAndKeepsTheResult) {
    CaptionSheetOptions options;
    options.uiLanguage = "de";
    options.locales = locales({"en_US", "fr_FR"});
    options.targets = languages({"de", "es"});
    Sheet s(options);
    CaptionSheet& sheet = *s.sheet;
    ASSERT_TRUE(sheet.speechRadio()->isChecked());
    // The rows of the speech targets from here on: 0 no translation, 1 "de", 2 "es".
    EXPECT_EQ(dataOf(sheet.speechTargetPopup()), "de");
    EXPECT_TRUE(s.check.requests.empty()) << "automatic detection filters nothing";

    s.chooseLanguage(1);  // en_US
    ASSERT_EQ(s.check.requests.size(), 1u);
    EXPECT_EQ(s.check.requests[0].source, "en_US");
    // While the answer is pending both the target popup and the confirm button are locked, so
    // nobody can confirm a target that may turn out to be unsupported.
    EXPECT_TRUE(sheet.checkingTargetSupport());
    EXPECT_FALSE(sheet.speechTargetPopup()->isEnabled());
    EXPECT_FALSE(sheet.confirmButton()->isEnabled());
    EXPECT_EQ(sheet.targetSupportHint()->text().toStdString(), localizedText("captions.target.checking"));

    // Nothing can be translated from it: only the no-translation item stays.
    s.check.requests[0].done({});
    // The answer unlocks the sheet. "de" was selected and is now disabled, so the selection falls
    // back to row 0, and the reset is remembered so that the hint can explain it.
    EXPECT_FALSE(sheet.checkingTargetSupport());
    EXPECT_TRUE(sheet.confirmButton()->isEnabled());
    EXPECT_TRUE(itemEnabled(sheet.speechTargetPopup(), 0));
    EXPECT_FALSE(itemEnabled(sheet.speechTargetPopup(), 1));
    EXPECT_FALSE(itemEnabled(sheet.speechTargetPopup(), 2));
    EXPECT_EQ(sheet.speechTargetPopup()->currentIndex(), 0);
    EXPECT_TRUE(sheet.targetWasReset());
    EXPECT_EQ(sheet.targetSupportHint()->text().toStdString(), localizedText("captions.target.resetToTranscription"));
    // Row 0 is already current, but picking it deliberately accepts the reset, so the flag and its
    // hint go away.
    s.chooseSpeechTarget(0);
    EXPECT_FALSE(sheet.targetWasReset());
    EXPECT_TRUE(sheet.targetSupportHint()->text().isEmpty());
    EXPECT_TRUE(sheet.targetSupportHint()->isHidden());

    s.chooseLanguage(2);  // fr_FR: a second check
    ASSERT_EQ(s.check.requests.size(), 2u);
    // Only "es" is supported from French, so row 2 is enabled again and row 1 is not. The two
    // languages must have separate results.
    s.check.requests[1].done({"es"});
    EXPECT_FALSE(itemEnabled(sheet.speechTargetPopup(), 1));
    EXPECT_TRUE(itemEnabled(sheet.speechTargetPopup(), 2));

    // Back to a language examined before: filtered at once, no new check.
    s.chooseLanguage(1);
    // The remembered answer for en_US was the empty set, so "es", enabled a moment ago for fr_FR,
    // is disabled again without a third request.
    EXPECT_EQ(s.check.requests.size(), 2u);
    EXPECT_FALSE(sheet.checkingTargetSupport());
    EXPECT_FALSE(itemEnabled(sheet.speechTargetPopup(), 2));
    // An empty answer is kept like any other. If it were taken for "not checked yet", en_US would
    // have been asked about again.
    EXPECT_EQ(sheet.supportedTargetsBySource().size(), 2u);

    const auto choice = s.finish(CaptionSheet::kFirstButtonResponse);
    ASSERT_TRUE(choice);
    const auto& speech = std::get<CaptionSheetChoice::Speech>(choice->mode);
    ASSERT_TRUE(speech.locale);
    EXPECT_EQ(speech.locale->identifier(), "en_US");
    // Row 0 stands for plain transcription and gives no target, while the locale is set because a
    // language was chosen instead of detection.
    EXPECT_FALSE(choice->target);
}

TEST(CaptionSheet, ATargetInTheSpokenLanguageIsOfferedWithoutBeingAskedAbout) {
    CaptionSheetOptions options;
    options.uiLanguage = "en-AU";
    options.locales = locales({"en_US", "zh-Hans-CN"});
    options.targets = languages({"en", "es", "zh-Hans", "zh-Hant"});
    Sheet s(options);
    CaptionSheet& sheet = *s.sheet;
    EXPECT_EQ(dataOf(sheet.speechTargetPopup()), "en");

    s.chooseLanguage(1);  // en_US
    ASSERT_EQ(s.check.requests.size(), 1u);
    // "en" is left out of the question because the spoken en_US is the same language. The other
    // three targets are asked about in their sorted order.
    EXPECT_EQ(s.check.requests[0].targets, (std::vector<std::string>{"es", "zh-Hans", "zh-Hant"}))
        << "English into English is no pair to look for";
    s.check.requests[0].done({});
    // The answer was empty, yet row 1, "en", stays enabled: a target in the spoken language
    // doesn't depend on the check. As the selected item survives, there is no reset either.
    EXPECT_TRUE(itemEnabled(sheet.speechTargetPopup(), 1)) << "English stays: the job transcribes only";
    EXPECT_FALSE(itemEnabled(sheet.speechTargetPopup(), 2));
    EXPECT_EQ(dataOf(sheet.speechTargetPopup()), "en");
    EXPECT_FALSE(sheet.targetWasReset());

    s.chooseLanguage(2);  // zh-Hans-CN: Simplified Chinese needs no translation, Traditional does
    ASSERT_EQ(s.check.requests.size(), 2u);
    // The script counts, not just the language: zh-Hans matches the spoken zh-Hans-CN and is left
    // out, while zh-Hant remains in the question.
    EXPECT_EQ(s.check.requests[1].targets, (std::vector<std::string>{"en", "es", "zh-Hant"}));
    s.check.requests[1].done({});
    // Row 3 is "zh-Hans", allowed without being asked about. Row 4 is "zh-Hant", which the empty
    // answer rules out.
    EXPECT_TRUE(itemEnabled(sheet.speechTargetPopup(), 3));
    EXPECT_FALSE(itemEnabled(sheet.speechTargetPopup(), 4));

    // Only targets in the spoken language: answered at once, nothing asked.
    CaptionSheetOptions english;
    english.locales = locales({"en_US"});
    english.targets = languages({"en"});
    Sheet only(english);
    only.chooseLanguage(1);
    // Once the target in the spoken language is left out, no target remains to ask about. The
    // sheet must not wait in its checking state, since no answer would ever end it.
    EXPECT_TRUE(only.check.requests.empty());
    EXPECT_FALSE(only.sheet->checkingTargetSupport());
    EXPECT_TRUE(itemEnabled(only.sheet->speechTargetPopup(), 1));
}

TEST(CaptionSheet, ACheckThatIsSupersededOrCancelledLeavesNoTrace) {
    CaptionSheetOptions options;
    options.locales = locales({"en_US", "fr_FR"});
    options.targets = languages({"de"});
    Sheet s(options);
    s.chooseLanguage(1);
    // Changing the language while a check runs cancels that check and starts another, so two
    // requests exist and only the second may still have an effect.
    s.chooseLanguage(2);
    ASSERT_EQ(s.check.requests.size(), 2u);
    EXPECT_TRUE(s.check.requests[0].cancelled->load());
    s.check.requests[0].done({"de"});  // a late answer for the earlier choice
    // The late answer must neither be remembered nor end the check that is still running for
    // fr_FR.
    EXPECT_TRUE(s.sheet->supportedTargetsBySource().empty());
    EXPECT_TRUE(s.sheet->checkingTargetSupport());

    // The first button cannot give a choice while a check runs; cancel gives none.
    EXPECT_FALSE(s.finish(CaptionSheet::kFirstButtonResponse));
    // Finishing cancels the running check even though the button gave no choice, and an answer
    // that arrives afterwards is dropped too.
    EXPECT_TRUE(s.check.requests[1].cancelled->load());
    s.check.requests[1].done({"de"});
    EXPECT_TRUE(s.sheet->supportedTargetsBySource().empty());

    // The options can be used again because the first Sheet took its own copy. This one ends
    // through the cancel button and must cancel its check in the same way.
    Sheet other(options);
    other.chooseLanguage(1);
    EXPECT_FALSE(other.finish(CaptionSheet::kCancelResponse));
    EXPECT_TRUE(other.check.requests[0].cancelled->load());
    EXPECT_TRUE(other.sheet->supportedTargetsBySource().empty());
}

TEST(CaptionSheet, OffersTheCaptionFileMadeEarlier) {
    CaptionSheetOptions options;
    options.mediaURL = file("film.mkv");
    options.locales = locales({"en_US"});
    options.targets = languages({"en", "fr"});
    options.uiLanguage = "en";
    // A translated file is named after the media file, then the target, then the spoken language:
    // "fr.en" is French made from English speech. A transcription has a single tag. The last entry
    // belongs to another film.
    options.existingSidecars = {file("film.mkv.ai.en.srt"), file("film.mkv.ai.fr.en.srt"), file("other.mkv.ai.en.srt")};
    Sheet s(options);
    CaptionSheet& sheet = *s.sheet;
    // Detection with the English target: no file translated into English.
    EXPECT_FALSE(sheet.existingURL());
    EXPECT_TRUE(sheet.regenerateCheck()->isHidden());
    EXPECT_TRUE(sheet.existingHint()->text().isEmpty());
    EXPECT_EQ(sheet.confirmButton()->text().toStdString(), localizedText("captions.button.generate"));

    s.chooseLanguage(1);  // en_US: spoken language and target share the tag, so the target is ignored
    ASSERT_EQ(s.check.requests.size(), 1u);
    // Both targets stay enabled, so "en" remains selected. Target and speech are then both
    // English, which makes the job a plain transcription and finds the file with the single tag.
    s.check.requests[0].done({"en", "fr"});
    EXPECT_EQ(dataOf(sheet.speechTargetPopup()), "en");
    ASSERT_TRUE(sheet.existingURL());
    EXPECT_EQ(sheet.existingURL()->lastPathComponent(), "film.mkv.ai.en.srt");
    EXPECT_FALSE(sheet.regenerateCheck()->isHidden());
    EXPECT_EQ(sheet.confirmButton()->text().toStdString(), localizedText("captions.button.useExisting"));
    // The expected hint goes through the same lookup and formatting, so the comparison doesn't
    // depend on the interface language.
    EXPECT_EQ(sheet.existingHint()->text().toStdString(),
              platform::formatLocalized(localizedText("captions.existing.file"), std::string("film.mkv.ai.en.srt")));

    s.chooseSpeechTarget(2);  // French: the translated file
    ASSERT_TRUE(sheet.existingURL());
    EXPECT_EQ(sheet.existingURL()->lastPathComponent(), "film.mkv.ai.fr.en.srt");
    auto choice = s.finish(CaptionSheet::kFirstButtonResponse);
    ASSERT_TRUE(choice && choice->useExisting);
    EXPECT_EQ(choice->useExisting->lastPathComponent(), "film.mkv.ai.fr.en.srt");

    sheet.regenerateCheck()->setChecked(true);  // sends the selection change
    EXPECT_EQ(sheet.confirmButton()->text().toStdString(), localizedText("captions.button.regenerate"));
    // The same sheet is finished a second time. With the box ticked the choice carries no existing
    // file but keeps the French target, so the captions are made anew.
    choice = s.finish(CaptionSheet::kFirstButtonResponse);
    ASSERT_TRUE(choice);
    EXPECT_FALSE(choice->useExisting);
    ASSERT_TRUE(choice->target);
    EXPECT_EQ(choice->target->minimalIdentifier(), "fr");
}

// Hints coming and going (the target check, the caption file made earlier
// and its regenerate box) leave the sheet's size and its buttons where they were.
TEST(CaptionSheet, KeepsItsSizeAsHintsComeAndGo) {
    CaptionSheetOptions options;
    options.mediaURL = file("film.mkv");
    options.locales = locales({"en_US"});
    options.targets = languages({"en", "fr"});
    options.uiLanguage = "en";
    options.existingSidecars = {file("film.mkv.ai.en.srt")};
    Sheet s(options);
    CaptionSheet& sheet = *s.sheet;
    s.dialog->show();
    // adjustSize() lets the dialog take the size its contents ask for, so a hint that claimed
    // extra room would change the result. The events are drained before reading, so that pending
    // layout work is done.
    const auto measure = [&] {
        s.dialog->adjustSize();
        drainEvents();
        // The button's right edge and height: its left edge follows its title.
        const QRect button(sheet.confirmButton()->mapTo(s.dialog.get(), QPoint(0, 0)), sheet.confirmButton()->size());
        return std::make_pair(s.dialog->size(), QPoint(button.right(), button.top()));
    };
    // The starting point has to be the sheet without either hint, otherwise the comparisons below
    // would prove nothing.
    ASSERT_TRUE(sheet.targetSupportHint()->isHidden() && sheet.existingHint()->isHidden());
    // This result is thrown away: the first pass after showing may still move things, so only the
    // second one serves as the reference.
    measure();  // laid out once shown
    const auto bare = measure();

    s.chooseLanguage(1);  // the check runs: its hint shows
    ASSERT_FALSE(sheet.targetSupportHint()->isHidden());
    EXPECT_EQ(measure(), bare) << "with the checking hint";
    ASSERT_EQ(s.check.requests.size(), 1u);
    // The answer swaps the hints: the checking text goes, while the hint for the earlier file and
    // the regenerate box appear. The size must hold through that too.
    s.check.requests[0].done({"en", "fr"});
    ASSERT_FALSE(sheet.existingHint()->isHidden());
    ASSERT_FALSE(sheet.regenerateCheck()->isHidden());
    EXPECT_EQ(measure(), bare) << "with the caption file made earlier";
    s.chooseSpeechTarget(0);  // no target: no file of that kind
    EXPECT_EQ(measure(), bare);
}

// A very long file name is shortened in the middle to fit the hint's lines.
TEST(CaptionSheet, AVeryLongFileNameFitsTheHint) {
    // Replaces the looked-up text for the length of the test, so the room left for the name
    // doesn't depend on a translation. The file name takes the place of %@.
    const ScopedTextLookup texts{{"captions.existing.file", "Subtitles made earlier: %@"}};
    CaptionSheetOptions options;
    // 400 letters and ".mkv" make 404 characters. The caption file adds ".ai.en.srt", 10 more, for
    // 414 in all, too long to be shown whole.
    const std::string name = std::string(400, 'x') + ".mkv";
    options.mediaURL = file(name);
    options.locales = locales({"en_US"});
    options.targets = languages({"en", "fr"});
    options.uiLanguage = "en";
    options.existingSidecars = {file(name + ".ai.en.srt")};
    Sheet s(options);
    s.chooseLanguage(1);
    ASSERT_EQ(s.check.requests.size(), 1u);
    s.check.requests[0].done({"en", "fr"});
    ASSERT_TRUE(s.sheet->existingURL());
    const QString shown = s.sheet->existingHint()->text();
    // U+2026 is the ellipsis that marks the cut. The ending checked next tells one caption file of
    // a film from another, so it must not be the part that is cut away.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(".ai.en.srt")) << "the end of the name stays";
}

// ---- the controller's way to the sheet ----

TEST(CaptionSheetRequest, GathersTheSourcesAndLanguagesThenPresentsTheSheet) {
    CaptionsController controller;
    // Two spellings of one locale, underscore and hyphen, which the controller has to merge before
    // it offers them.
    controller.languageProbeServices.speechLocales = [] { return std::vector<std::string>{"en_US", "en-US"}; };
    controller.languageProbeServices.translationLanguages = [] { return std::vector<std::string>{"es", "en"}; };
    std::vector<std::string> statuses;
    int hides = 0;
    std::optional<CaptionSheetOptions> presented;
    std::function<void(std::optional<CaptionSheetChoice>)> answer;
    controller.presenter.showStatus = [&](const std::string& text, std::function<void()>,
                                          const std::optional<std::string>&) { statuses.push_back(text); };
    controller.presenter.hideStatus = [&] { ++hides; };
    controller.presenter.presentCaptionSheet = [&](const CaptionSheetOptions& options,
                                                   std::function<void(std::optional<CaptionSheetChoice>)> done) {
        // A copy is kept, because the options arrive by reference and are examined after the call
        // has returned.
        presented = options;
        answer = std::move(done);
    };

    CaptionsController::MediaContext context;
    // A folder that doesn't exist can hold no caption files made earlier, so the sources offered
    // come from the context alone.
    context.mediaURL = platform::Url::fileURL("/nonexistent-folder-for-captions/film.mkv");
    context.embeddedTextTracks = {{2, "English"}, {5, "Deutsch"}};
    context.externalSubtitleFiles = {platform::Url::fileURL("/nonexistent-folder-for-captions/a.srt")};
    context.uiLanguage = "es";
    controller.openCaptionSheet(context);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0], localizedText("captions.status.loadingOptions"));
    controller.openCaptionSheet(context);  // a second request while one is pending
    // The second call is ignored while the first is pending: had it started over, a second loading
    // status would have been recorded.
    EXPECT_EQ(statuses.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return presented.has_value(); }));
    EXPECT_FALSE(controller.optionsRequestPending());
    // Asks only that the loading status was taken down, not how many times, since a repeated hide
    // does no harm.
    EXPECT_GE(hides, 1);
    // Two embedded tracks and one external file make three.
    EXPECT_EQ(presented->sources.size(), 3u);
    ASSERT_EQ(presented->locales.size(), 1u) << "one locale in two spellings is offered once";
    EXPECT_EQ(presented->locales[0].identifier(), "en_US");
    EXPECT_EQ(presented->targets.size(), 2u);
    EXPECT_EQ(presented->uiLanguage, "es");
    // Answers as a cancelled sheet would, so that the controller's callback is not left without a
    // reply.
    answer(std::nullopt);
}

TEST(CaptionSheetRequest, SourcesListAGeneratedFileOnce) {
    CaptionsController::MediaContext context;
    context.mediaURL = file("film.mkv");
    context.embeddedTextTracks = {{2, "English"}, {5, "Deutsch"}};
    // The generated English file is in this list and also among those passed as made earlier, the
    // overlap this test is about.
    context.externalSubtitleFiles = {file("a.srt"), file("film.mkv.ai.en.srt")};
    const auto sources =
        CaptionsController::sheetSources(context, {file("film.mkv.ai.en.srt"), file("film.mkv.ai.fr.en.srt")});
    const std::vector<CaptionSubtitleSource> expected = {CaptionEmbeddedSubtitle{2, "English"},
                                                         CaptionEmbeddedSubtitle{5, "Deutsch"}, file("a.srt"),
                                                         file("film.mkv.ai.en.srt"), file("film.mkv.ai.fr.en.srt")};
    // Comparing the vectors fixes the order as well: embedded tracks, then external files, then
    // generated files not yet listed. The English file keeps its place among the external ones and
    // only the French one is added.
    EXPECT_EQ(sources, expected);
}

TEST(CaptionSheetRequest, NothingToOfferShowsTheNoticeAndACancelledRequestIsIgnored) {
    CaptionsController controller;
    controller.languageProbeServices.speechLocales = [] { return std::vector<std::string>{}; };
    controller.languageProbeServices.translationLanguages = [] { return std::vector<std::string>{}; };
    std::vector<std::string> notices;
    std::function<void()> cancelStatus;
    int sheets = 0;
    // Keeps the handler that comes with the status, so that the test can cancel the way a user
    // would from the pill.
    controller.presenter.showStatus = [&](const std::string&, std::function<void()> handler,
                                          const std::optional<std::string>&) { cancelStatus = std::move(handler); };
    controller.presenter.presentNotice = [&](const std::string& text) { notices.push_back(text); };
    controller.presenter.presentCaptionSheet = [&](const CaptionSheetOptions&,
                                                   std::function<void(std::optional<CaptionSheetChoice>)>) { ++sheets; };
    // The context has no tracks and no subtitle files. Together with the two empty language lists,
    // that leaves neither mode anything to work with.
    CaptionsController::MediaContext context;
    context.mediaURL = file("film.mkv");
    controller.openCaptionSheet(context);
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(notices[0], localizedText("captions.error.unavailable"));
    // The notice takes the place of the sheet; the two must not both appear.
    EXPECT_EQ(sheets, 0);

    // Cancelled from the status: its results are dropped.
    controller.languageProbeServices.speechLocales = [] { return std::vector<std::string>{"en_US"}; };
    // A spoken language is available now, so this request would lead to a sheet if it weren't
    // cancelled. That is what gives the zero below its meaning.
    controller.openCaptionSheet(context);
    ASSERT_TRUE(cancelStatus);
    cancelStatus();
    // Cancelling ends the request at once, without waiting for the language lists to arrive.
    EXPECT_FALSE(controller.optionsRequestPending());
    drainEvents();
    // The condition is never true, so this waits out its whole limit and gives late results the
    // time to do harm if they were not dropped.
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(sheets, 0);
    // Still the one notice from the first half: a cancelled request ends silently, with neither a
    // sheet nor a message.
    EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
