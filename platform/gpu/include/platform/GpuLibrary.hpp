// platform::gpu::Library and Function: GLSL 4.50 shader sources and their
// entry points.
//
// A library is one GLSL text without a #version line. It declares its entry
// points with pragmas, which GLSL compilers ignore:
//     #pragma qx_vertex   name
//     #pragma qx_fragment name
//     #pragma qx_kernel   name
// Each stage is compiled from the whole text with "#version 450 core" and
// these definitions in front: QX_STAGE_VERTEX, QX_STAGE_FRAGMENT or
// QX_STAGE_KERNEL, QX_ENTRY_<name>, and one "#define NAME value" per function
// constant; "void main() { name(); }" follows the text. Stage-specific code
// sits under #ifdef QX_STAGE_...; a constant without a value given falls back
// to the default the source defines under #ifndef.
//
// Bindings: textures and samplers at index i use binding i (texture unit and
// image unit); set...Bytes at index i is a std140 uniform block at binding i,
// and also a storage block at binding i for a stage that declares one (read
// it only); set...Buffer at index i is a std430 storage block at binding i. Fragment
// bytes and buffers are offset by kFragmentBindingBase so that the vertex and
// fragment stages keep separate index spaces as the renderers expect. A
// kernel dispatched with dispatchThreads reads the grid size from
// "uniform uvec3 qx_GridSize;" when it declares it, and must return for
// invocations outside the grid.
//
// A window's overlay (WindowTarget::setOverlay) can be blended by the program
// that draws the picture instead of in a pass of its own over it: a fragment
// stage that names qx_windowOverlayOver gets, in front of the text,
//     vec3 qx_windowOverlayOver(vec3 color, ivec2 pixelFromTop);
// which answers the colour unchanged, and its pipeline gets a second program
// (built when a window first draws it under an overlay, on the device
// thread) in which it answers the colour with the window's overlay blended over it as
// the window's own blend would leave it in an 8-bit framebuffer. A window
// runs that program over the overlay's rows only, and only for a window pass
// of one unblended, unclipped draw with such a pipeline, which must then write
// every pixel of the window; otherwise it blends the overlay itself. The
// overlay is at texture unit kWindowOverlayTextureUnit, beyond the indices a
// pass binds.
//
// Libraries and functions are immutable values: any thread may use them.
#pragma once

#include "platform/GpuTypes.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::gpu {

inline constexpr int kFragmentBindingBase = 8;
inline constexpr int kWindowOverlayTextureUnit = 8;

enum class FunctionType { Vertex, Fragment, Kernel };

// Specialisation values, each one "#define name value".
class FunctionConstantValues {
public:
    void setConstant(const std::string& name, bool value) { defines_[name] = value ? "1" : "0"; }
    void setConstant(const std::string& name, int value) { defines_[name] = std::to_string(value); }
    void setConstant(const std::string& name, unsigned value) { defines_[name] = std::to_string(value) + "u"; }
    void setConstant(const std::string& name, float value);
    const std::map<std::string, std::string>& defines() const { return defines_; }

private:
    std::map<std::string, std::string> defines_;
};

class Function {
public:
    Function(std::string name, FunctionType type, std::string stageSource, bool cacheable);
    const std::string& name() const { return name_; }
    FunctionType functionType() const { return type_; }
    // The complete GLSL text of this stage.
    const std::string& stageSource() const { return stageSource_; }
    // Programs using it may come from the program-binary cache.
    bool cacheable() const { return cacheable_; }

private:
    std::string name_;
    FunctionType type_;
    std::string stageSource_;
    bool cacheable_;
};

class Library {
public:
    // fromBundle: the text came with the program, its programs go through the
    // program-binary cache; otherwise it is compiled at run time.
    Library(std::string source, std::map<std::string, FunctionType> entries, bool fromBundle);

    std::vector<std::string> functionNames() const;
    // Null with NotFound when the library declares no such function.
    std::shared_ptr<Function> newFunction(const std::string& name, Error* error = nullptr) const;
    std::shared_ptr<Function> newFunction(const std::string& name, const FunctionConstantValues& constants,
                                          Error* error = nullptr) const;
    bool fromBundle() const { return fromBundle_; }

    std::string label;

    // The entry points a source declares (see above).
    static std::map<std::string, FunctionType> scanEntries(const std::string& source);

    // Test hook: while a name is withheld, the bundle has no library of that
    // name (Device::newDefaultLibrary fails with NotFound) and no library has
    // a function of that name (newFunction fails with NotFound), so callers'
    // handling of a missing library or entry point can be shown.
    static void setWithheldForTesting(const std::string& name, bool withheld);
    static bool isWithheldForTesting(const std::string& name);

private:
    std::string source_;
    std::map<std::string, FunctionType> entries_;
    bool fromBundle_;
};

}  // namespace platform::gpu
