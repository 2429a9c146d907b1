/*
 * Answers from the platform plugin's name alone: one that begins with "wayland" gives false, every
 * other gives true.
 */
#include "ui/WindowOrigin.hpp"

#include <QGuiApplication>

bool windowOriginKnownOn(std::string_view platformName) { return !platformName.starts_with("wayland"); }

bool windowOriginKnown() {
    const QByteArray name = QGuiApplication::platformName().toUtf8();
    return windowOriginKnownOn(std::string_view(name.constData(), static_cast<std::size_t>(name.size())));
}
