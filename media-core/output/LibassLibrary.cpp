/*
 * Opens libass with dlopen at the first request and hands out one shared table of its function
 * pointers. libassFunctions() runs load() a single time and keeps the result, a null one included,
 * so a failed load is not tried again. The table is handed out only when the required symbols have
 * all resolved; the message callback is the one entry that may be null in it.
 * routeLibassMessages() fetches the same table, so calling it can be what triggers the load.
 */
#include "output/LibassLibrary.hpp"

#include "platform/Bundle.hpp"
#include "platform/Log.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include <mutex>

namespace qx {

namespace {

constexpr const char* kLibassFileName = "libass.so.9";

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
    // Returning false for a missing symbol ends the && chain in load(), so later slots stay null.
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    return slot != nullptr;
}

const LibassFunctions* load() {
    const std::string bundled = (platform::Bundle::main().privateFrameworksPath() / kLibassFileName).string();
    void* handle = dlopen(bundled.c_str(), RTLD_LAZY | RTLD_LOCAL);
    // The default search path is tried only when the bundled copy does not open. A bundled copy
    // that opens but lacks a required symbol makes load() fail without this second attempt.
    if (!handle) handle = dlopen(kLibassFileName, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        platform::log::printf("[Sub] libass 加载失败 (%s), 字幕不可用", kLibassFileName);
        return nullptr;
    }
    // Static, because the returned pointer must outlive this call.
    static LibassFunctions f;
    const bool all = resolve(handle, "ass_library_init", f.library_init) &&
                     resolve(handle, "ass_library_done", f.library_done) &&
                     resolve(handle, "ass_renderer_init", f.renderer_init) &&
                     resolve(handle, "ass_renderer_done", f.renderer_done) &&
                     resolve(handle, "ass_new_track", f.new_track) && resolve(handle, "ass_free_track", f.free_track) &&
                     resolve(handle, "ass_process_codec_private", f.process_codec_private) &&
                     resolve(handle, "ass_process_chunk", f.process_chunk) &&
                     resolve(handle, "ass_process_data", f.process_data) &&
                     resolve(handle, "ass_render_frame", f.render_frame) &&
                     resolve(handle, "ass_set_frame_size", f.set_frame_size) &&
                     resolve(handle, "ass_set_storage_size", f.set_storage_size) &&
                     resolve(handle, "ass_set_fonts", f.set_fonts) && resolve(handle, "ass_set_hinting", f.set_hinting) &&
                     resolve(handle, "ass_set_margins", f.set_margins) &&
                     resolve(handle, "ass_set_font_scale", f.set_font_scale) &&
                     resolve(handle, "ass_set_cache_limits", f.set_cache_limits);
    if (!all) {
        platform::log::printf("[Sub] libass 缺少所需符号, 字幕不可用");
        return nullptr;
    }
    // libass's own messages go to the debug log instead of standard error (optional).
    f.set_message_cb = dlsym(handle, "ass_set_message_cb");
    return &f;
}

}  // namespace

void routeLibassMessages(ASS_Library* library) {
    const LibassFunctions* f = libassFunctions();
    if (!f || !f->set_message_cb || !library) return;
    using MessageCb = void (*)(int, const char*, va_list, void*);
    using SetMessageCb = void (*)(ASS_Library*, MessageCb, void*);
    reinterpret_cast<SetMessageCb>(f->set_message_cb)(
        library,
        [](int level, const char* fmt, va_list args, void*) {
            if (level > 2 || !platform::log::debugEnabled()) return;  // errors and warnings, when debugging
            // Formatting consumes a va_list, so it works on a copy and the caller's list stays
            // usable.
            std::va_list copy;
            va_copy(copy, args);
            const std::string text = platform::log::vformat(fmt, copy);
            va_end(copy);
            platform::log::debug("[Sub][libass] %s", text.c_str());
        },
        nullptr);
}

const LibassFunctions* libassFunctions() {
    static std::once_flag once;
    static const LibassFunctions* functions = nullptr;
    // Threads arriving during the first load wait here until it ends. load() must not call
    // libassFunctions(), which would enter the same once_flag again.
    std::call_once(once, [] { functions = load(); });
    return functions;
}

}  // namespace qx
