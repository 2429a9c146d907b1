// libass, opened at run time: without it subtitles are off, nothing else.
// The library is looked for in the bundle's private frameworks folder first,
// then on the default search path; it counts as available only when all the
// functions the subtitle renderer uses resolve. Loaded once per process, the
// first time a renderer needs it; never unloaded.
//
// Threads: any thread.
#pragma once

#include <ass/ass.h>

namespace qx {

struct LibassFunctions {
    decltype(&ass_library_init) library_init = nullptr;
    decltype(&ass_library_done) library_done = nullptr;
    decltype(&ass_renderer_init) renderer_init = nullptr;
    decltype(&ass_renderer_done) renderer_done = nullptr;
    decltype(&ass_new_track) new_track = nullptr;
    decltype(&ass_free_track) free_track = nullptr;
    decltype(&ass_process_codec_private) process_codec_private = nullptr;
    decltype(&ass_process_chunk) process_chunk = nullptr;
    decltype(&ass_process_data) process_data = nullptr;
    decltype(&ass_render_frame) render_frame = nullptr;
    decltype(&ass_set_frame_size) set_frame_size = nullptr;
    decltype(&ass_set_storage_size) set_storage_size = nullptr;
    decltype(&ass_set_fonts) set_fonts = nullptr;
    decltype(&ass_set_hinting) set_hinting = nullptr;
    decltype(&ass_set_margins) set_margins = nullptr;
    decltype(&ass_set_font_scale) set_font_scale = nullptr;
    decltype(&ass_set_cache_limits) set_cache_limits = nullptr;
    void* set_message_cb = nullptr;  // optional: ass_set_message_cb
};

// The loaded functions, or null when libass is missing or incomplete (one
// unconditional log line says which).
const LibassFunctions* libassFunctions();
// Sends a library's errors and warnings to the debug log instead of standard
// error; nothing when libass has no message callback.
void routeLibassMessages(ASS_Library* library);

}  // namespace qx
