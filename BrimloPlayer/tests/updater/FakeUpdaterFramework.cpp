// An update framework built only for the tests: it counts what the
// application asks of it and, on each check, asks the delegate for the feed
// parameters of its feed address. Built three ways: whole, without its entry
// table, and with a table of another version.
#include "shell/UpdaterFramework.h"

#include "FakeUpdaterFramework.hpp"

#include <string>
#include <vector>

namespace {

FakeUpdaterStats stats;
std::string feedAddress;
std::vector<std::string> lastParameters;
const QXUpdaterDelegate* delegate = nullptr;
int controllerObject = 0;
int updaterObject = 0;

void* createController(int startUpdater, const QXUpdaterDelegate* updaterDelegate, const void* userDriverDelegate) {
    ++stats.controllersCreated;
    stats.startedUpdater = startUpdater;
    stats.hadUserDriverDelegate = userDriverDelegate != nullptr;
    delegate = updaterDelegate;
    return &controllerObject;
}

void checkForUpdates(void* controller) {
    if (controller != &controllerObject) return;
    ++stats.checks;
    lastParameters.clear();
    if (!delegate || !delegate->feedParameters) return;
    const QXUpdaterFeedParameter* parameters = nullptr;
    const size_t count = delegate->feedParameters(delegate->context, feedAddress.empty() ? nullptr : feedAddress.c_str(),
                                                  0, &parameters);
    for (size_t i = 0; i < count; ++i) {
        lastParameters.push_back(std::string(parameters[i].key) + "=" + parameters[i].value);
    }
}

void* updater(void* controller) { return controller == &controllerObject ? &updaterObject : nullptr; }

void setAutomaticallyChecksForUpdates(void* object, int enabled) {
    if (object == &updaterObject) stats.automaticChecks = enabled;
}

}  // namespace

extern "C" {

#ifndef FAKE_UPDATER_TABLE_VERSION
#define FAKE_UPDATER_TABLE_VERSION QX_UPDATER_ENTRY_VERSION
#endif
// Without its table the library exports the same table under another name:
// the application must not find it.
#ifdef FAKE_UPDATER_WITHOUT_TABLE
#define FAKE_UPDATER_TABLE QXSomeOtherController
#else
#define FAKE_UPDATER_TABLE QXStandardUpdaterController
#endif
extern __attribute__((visibility("default"))) const QXUpdaterControllerEntry FAKE_UPDATER_TABLE;
const QXUpdaterControllerEntry FAKE_UPDATER_TABLE = {FAKE_UPDATER_TABLE_VERSION, sizeof(QXUpdaterControllerEntry),
                                                     createController,           checkForUpdates,
                                                     updater,                    setAutomaticallyChecksForUpdates};

__attribute__((visibility("default"))) FakeUpdaterStats* fakeUpdaterStats() { return &stats; }

__attribute__((visibility("default"))) void fakeUpdaterSetFeed(const char* address) { feedAddress = address ? address : ""; }

__attribute__((visibility("default"))) size_t fakeUpdaterLastParameters(const char** out, size_t capacity) {
    for (size_t i = 0; i < lastParameters.size() && i < capacity; ++i) out[i] = lastParameters[i].c_str();
    return lastParameters.size();
}
}
