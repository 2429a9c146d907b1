/*
 * Settles how pictures reach the screen and keeps the answer in gChosen for later calls.
 * prepareWindowPresentation has to run first: it hands the X11 display name to the GPU device and
 * sets gPrepared. Without that flag windowPresentationPath takes readback and leaves the device
 * alone; with it, the shared device's canPresentToWindows decides.
 */
#include "ui/WindowPresentation.hpp"

#include "platform/Env.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/Log.hpp"

#include <QGuiApplication>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

bool gPrepared = false;                               // main thread
std::optional<WindowPresentationPath> gChosen;       // main thread

bool readbackAsked() {
    const auto value = platform::env::value("QX_PRESENT");
    return value && *value == "readback";
}

}  // namespace

void prepareWindowPresentation() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || readbackAsked()) return;
    // The server Qt talks to: Qt's xcb platform takes it from DISPLAY.
    const char* display = std::getenv("DISPLAY");
    // An unset DISPLAY goes on as an empty name, not as a null pointer.
    platform::gpu::Device::useX11Display(display ? display : "");
    gPrepared = true;
}

WindowPresentationPath windowPresentationPath() {
    // The first answer holds for the run, so a prepareWindowPresentation that comes after it has
    // no effect here.
    if (gChosen) return *gChosen;
    std::string why;
    if (!gPrepared) {
        why = readbackAsked() ? "asked for by QX_PRESENT" : "Qt platform " + QGuiApplication::platformName().toStdString();
        gChosen = WindowPresentationPath::readback;
    } else {
        auto device = platform::gpu::Device::shared();
        if (device && device->canPresentToWindows()) {
            gChosen = WindowPresentationPath::windowSurface;
        } else {
            why = device ? "EGL platform " + device->eglPlatform() : "no GPU device";
            gChosen = WindowPresentationPath::readback;
        }
    }
    if (*gChosen == WindowPresentationPath::windowSurface) {
        platform::log::debug("[GPU] pictures go into the window's own surface (EGL window surface on X11)");
    } else {
        platform::log::debug("[GPU] pictures are read back and painted by Qt (%s)", why.c_str());
    }
    return *gChosen;
}
