/* The update framework's entry table: what the application calls in the
 * framework library it loads from its private frameworks folder, and the
 * delegate the framework calls back. C types only across the edge; strings are
 * UTF-8, valid for the duration of the call unless said otherwise. Every call
 * in both directions happens on the application's main thread.
 *
 * A framework exports one table under QX_UPDATER_CONTROLLER_SYMBOL whose
 * header says QX_UPDATER_ENTRY_VERSION; another version is an interface
 * mismatch and the application goes on without updates. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_UPDATER_FRAMEWORK_FILE "libBrimloPlayerUpdater.so"
#define QX_UPDATER_CONTROLLER_SYMBOL "QXStandardUpdaterController"
#define QX_UPDATER_ENTRY_VERSION 1u

/* One extra query parameter of a feed request. */
typedef struct QXUpdaterFeedParameter {
    const char* key;
    const char* value;
    const char* displayKey;
    const char* displayValue;
} QXUpdaterFeedParameter;

typedef struct QXUpdaterDelegate {
    void* context;
    /* Asked before each feed request with the feed address in use (NULL when
     * none) and whether a system profile is sent. Sets *parameters to an array
     * that stays valid until the next call on this delegate; returns its count. */
    size_t (*feedParameters)(void* context, const char* feedAddress, int sendsSystemProfile,
                             const QXUpdaterFeedParameter** parameters);
} QXUpdaterDelegate;

typedef struct QXUpdaterControllerEntry {
    uint32_t version; /* QX_UPDATER_ENTRY_VERSION */
    uint32_t size;    /* sizeof(QXUpdaterControllerEntry) */
    /* The standard controller: starts the updater when startUpdater is
     * non-zero; the delegate (kept by the framework for the process's life)
     * may be NULL; no user-driver delegate is passed by this application.
     * NULL when the controller cannot be made. */
    void* (*createController)(int startUpdater, const QXUpdaterDelegate* updaterDelegate,
                              const void* userDriverDelegate);
    /* The check-now action. */
    void (*checkForUpdates)(void* controller);
    /* The controller's updater object, or NULL. */
    void* (*updater)(void* controller);
    /* The updater's automatic-check property. */
    void (*setAutomaticallyChecksForUpdates)(void* updater, int enabled);
} QXUpdaterControllerEntry;

#ifdef __cplusplus
}
#endif
