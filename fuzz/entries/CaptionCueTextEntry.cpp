// Subtitle cue text: one packet of a text subtitle track made plain, for each
// text codec the captions engine reads (3GPP timed text, ASS, SSA, SubRip,
// WebVTT, plain text), and the markup rules on their own. The first byte
// chooses the codec and the corrupt flag; the rest is the packet.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "caption-readers/QXCaptionCueText.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <string_view>

namespace brimlo::fuzz {

void captionCueText(const std::uint8_t* data, std::size_t size) {
    if (size > 16 << 10) return;  // far more than one cue holds
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    constexpr AVCodecID kCodecs[] = {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_ASS,  AV_CODEC_ID_SSA,      AV_CODEC_ID_SUBRIP,
                                     AV_CODEC_ID_WEBVTT,   AV_CODEC_ID_TEXT, AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_ASS};
    const AVCodecID codec = kCodecs[flags & 7];
    const bool corrupt = (flags & 0xF8) == 0xF8;
    if (const auto text = qx::captionCueText(codec, cursor.rest(), cursor.restSize(), corrupt))
        BRIMLO_FUZZ_CHECK(!text->empty() && text->size() <= cursor.restSize());
    qx::captionCueMarkupStripped(std::string_view(reinterpret_cast<const char*>(cursor.rest()), cursor.restSize()));
}

}  // namespace brimlo::fuzz
