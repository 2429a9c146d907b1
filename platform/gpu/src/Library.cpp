#include "platform/GpuLibrary.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

namespace platform::gpu {

namespace {
struct Withheld {
    std::mutex mutex;
    std::set<std::string> names;  // guarded by mutex
};
Withheld& withheld() {
    static Withheld instance;
    return instance;
}
}  // namespace

void Library::setWithheldForTesting(const std::string& name, bool hold) {
    Withheld& w = withheld();
    std::lock_guard lock(w.mutex);
    if (hold)
        w.names.insert(name);
    else
        w.names.erase(name);
}

bool Library::isWithheldForTesting(const std::string& name) {
    Withheld& w = withheld();
    std::lock_guard lock(w.mutex);
    return w.names.count(name) != 0;
}

void FunctionConstantValues::setConstant(const std::string& name, float value) {
    if (!std::isfinite(value)) value = 0.0f;  // GLSL has no literal for these
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string literal(text);
    if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
    defines_[name] = literal;
}

Function::Function(std::string name, FunctionType type, std::string stageSource, bool cacheable)
    : name_(std::move(name)), type_(type), stageSource_(std::move(stageSource)), cacheable_(cacheable) {}

Library::Library(std::string source, std::map<std::string, FunctionType> entries, bool fromBundle)
    : source_(std::move(source)), entries_(std::move(entries)), fromBundle_(fromBundle) {}

std::map<std::string, FunctionType> Library::scanEntries(const std::string& source) {
    std::map<std::string, FunctionType> entries;
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string hash, kind, name;
        if (!(words >> hash >> kind >> name) || hash != "#pragma") continue;
        if (kind == "qx_vertex") entries[name] = FunctionType::Vertex;
        else if (kind == "qx_fragment") entries[name] = FunctionType::Fragment;
        else if (kind == "qx_kernel") entries[name] = FunctionType::Kernel;
    }
    return entries;
}

std::vector<std::string> Library::functionNames() const {
    std::vector<std::string> names;
    for (const auto& [name, type] : entries_) names.push_back(name);
    return names;
}

std::shared_ptr<Function> Library::newFunction(const std::string& name, Error* error) const {
    return newFunction(name, FunctionConstantValues{}, error);
}

std::shared_ptr<Function> Library::newFunction(const std::string& name, const FunctionConstantValues& constants,
                                               Error* error) const {
    const auto it = entries_.find(name);
    if (it == entries_.end() || isWithheldForTesting(name)) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "no function \"" + name + "\" in the library"));
        return nullptr;
    }
    static const char* const kStage[] = {"QX_STAGE_VERTEX", "QX_STAGE_FRAGMENT", "QX_STAGE_KERNEL"};
    std::string text = "#version 450 core\n";
    text += "#define ";
    text += kStage[static_cast<int>(it->second)];
    text += " 1\n#define QX_ENTRY_" + name + " 1\n";
    for (const auto& [constant, value] : constants.defines()) text += "#define " + constant + " " + value + "\n";
    text += "#line 1\n";
    text += source_;
    text += "\nvoid main() { " + name + "(); }\n";
    return std::make_shared<Function>(name, it->second, std::move(text), fromBundle_);
}

}  // namespace platform::gpu
