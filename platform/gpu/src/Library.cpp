#include "platform/GpuLibrary.hpp"
#include "platform/ThreadSafety.hpp"

#include "ProgramBuilder.hpp"

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

namespace platform::gpu {

namespace {
struct Withheld {
    platform::Mutex mutex;
    std::set<std::string> names GUARDED_BY(mutex);
};
Withheld& withheld() {
    static Withheld instance;
    return instance;
}
}  // namespace

// The set is shared by all libraries in the process, so a held name stays hidden until it is
// released with hold false. Holding a name twice or releasing one that is not held changes
// nothing.
void Library::setWithheldForTesting(const std::string& name, bool hold) {
    Withheld& w = withheld();
    platform::MutexLock lock(w.mutex);
    if (hold)
        w.names.insert(name);
    else
        w.names.erase(name);
}

bool Library::isWithheldForTesting(const std::string& name) {
    Withheld& w = withheld();
    platform::MutexLock lock(w.mutex);
    return w.names.count(name) != 0;
}

void FunctionConstantValues::setConstant(const std::string& name, float value) {
    if (!std::isfinite(value)) value = 0.0f;  // GLSL has no literal for these
    char text[48];
    // Nine significant digits are enough to restore a 32-bit float exactly: 0.1f is written as
    // 0.100000001.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string literal(text);
    // 2.0f prints as "2", which GLSL reads as an int, so it becomes "2.0". A text such as "1e+10"
    // is a float literal already and stays as it is.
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

namespace {

// The window's overlay blended as WindowTarget's overlay pass (source one,
// destination one minus source alpha) leaves it in an 8-bit framebuffer: the
// colour stored as the framebuffer would store it (nearest, ties to even),
// the destination's share rounded as the software rasteriser's blender
// rounds (x + (x >> 8) + 128) >> 8, the sum saturated. The overlay's texels
// are 8-bit already. A clear texel leaves the colour exactly as it is.
constexpr const char* kWindowOverlayOverSource = R"(#ifndef QX_WINDOW_OVERLAY
vec3 qx_windowOverlayOver(vec3 color, ivec2 pixelFromTop) { return color; }
#else
layout(binding = 8) uniform sampler2D qx_WindowOverlayTexture;
// x, y from the window's top-left corner, width, height; width 0: none.
uniform ivec4 qx_WindowOverlay;
vec3 qx_windowOverlayOver(vec3 color, ivec2 pixelFromTop) {
    ivec2 t = pixelFromTop - qx_WindowOverlay.xy;
    if (qx_WindowOverlay.z <= 0 || any(lessThan(t, ivec2(0))) || any(greaterThanEqual(t, qx_WindowOverlay.zw)))
        return color;
    vec4 o = texelFetch(qx_WindowOverlayTexture, t, 0);
    if (o == vec4(0.0)) return color;
    uvec3 d = uvec3(roundEven(clamp(color, 0.0, 1.0) * 255.0));
    uvec4 s = uvec4(roundEven(o * 255.0));
    uvec3 m = d * (255u - s.a);
    uvec3 b = (m + (m >> 8u) + 128u) >> 8u;
    return vec3(min(s.rgb + b, uvec3(255u))) / 255.0;
}
#endif
)";
static_assert(kWindowOverlayTextureUnit == 8, "the binding above");

}  // namespace

namespace detail {

// Inserts the define after the first line, because #version has to stay ahead of it. The define
// switches the embedded helper from its pass-through body to the one that samples the overlay.
// Null means the function is not a fragment stage or its text lacks the helper.
std::shared_ptr<Function> windowOverlayVariant(const Function& fragment) {
    const std::string& text = fragment.stageSource();
    const std::size_t firstLine = text.find('\n');
    if (fragment.functionType() != FunctionType::Fragment || firstLine == std::string::npos ||
        text.find("qx_windowOverlayOver(") == std::string::npos)
        return nullptr;
    std::string variant = text.substr(0, firstLine + 1) + "#define QX_WINDOW_OVERLAY 1\n" + text.substr(firstLine + 1);
    return std::make_shared<Function>(fragment.name(), FunctionType::Fragment, std::move(variant),
                                      fragment.cacheable());
}

}  // namespace detail

std::shared_ptr<Function> Library::newFunction(const std::string& name, const FunctionConstantValues& constants,
                                               Error* error) const {
    const auto it = entries_.find(name);
    if (it == entries_.end() || isWithheldForTesting(name)) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "no function \"" + name + "\" in the library"));
        return nullptr;
    }
    // Indexed by the numeric value of FunctionType, so the order must follow that enum.
    static const char* const kStage[] = {"QX_STAGE_VERTEX", "QX_STAGE_FRAGMENT", "QX_STAGE_KERNEL"};
    std::string text = "#version 450 core\n";
    text += "#define ";
    text += kStage[static_cast<int>(it->second)];
    text += " 1\n#define QX_ENTRY_" + name + " 1\n";
    for (const auto& [constant, value] : constants.defines()) text += "#define " + constant + " " + value + "\n";
    // GLSL needs a function declared before its first call, so the helper goes ahead of the
    // source, and only when the source mentions it.
    if (it->second == FunctionType::Fragment && source_.find("qx_windowOverlayOver") != std::string::npos)
        text += kWindowOverlayOverSource;
    // Restarts line numbering, so compiler messages count from the top of source_ and not from the
    // generated lines above.
    text += "#line 1\n";
    text += source_;
    // The leading newline keeps main separate from a last source line that has no line end or is a
    // // comment.
    text += "\nvoid main() { " + name + "(); }\n";
    // The bundle flag becomes the function's cacheable flag, which buildProgram consults before
    // using its program cache.
    return std::make_shared<Function>(name, it->second, std::move(text), fromBundle_);
}

}  // namespace platform::gpu
