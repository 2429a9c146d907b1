/* The captions download host's entry table: what the application calls in the
 * library BrimloPlayerCaptionsUI, which it loads from its private frameworks
 * folder on first need and never links. C types only across the edge; strings
 * are UTF-8 and valid for the duration of the call. Both operations are
 * called on the application's main thread (the Qt event loop's), and the host
 * calls every completion there.
 *
 * The library exports one table under QX_CAPTION_DOWNLOAD_HOST_SYMBOL whose
 * header says QX_CAPTION_DOWNLOAD_HOST_VERSION; a table of another version is
 * treated as a missing class. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_CAPTION_DOWNLOAD_HOST_FILE "libBrimloPlayerCaptionsUI.so"
#define QX_CAPTION_DOWNLOAD_HOST_SYMBOL "QXCaptionDownloadHost"
#define QX_CAPTION_DOWNLOAD_HOST_VERSION 1u

/* The error a request ends with; its strings are valid during the completion
 * call only. */
typedef struct QXCaptionDownloadError {
    const char* domain;
    int64_t code;
    const char* description; /* for the person: names what failed and what to do */
} QXCaptionDownloadError;

/* Called exactly once per download call: error NULL when the languages were
 * installed; "NSCocoaErrorDomain" 3072 for a request id already in flight, a
 * cancel by id or a closed panel; else why the preparation failed. */
typedef void (*QXCaptionDownloadCompletion)(void* context, const QXCaptionDownloadError* error);

typedef struct QXCaptionDownloadHostEntry {
    uint32_t version; /* QX_CAPTION_DOWNLOAD_HOST_VERSION */
    uint32_t size;    /* sizeof(QXCaptionDownloadHostEntry) */
    /* Opens the host's panel over window (the player's top-level QWidget, or
     * NULL) while the languages source and target (language identifiers:
     * "en", "pt-BR") are made ready. requestID names the request for
     * cancelWithRequestID. */
    void (*downloadWithSource)(const char* source, const char* target, void* window, const char* requestID,
                               QXCaptionDownloadCompletion completion, void* context);
    /* Cancels the request with that id when one is in flight; else nothing. */
    void (*cancelWithRequestID)(const char* requestID);
} QXCaptionDownloadHostEntry;

#ifdef __cplusplus
}
#endif
