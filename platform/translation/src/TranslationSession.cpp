#include "platform/TranslationSession.hpp"

#include "ProcessPipeline.hpp"
#include "TranslationModes.hpp"
#include "platform/TranslationPackages.hpp"

#include <fstream>
#include <sstream>

namespace platform::translation {

namespace {

std::string trimmed(const std::string& s, const char* blanks = " \t\r") {
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// The pipeline leaves doubled blanks where it drops or moves a word: runs of
// blanks become one space, and none is left at either end.
std::string tidied(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

Error makeError(ErrorCode code, std::string description) {
    return platform::makeError(kErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

Status availability(const std::string& source, const std::string& target) {
    if (modeFile(source, target)) return Status::installed;
    if (missingPairPackage(source, target)) return Status::supported;
    return Status::unsupported;
}

std::vector<Status> availabilities(const std::string& source, const std::vector<std::string>& targets) {
    std::vector<Status> out(targets.size(), Status::unsupported);
    std::vector<std::string> uninstalled;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (modeFile(source, targets[i])) {
            out[i] = Status::installed;
        } else {
            uninstalled.push_back(targets[i]);
            positions.push_back(i);
        }
    }
    const auto missing = missingPairPackages(source, uninstalled);
    for (std::size_t j = 0; j < positions.size(); ++j) {
        if (missing[j]) out[positions[j]] = Status::supported;
    }
    return out;
}

std::vector<std::string> supportedLanguages() { return tableLanguages(); }

std::variant<std::unique_ptr<Session>, Error> Session::make(const std::string& source, const std::string& target) {
    const auto path = modeFile(source, target);
    if (!path) return makeError(ErrorCode::notInstalled, "The languages of this translation are not installed.");
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto stages = parseMode(text.str());
    if (!in.good() && !in.eof()) stages.reset();
    if (!stages) return makeError(ErrorCode::badMode, "The installed translation mode cannot be used.");
    return std::unique_ptr<Session>(new Session(std::move(*stages)));
}

std::variant<std::vector<std::string>, Error> Session::translate(const std::vector<std::string>& texts,
                                                                 std::stop_token stop) {
    const auto cancelledError = [] { return makeError(ErrorCode::cancelled, "The translation was cancelled."); };
    if (cancelled_.load() || stop.stop_requested()) return cancelledError();
    if (texts.empty()) return std::vector<std::string>{};
    // One text per line, each followed by a line holding only a full stop.
    // The pipeline reads a line break as a blank inside a sentence, so
    // without that full stop its rules join a text that has no final
    // punctuation with the next one and move words across the lines (the
    // line count still matches, the translations sit on the wrong texts).
    // The full stop ends the sentence: each text is translated as it would
    // be alone, and the full stop comes back on its own line, where it is
    // checked and dropped.
    std::vector<std::size_t> sent;  // indices of the texts that go through the pipeline
    std::string input;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Control characters (line breaks, NUL, which the programs read as a
        // flush) become spaces, so each text stays one line.
        std::string line;
        line.reserve(texts[i].size());
        for (char c : texts[i]) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        // A blank text translates to nothing. It is not sent: an empty line
        // makes the framing stages take the full stop before it for a
        // paragraph end, which they delete, and the texts would lose their
        // separator.
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        sent.push_back(i);
        input += line;
        input += "\n.\n";
    }
    std::vector<std::string> out(texts.size());
    if (sent.empty()) return out;
    // The framing stages also delete the full stop at the very end of the
    // input: a closing line of its own takes that loss and is dropped.
    input += ".\n";
    std::vector<std::vector<std::string>> pipeline;
    pipeline.push_back({"apertium-destxt", "-n"});
    pipeline.insert(pipeline.end(), stages_.begin(), stages_.end());
    pipeline.push_back({"apertium-retxt"});
    auto run = runPipeline(pipeline, input, [&] { return cancelled_.load() || stop.stop_requested(); });
    if (!run) return cancelledError();
    if (!run->succeeded) return makeError(ErrorCode::runFailed, "The translation programs failed.");
    const auto lost = [] { return makeError(ErrorCode::runFailed, "The translation lost some lines."); };
    std::size_t at = 0;
    const auto nextLine = [&](std::string& into) {
        const auto nl = run->output.find('\n', at);
        if (nl == std::string::npos) return false;
        into = run->output.substr(at, nl - at);
        at = nl + 1;
        return true;
    };
    std::string line;
    std::string separator;
    for (const std::size_t index : sent) {
        if (!nextLine(line) || !nextLine(separator) || trimmed(separator) != ".") return lost();
        out[index] = tidied(line);
    }
    // Only the closing line, or what is left of it, may follow.
    const std::string rest = trimmed(run->output.substr(at), " \t\r\n");
    if (!rest.empty() && rest != ".") return lost();
    return out;
}

}  // namespace platform::translation
