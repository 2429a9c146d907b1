// What the machine and its system are, for results measured on this machine
// that must not be reused on another (the interpolation engine's session
// calibration).
//
// The model is the firmware's product name (DMI), else the CPU's model name,
// else "unknown"; at most 63 bytes, cut on a character boundary. The system
// version is Debian's release number (/etc/debian_version, "12.5"), else the
// os-release VERSION_ID; 0.0 when neither holds a number.
//
// Threads: any; every call reads the files again.
#pragma once

#include <string>

namespace platform {

struct MachineIdentitySources {
    std::string dmiProductName = "/sys/class/dmi/id/product_name";
    std::string cpuInfo = "/proc/cpuinfo";
    std::string debianVersion = "/etc/debian_version";
    std::string osRelease = "/etc/os-release";
};

inline constexpr std::size_t kMachineModelMaxBytes = 63;

std::string machineModel(const MachineIdentitySources& sources = {});

struct SystemVersion {
    long major = 0;
    long minor = 0;
};
SystemVersion systemVersion(const MachineIdentitySources& sources = {});

}  // namespace platform
