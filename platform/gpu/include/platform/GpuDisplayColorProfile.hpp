// platform::gpu::DisplayColorProfile: the colour space of the screen a layer
// is shown on, as an ICC profile. A layer matches its pixels from its own
// colour space to this profile in its final pass (GpuLayer.hpp).
//
// Where it comes from (forScreen): the file named by the user default
// "qx.display.iccProfilePath" when set (for users who want to force one and
// for tests), else the profile the X server publishes for the screen on its
// root window (_ICC_PROFILE for the first screen, _ICC_PROFILE_<n> for the
// n-th), else sRGB. A profile lcms2 cannot use (damaged, not RGB, not a
// display or colour-space profile, larger than kMaxIccProfileBytes) falls back
// to sRGB with one log line per distinct profile.
//
// Thread-safety: immutable once made; share freely.
#pragma once

#include "platform/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class UserDefaults;
}

namespace platform::gpu {

inline constexpr const char* kDisplayIccProfilePathKey = "qx.display.iccProfilePath";

class DisplayColorProfile {
public:
    // Screen profiles are a few kilobytes; anything this large is not one.
    static constexpr std::size_t kMaxIccProfileBytes = 16u << 20;

    // The built-in sRGB display (one shared instance).
    static std::shared_ptr<const DisplayColorProfile> sRGB();

    // A profile from ICC bytes; null with *error when lcms2 cannot use it for
    // a display. name is what logs and presented images call it.
    static std::shared_ptr<const DisplayColorProfile> fromIccData(std::vector<std::uint8_t> data, std::string name,
                                                                  Error* error = nullptr);
    static std::shared_ptr<const DisplayColorProfile> fromFile(const std::filesystem::path& path,
                                                               Error* error = nullptr);

    // The profile of the screen with this index, as described above; never null.
    static std::shared_ptr<const DisplayColorProfile> forScreen(int screenIndex);
    static std::shared_ptr<const DisplayColorProfile> forScreen(int screenIndex, const UserDefaults& defaults);

    // The ICC bytes the X server publishes for the screen; empty when there
    // is no X display, no such property or it is larger than the limit.
    static std::vector<std::uint8_t> x11ScreenProfileData(int screenIndex);

    bool isSRGB() const { return data_.empty(); }
    const std::string& name() const { return name_; }
    // Equal for equal profiles: "sRGB", or a hash of the ICC bytes.
    const std::string& identity() const { return identity_; }
    // Empty for the built-in sRGB.
    const std::vector<std::uint8_t>& iccData() const { return data_; }

    DisplayColorProfile(std::vector<std::uint8_t> data, std::string name, std::string identity);

private:
    std::vector<std::uint8_t> data_;
    std::string name_;
    std::string identity_;
};

}  // namespace platform::gpu
