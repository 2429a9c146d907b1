/*
 * Builds the HDR text from whichever parts are present, then puts that body and the output mode
 * into a localised line format, filling its "%@" places in a single pass.
 */
#include "core/status/HdrDescription.hpp"

#include "platform/Bundle.hpp"

namespace qx {

std::string substituteObjects(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0, at = 0;
    while (at < format.size()) {
        const std::size_t hit = format.find("%@", at);
        // Once the arguments run out, the rest of the format is copied as it stands, including any
        // further "%@".
        if (hit == std::string::npos || next >= args.size()) {
            out.append(format, at, std::string::npos);
            break;
        }
        out.append(format, at, hit - at);
        out += args[next++];
        at = hit + 2;
    }
    return out;
}

std::optional<std::string> hdrDetailDescription(const HdrDetailInputs& in) {
    if (!in.staticDetail) return std::nullopt;
    auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    // An empty name counts as missing, here and in the lines below, so the dot separator appears
    // only between two real names.
    const std::optional<std::string> decoder = present(in.decoderName) ? in.decoderName : in.preparedDecoderName;
    std::optional<std::string> codecLine;
    if (present(in.codecName) && present(decoder)) codecLine = *in.codecName + " \u00B7 " + *decoder;
    else if (present(in.codecName)) codecLine = in.codecName;
    else if (present(decoder)) codecLine = decoder;
    std::string body = codecLine ? *codecLine + "\n" + *in.staticDetail : *in.staticDetail;
    if (in.doviStatus) body += "\n" + platform::localizedString("media.doviProcessing") + ": " + *in.doviStatus;
    const std::string format = platform::localizedString("hdr.outputLineFmt");
    // A translation without both places still shows the body and the output mode.
    if (format.find("%@") == std::string::npos) return body + "\n" + in.outputModeDescription;
    return substituteObjects(format, {body, in.outputModeDescription});
}

}  // namespace qx
