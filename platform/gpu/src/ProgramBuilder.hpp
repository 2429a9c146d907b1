// Compiling and linking GL programs, with the program-binary cache in front:
// a linked program's binary is kept under a key made of its stage sources and
// the driver's identity (vendor, renderer, version), in memory and in
// $QX_GPU_CACHE_DIR (default $XDG_CACHE_HOME/BrimloPlayer/gpu-programs), so a
// program shipped with the bundle is compiled once per driver. A driver
// without binary formats (possible on llvmpipe) simply compiles every time.
// On the build thread (DeviceCore::runBuild), or the device thread.
#pragma once

#include "platform/GpuLibrary.hpp"

#include <memory>
#include <string>
#include <vector>

namespace platform::gpu::detail {

class DeviceCore;

struct ProgramResult {
    unsigned program = 0;  // 0 on failure
    bool fromCache = false;
};

ProgramResult buildProgram(const DeviceCore& core, const std::vector<const Function*>& stages, Error* error);

// Compiles one stage and throws it away: how a run-time library reports its
// compile errors at creation.
bool checkCompiles(const Function& function, Error* error);

// Compiles and links a vertex and a fragment stage given as GLSL text, past
// the cache: the device's own small passes. 0 and the driver's log on failure.
unsigned buildSourceProgram(const char* vertexSource, const char* fragmentSource, std::string* log);

// The vertex stage of those passes: one triangle over the whole target,
// drawn with three vertices and no vertex data.
inline constexpr const char* kFullTargetTriangleVertexSource = R"(#version 450 core
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

void purgeProgramMemoryCache();

// A fragment stage that names qx_windowOverlayOver (GpuLibrary.hpp) built
// again with the window's overlay blended in: the program a window runs over
// the overlay's rows. Null for any other stage.
std::shared_ptr<Function> windowOverlayVariant(const Function& fragment);

}  // namespace platform::gpu::detail
