// The cue text rules: what each track format carries around the text, and the
// markup that never reaches the captions engine.
#include "caption-readers/QXCaptionCueText.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <string>
#include <vector>

namespace {

std::optional<std::string> textOf(AVCodecID codec, const std::string& payload, bool corrupt = false) {
    return qx::captionCueText(codec, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), corrupt);
}

TEST(CaptionCueText, PayloadOfEachFormat) {
    const struct {
        AVCodecID codec;
        std::string payload;
        std::optional<std::string> text;
    } cases[] = {
        // ASS and SSA: the text follows the eighth comma; commas in the text stay.
        {AV_CODEC_ID_ASS, "0,0,Default,,0,0,0,,{\\i1}Hello\\Nworld{\\i0}", "Hello\nworld"},
        {AV_CODEC_ID_ASS, "3,0,Default,,0,0,0,,Yes, and no", "Yes, and no"},
        {AV_CODEC_ID_SSA, "1,0,Default,,0,0,0,,Plain", "Plain"},
        {AV_CODEC_ID_ASS, "0,0,Default,,0,0,0", std::nullopt},
        {AV_CODEC_ID_ASS, "0,0,Default,,0,0,0,,{\\pos(1,2)}", std::nullopt},
        // 3GPP timed text: big-endian length prefix, capped at the payload.
        {AV_CODEC_ID_MOV_TEXT, std::string("\x00\x05Hello", 7), "Hello"},
        {AV_CODEC_ID_MOV_TEXT, std::string("\x00\x03Hello", 7), "Hel"},
        {AV_CODEC_ID_MOV_TEXT, std::string("\xFF\xFFHi", 4), "Hi"},
        {AV_CODEC_ID_MOV_TEXT, std::string("\x00\x00", 2), std::nullopt},
        {AV_CODEC_ID_MOV_TEXT, std::string("\x00", 1), std::nullopt},
        // Other text tracks are UTF-8 text; it ends at its first zero byte.
        {AV_CODEC_ID_SUBRIP, "Second <i>line</i>", "Second line"},
        {AV_CODEC_ID_WEBVTT, "  <v Anna>Hi</v>\r\n", "Hi"},
        {AV_CODEC_ID_SUBRIP, std::string("Up to\0here", 10), "Up to"},
        {AV_CODEC_ID_SUBRIP, "caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
        {AV_CODEC_ID_SUBRIP, "bad \xC3", std::nullopt},
        {AV_CODEC_ID_SUBRIP, "overlong \xC0\xAF", std::nullopt},
        {AV_CODEC_ID_SUBRIP, "surrogate \xED\xA0\x80", std::nullopt},
        {AV_CODEC_ID_SUBRIP, "", std::nullopt},
        {AV_CODEC_ID_SUBRIP, "%s%n%x", "%s%n%x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(textOf(c.codec, c.payload), c.text);
    }
    EXPECT_EQ(textOf(AV_CODEC_ID_SUBRIP, "Fine", /*corrupt=*/true), std::nullopt);
}

TEST(CaptionCueText, MarkupRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\Nb\\nc", "a\nb\nc"},
        {"<b>bold</b> and <font color=\"red\">red</font>", "bold and red"},
        {"{\\an8}{\\c&H00FF00&}top", "top"},
        {"1 < 2 and 3 > 2", "1  2"},  // "< 2 and 3 >" reads as a tag
        {"a <> b", "a <> b"},          // a tag needs something inside
        {"open { never closed", "open { never closed"},
        {"{a{b}c", "c"},
        {" \t\n\xC2\xA0 padded \xE3\x80\x80\r\n", "padded"},
        {"line one\\N\\N", "line one"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(qx::captionCueMarkupStripped(in), out);
    }
}

TEST(CaptionCueText, LongTextWithoutClosersIsStrippedInOnePass) {
    // Thousands of openers that never close must not cost a search each.
    std::string text(200000, '{');
    text += std::string(200000, '<');
    EXPECT_EQ(qx::captionCueMarkupStripped(text), text);
}

}  // namespace
