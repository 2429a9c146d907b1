#include "platform/TranslationSession.hpp"

#include "ProcessPipeline.hpp"
#include "TranslationModes.hpp"
#include "platform/TranslationPackages.hpp"

#include <fstream>
#include <sstream>

namespace platform::translation {

namespace {

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

Error makeError(ErrorCode code, std::string description) {
    Error error;
    error.domain = kErrorDomain;
    error.code = static_cast<std::int64_t>(code);
    error.localizedDescription = std::move(description);
    return error;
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
    // One text per line: the text framing stages keep line breaks as they are.
    std::string input;
    for (const auto& text : texts) {
        // Control characters (line breaks, NUL, which the programs read as a
        // flush) become spaces, so each text stays one line.
        for (char c : text) input += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        input += '\n';
    }
    // The pipeline drops the full stop of its very last sentence: a closing
    // line of its own takes that loss and is dropped.
    input += ".\n";
    std::vector<std::vector<std::string>> pipeline;
    pipeline.push_back({"apertium-destxt", "-n"});
    pipeline.insert(pipeline.end(), stages_.begin(), stages_.end());
    pipeline.push_back({"apertium-retxt"});
    auto run = runPipeline(pipeline, input, [&] { return cancelled_.load() || stop.stop_requested(); });
    if (!run) return cancelledError();
    if (!run->succeeded) return makeError(ErrorCode::runFailed, "The translation programs failed.");
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() < texts.size()) {
        const auto nl = run->output.find('\n', at);
        if (nl == std::string::npos) break;
        out.push_back(trimmed(run->output.substr(at, nl - at)));
        at = nl + 1;
    }
    if (out.size() != texts.size()) return makeError(ErrorCode::runFailed, "The translation lost some lines.");
    return out;
}

}  // namespace platform::translation
