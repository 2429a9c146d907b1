/*
 * Turns subtitle events or whole scripts into BGRA textures with libass, away from the thread that
 * draws video. The libass objects belong to the serial queue assQueue_; textureForTime stores the
 * wanted time and size, keeps at most one render job pending and returns the last published
 * texture. The job scans the events, renders, composites the bitmaps, uploads them and publishes
 * the result under pubMtx_. resetTrack advances gen_, which makes work queued for the previous
 * track drop out. A render that exceeds its budget poisons its generation, which stops subtitles
 * until the next reset.
 */
#include "output/QXSubtitleRenderer.hpp"

#include "output/LibassLibrary.hpp"
#include "output/SubtitleBitmapComposite.hpp"
#include "output/SubtitleTextConversion.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qx {

// Used when a track has no header of its own, and as the base of each loaded script. Its 1280x720
// play size matches the fallback frame size in workerEnsureAssReady.
const char* const kSubtitleDefaultHeader =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1280\n"
    "PlayResY: 720\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,55,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,0,2,25,25,22,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

namespace {

constexpr double kDefaultBudgetMs = 1500.0;
// Expensive changing content is sampled at most this often.
constexpr std::int64_t kThrottleIntervalUs = 33333;
// The smoothed cost of a render, in milliseconds, above which changing content is throttled.
constexpr double kThrottleCostMs = 6.0;
// Keeps the streak counter bounded; the throttle only asks whether it had reached 1.
constexpr std::uint32_t kMaxDynamicStreak = 1000;
constexpr int kCacheGlyphs = 2000;
constexpr int kCacheBitmapMB = 32;
// Marks a span with no later event boundary. It stands for the same thing in milliseconds and
// microseconds, so it must not be multiplied when units are converted.
constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

// Only the first 4096 bytes are searched. A script whose section headers come later is handled as
// SRT.
bool isAssScript(std::string_view text) {
    const std::string_view head = text.substr(0, 4096);
    return head.find("[Script Info]") != std::string_view::npos || head.find("[V4+ Styles]") != std::string_view::npos;
}

// Cuts the lines of a script that are longer than the event limits; the number of cut lines.
int cutLongScriptLines(std::string& text) {
    int cut = 0;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // The loop also runs at i == size, which handles an empty text or the empty piece after a
    // final newline. It still ends, because i then becomes size + 1.
    while (i <= text.size()) {
        std::size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(i, end - i);
        if (line.size() > kSubtitleEventMaxBytes) {
            // Only lines above the plain limit get here. One that contains a drawing command is
            // measured against the drawing limit instead.
            const std::size_t limit = subtitleTextHasDrawing(line.data(), line.size()) ? kSubtitleDrawingEventMaxBytes
                                                                                     : kSubtitleEventMaxBytes;
            if (cutToUtf16Units(line, limit)) ++cut;
        }
        out += line;
        // The newline is put back only where there was one, so the line count and an unterminated
        // last line are preserved.
        if (end < text.size()) out += '\n';
        i = end + 1;
    }
    text.swap(out);
    return cut;
}

// A number at p (optional sign, digits, fraction); advances p past it.
double readNumber(const char*& p, const char* end) {
    // The sign is consumed by hand because from_chars rejects a leading plus. For "-3.5" it parses
    // 3.5 and negates it afterwards.
    double v = 0;
    const char* start = p;
    if (p < end && (*p == '-' || *p == '+')) ++p;
    const auto res = std::from_chars(p, end, v);
    if (res.ec != std::errc()) {
        // A failed parse still moves p forward by at least one character, so loops that call this
        // can't stall on bad input.
        p = start == p ? p + 1 : p;
        return 0;
    }
    p = res.ptr;
    if (*start == '-') v = -v;
    return std::isfinite(v) ? v : 0;
}

// The length is compared first, so memcmp does not read past end.
bool startsWith(const char* p, const char* end, const char* word) {
    const std::size_t n = std::strlen(word);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// The raster area estimate of one active event (pixels), from its style and
// the override tags and drawings in its text.
double eventAreaEstimate(const ASS_Track* track, const ASS_Event& ev, double s, double k) {
    // These values serve when the event's style index lies outside the track's style table. w is
    // the largest scale factor and b the border allowance on each side; tags below can only raise
    // them, so the estimate errs on the high side.
    double fontSize = 55, w = 1, b = 3;
    if (ev.Style >= 0 && ev.Style < track->n_styles) {
        const ASS_Style& st = track->styles[ev.Style];
        if (st.FontSize > 0) fontSize = st.FontSize;
        w = std::max({st.ScaleX, st.ScaleY, 1.0});
        b = st.Outline + st.Shadow + 3;
    }
    double glyphs = 0, drawExtent = 0;
    int drawLevel = 0;
    const char* p = ev.Text ? ev.Text : "";
    const char* end = p + std::strlen(p);
    bool inBlock = false;
    while (p < end) {
        const char c = *p;
        if (!inBlock) {
            // An escaped brace is visible text: it counts as one glyph and does not open a tag
            // block.
            if (c == '\\' && p + 1 < end && (p[1] == '{' || p[1] == '}')) {
                glyphs += 1;
                p += 2;
                continue;
            }
            if (c == '{') {
                inBlock = true;
                ++p;
                continue;
            }
            // In drawing mode, numbers outside tag blocks are coordinates. The largest magnitude
            // becomes the drawing's extent.
            if (drawLevel >= 1 && (c == '-' || (c >= '0' && c <= '9'))) {
                const double v = std::fabs(readNumber(p, end));
                // Drawing level n divides coordinates by 2^(n-1): a coordinate of 400 under \p3
                // counts as 400 / 4 = 100.
                drawExtent = std::max(drawExtent, v / std::ldexp(1.0, drawLevel - 1));
                continue;
            }
            // UTF-8 continuation bytes are skipped, so a three-byte character counts as one glyph.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) glyphs += 1;
            ++p;
            continue;
        }
        if (c == '}') {
            inBlock = false;
            ++p;
            continue;
        }
        if (c != '\\') {
            ++p;
            continue;
        }
        ++p;
        if (startsWith(p, end, "fscx") || startsWith(p, end, "fscy")) {
            p += 4;
            const double v = readNumber(p, end);
            // Scale tags are percentages: \fscx200 gives a factor of 2. Values up to 100 leave the
            // estimate alone.
            if (v > 100) w = std::max(w, v / 100);
        } else if (startsWith(p, end, "fs") && p + 2 < end && p[2] >= '0' && p[2] <= '9') {
            // The digit test in this branch keeps \fsp, which is letter spacing, from being read
            // as a font size.
            p += 2;
            fontSize = std::max(fontSize, readNumber(p, end));
        } else if (startsWith(p, end, "bord")) {
            p += 4;
            const double v = readNumber(p, end);
            if (v > 0) b = std::max(b, v);
        } else if (startsWith(p, end, "blur") || startsWith(p, end, "be")) {
            p += startsWith(p, end, "blur") ? 4 : 2;
            const double v = readNumber(p, end);
            // Blur spreads ink beyond the outline, so its strength is counted three times as
            // border.
            if (v > 0) b = std::max(b, 3 * v);
        } else if (p < end && *p == 'p' && p + 1 < end && p[1] >= '0' && p[1] <= '9') {
            ++p;
            // \p0 ends drawing mode. The cap of 30 keeps the cast to int and the power of two in
            // range. The digit test keeps \pos out of this branch.
            drawLevel = static_cast<int>(std::min(readNumber(p, end), 30.0));
        }
    }
    // Each glyph is taken as a square of the scaled font size plus border on both sides. With s =
    // 1.5, size 55, w = 1, b = 6 and k = 1 the side is 1.5 * 67 = 100.5 pixels, so 20 glyphs give
    // about 202,005 pixels.
    const double line = s * (fontSize * w + 2 * b) * k;
    double area = line * line * std::max(glyphs, 1.0);
    // A drawing adds one square of its own extent, on top of the glyph area.
    if (drawExtent > 0) {
        const double d = s * (drawExtent * w + 2 * b) * k;
        area += d * d;
    }
    return area;
}

// The environment is read once per process, on first use; later changes to the variable have no
// effect.
double environmentBudgetMs() {
    static const double budget = [] {
        const auto v = platform::env::value("QX_SUB_WATCHDOG_MS");
        return subtitleRenderBudgetMsFromEnvironment(v ? v->c_str() : nullptr);
    }();
    return budget;
}

}  // namespace

// Looks for \p followed by 1 to 9. \p0 switches drawing off and \pos is a position, so neither
// counts.
bool subtitleTextHasDrawing(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i + 2 < length; ++i)
        if (bytes[i] == '\\' && bytes[i + 1] == 'p' && bytes[i + 2] >= '1' && bytes[i + 2] <= '9') return true;
    return false;
}

// Parsing stops at the first character that isn't part of the number, so "200ms" gives 200. Null,
// text, zero, negative and infinite values all give the default.
double subtitleRenderBudgetMsFromEnvironment(const char* value) {
    if (!value) return kDefaultBudgetMs;
    const char* end = value + std::strlen(value);
    double v = 0;
    const auto res = std::from_chars(value, end, v);
    if (res.ec != std::errc() || !std::isfinite(v) || v <= 0) return kDefaultBudgetMs;
    return v;
}

// The object must be owned by a shared_ptr, since its queued jobs and its timer reach it through
// weak_from_this.
std::shared_ptr<QXSubtitleRenderer> QXSubtitleRenderer::create(std::shared_ptr<platform::gpu::Device> device,
                                                               std::uint32_t logId) {
    return std::shared_ptr<QXSubtitleRenderer>(new QXSubtitleRenderer(std::move(device), logId));
}

QXSubtitleRenderer::QXSubtitleRenderer(std::shared_ptr<platform::gpu::Device> device, std::uint32_t logId)
    : device_(std::move(device)),
      assQueue_(platform::makeSerialQueue(platform::log::format("dev.brimloplayer.subtitle.c%u", logId),
                                          platform::Qos::userInitiated)),
      qxLogId_(logId),
      budgetMs_(environmentBudgetMs()) {}

// Queued jobs lock a weak reference while they run, so none can be using the libass state once
// destruction starts. That is why it is freed directly here and not through the queue, which may
// be the very thread dropping the last reference.
QXSubtitleRenderer::~QXSubtitleRenderer() {
    {
        platform::MutexLock lock(watchdogMtx_);
        if (watchdogTimer_) watchdogTimer_->cancel();
    }
    workerFreeAss();
}

// Set this before feeding events: the callback is read without a lock on the worker and on
// whichever thread poisons a track.
void QXSubtitleRenderer::setPublishCallback(std::function<void()> callback) { publishCallback_ = std::move(callback); }

void QXSubtitleRenderer::setBeforeRenderHookForTesting(std::function<void()> hook) {
    // Swapped on the worker, so the hook can't change in the middle of a render job.
    assQueue_->sync([&] { beforeRenderHook_ = std::move(hook); });
}

// An empty synchronous block on a serial queue returns once the jobs queued before it are done.
// Jobs queued later are not waited for.
void QXSubtitleRenderer::waitForWorkerForTesting() {
    assQueue_->sync([] {});
}

int QXSubtitleRenderer::trackEventCountForTesting() {
    int n = 0;
    assQueue_->sync([&] { n = track_ ? track_->n_events : 0; });
    return n;
}

// --- worker: libass state ------------------------------------------------------------------

bool QXSubtitleRenderer::workerEnsureAssReady() {
    // Builds the library, renderer and track on first need and again after workerFreeAss. If
    // creating the renderer or the track fails, what exists is released and the pointers are
    // cleared, so the next call starts over.
    if (renderer_ && track_) return true;
    const LibassFunctions* f = libassFunctions();
    if (!f) return false;
    if (!lib_) {
        lib_ = f->library_init();
        routeLibassMessages(lib_);
    }
    if (!lib_) return false;
    if (!renderer_) renderer_ = f->renderer_init(lib_);
    if (!renderer_) {
        f->library_done(lib_);
        lib_ = nullptr;
        return false;
    }
    if (!track_) track_ = f->new_track(lib_);
    if (!track_) {
        f->renderer_done(renderer_);
        f->library_done(lib_);
        renderer_ = nullptr;
        lib_ = nullptr;
        return false;
    }
    // The header goes in before any event, so the styles that events refer to already exist.
    if (!codecPrivate_.empty())
        f->process_codec_private(track_, reinterpret_cast<char*>(codecPrivate_.data()),
                                 static_cast<int>(codecPrivate_.size()));
    else
        f->process_codec_private(track_, const_cast<char*>(kSubtitleDefaultHeader),
                                 static_cast<int>(std::strlen(kSubtitleDefaultHeader)));
    // The size has to be set here as well: renderJobForGen passes it on only when it changes, and
    // a renderer rebuilt after workerFreeAss would otherwise miss it.
    const int w = lastW_ < 1 ? 1280 : lastW_, h = lastH_ < 1 ? 720 : lastH_;
    f->set_frame_size(renderer_, w, h);
    f->set_storage_size(renderer_, w, h);
    // fontconfig stands in for the system's font provider; the family is the script's default.
    f->set_fonts(renderer_, nullptr, "Helvetica", ASS_FONTPROVIDER_FONTCONFIG, nullptr, 1);
    f->set_hinting(renderer_, ASS_HINTING_LIGHT);
    f->set_margins(renderer_, 0, 0, 0, 0);
    f->set_font_scale(renderer_, fontScale_ > 0 ? fontScale_ : 1.0);
    f->set_cache_limits(renderer_, kCacheGlyphs, kCacheBitmapMB);
    return true;
}

// Runs on the worker or in the destructor. The texture and canvas are dropped even when libass was
// not loaded, and the swap gives the canvas memory back, which clear() would not.
void QXSubtitleRenderer::workerFreeAss() {
    texture_.reset();
    std::vector<std::uint8_t>().swap(canvas_);
    sampleGate_ = SampleGate{};
    const LibassFunctions* f = (track_ || renderer_ || lib_) ? libassFunctions() : nullptr;
    if (!f) return;
    // The track and renderer go before the library that created them. Clearing the pointers
    // afterwards lets a second call pass and makes workerEnsureAssReady build anew.
    if (track_) f->free_track(track_);
    if (renderer_) f->renderer_done(renderer_);
    if (lib_) f->library_done(lib_);
    track_ = nullptr;
    renderer_ = nullptr;
    lib_ = nullptr;
}

void QXSubtitleRenderer::workerRebuildTrackWithDefaultHeader(bool forceDefault) {
    // Replacing the track drops all its events. Without a track there is nothing to do, because
    // workerEnsureAssReady applies the header when it creates one.
    if (!track_) return;
    const LibassFunctions* f = libassFunctions();
    f->free_track(track_);
    track_ = f->new_track(lib_);
    if (!track_) return;
    if (forceDefault || codecPrivate_.empty())
        f->process_codec_private(track_, const_cast<char*>(kSubtitleDefaultHeader),
                                 static_cast<int>(std::strlen(kSubtitleDefaultHeader)));
    else
        f->process_codec_private(track_, reinterpret_cast<char*>(codecPrivate_.data()),
                                 static_cast<int>(codecPrivate_.size()));
}

// Call this whenever events, font scale or size change. A time of -1 means nothing valid has been
// rendered, so the next job redraws even at the same timestamp. Dropping the scan cache and the
// silent span makes the events be looked at again.
void QXSubtitleRenderer::workerResetDynamicState() {
    sampleGate_.lastRenderedUs = sampleGate_.lastSampleUs = -1;
    sampleGate_.intervalUs = 0;
    largeDynamicStreak_ = 0;
    renderCostEMAms_ = 0;
    scanCacheValid_ = false;
    platform::MutexLock lock(pubMtx_);
    pubSilentFromUs_ = pubSilentToUs_ = 0;
}

// --- main-thread operations ------------------------------------------------------------------

void QXSubtitleRenderer::resetTrack() {
    // The generation moves on before the published texture is cleared. A worker publishing at that
    // moment either gets in before the clear and is wiped, or sees the new generation under
    // pubMtx_ and gives up.
    const std::uint64_t gen = gen_.fetch_add(1) + 1;
    // All bits set stands for no poisoned generation, so the new track starts enabled.
    poisonedGen_.store(~std::uint64_t{0});
    hasSubtitles_.store(false);
    {
        platform::MutexLock lock(pubMtx_);
        pubTexture_.reset();
        pubRect_ = {};
        pubSilentFromUs_ = pubSilentToUs_ = 0;
        pubSilentGen_ = 0;
    }
    std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
    assQueue_->async([weak, gen] {
        auto self = weak.lock();
        // If another reset has followed, its own job does the cleaning and this one can be
        // skipped.
        if (!self || self->gen_.load() != gen) return;
        self->codecPrivate_.clear();
        self->externalTrackActive_ = false;
        self->overlapWarned_ = false;
        self->texture_.reset();
        std::vector<std::uint8_t>().swap(self->canvas_);
        self->workerResetDynamicState();
        self->workerRebuildTrackWithDefaultHeader(true);
    });
}

// Call this after resetTrack, whose job clears the stored header, and before the first event,
// because an existing track is rebuilt empty. With no track yet, the header is kept until
// workerEnsureAssReady needs it.
void QXSubtitleRenderer::setCodecPrivate(std::vector<std::uint8_t> header) {
    std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
    assQueue_->async([weak, header = std::move(header)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->codecPrivate_ = std::move(header);
        self->workerRebuildTrackWithDefaultHeader(false);
    });
}

void QXSubtitleRenderer::setFontScale(double scale) {
    std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
    assQueue_->async([weak, scale] {
        auto self = weak.lock();
        if (!self) return;
        // The scale is stored even without a renderer; workerEnsureAssReady applies it later. Zero
        // or negative scales count as 1.0.
        self->fontScale_ = scale;
        if (!self->renderer_) return;
        libassFunctions()->set_font_scale(self->renderer_, scale > 0 ? scale : 1.0);
        self->workerResetDynamicState();
    });
}

void QXSubtitleRenderer::processChunk(const char* bytes, std::size_t length, std::int64_t ptsUs,
                                      std::int64_t durationUs) {
    if (!bytes || length == 0 || isPoisonedNow()) return;
    const std::size_t limit =
        subtitleTextHasDrawing(bytes, length) ? kSubtitleDrawingEventMaxBytes : kSubtitleEventMaxBytes;
    if (length > limit) {
        // The truncation warning is logged for the first three events only, so a bad stream can't
        // flood the log.
        if (dbgTruncWarns_.fetch_add(1) < 3)
            platform::log::printf("[c%u][Sub] 字幕事件 %zu 字节, 超过上限 %zu KB, 已截断", qxLogId(), length,
                                  limit / 1024);
        length = limit;
    }
    // Set before the worker has parsed anything, so textureForTime starts asking for renders at
    // once.
    hasSubtitles_.store(true);
    // The bytes are copied because the worker reads them after this call has returned.
    std::string event(bytes, length);
    const std::uint64_t gen = gen_.load();
    std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
    assQueue_->async([weak, event = std::move(event), gen, ptsUs, durationUs] {
        auto self = weak.lock();
        // Checked when the job runs, since a reset or a poisoning may have come in between. Events
        // from the stream are also dropped while a loaded script is active, so the two don't mix
        // in one track.
        if (!self || self->gen_.load() != gen || self->poisonedGen_.load() == gen || self->externalTrackActive_ ||
            !self->workerEnsureAssReady())
            return;
        const long long startMs = ptsUs / 1000;
        // Durations under 1000 us, including zero and negative ones, become 100 ms so the event is
        // still seen. A pts of 1,500,700 us starts at 1500 ms, and a duration of 2,000,000 us
        // lasts 2000 ms.
        const long long durMs = durationUs < 1000 ? 100 : durationUs / 1000;
        libassFunctions()->process_chunk(self->track_, const_cast<char*>(event.data()), static_cast<int>(event.size()),
                                         startMs, durMs);
        // The new event may be visible at the current time, so cached scans and silent spans no
        // longer hold.
        self->workerResetDynamicState();
        if (self->dbgChunkLogs_ < 3 && platform::log::debugEnabled()) {
            ++self->dbgChunkLogs_;
            platform::log::debugCore(self->qxLogId(), "[Sub] 事件 %lldms +%lldms, 轨道共 %d 条", startMs, durMs,
                                     self->track_->n_events);
        }
    });
}

void QXSubtitleRenderer::loadSubtitleText(std::string text, std::function<void(bool)> completion) {
    const std::uint64_t gen = gen_.load();
    // Each load takes a number, and only the latest one may install its track.
    const std::uint64_t req = loadReq_.fetch_add(1) + 1;
    auto done = [completion = std::move(completion)](bool ok) {
        // The result is delivered on the main queue, for failures as well as success.
        if (completion) platform::mainQueue()->async([completion, ok] { completion(ok); });
    };
    std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
    assQueue_->async([weak, text = std::move(text), gen, req, done]() mutable {
        auto self = weak.lock();
        if (!self) {
            done(false);
            return;
        }
        self->workerLoadText(std::move(text), gen, req, done);
    });
}

void QXSubtitleRenderer::workerLoadText(std::string text, std::uint64_t gen, std::uint64_t req,
                                        const std::function<void(bool)>& done) {
    // True while no reset, poisoning or newer load has overtaken this one.
    auto current = [&] { return gen_.load() == gen && poisonedGen_.load() != gen && loadReq_.load() == req; };
    if (!current() || !workerEnsureAssReady()) {
        done(false);
        return;
    }
    // CRLF and lone CR both become LF: "a\r\nb\rc" turns into "a\nb\nc". The line cutting below
    // splits at LF only.
    if (text.find('\r') != std::string::npos) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r') {
                out += '\n';
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            } else {
                out += text[i];
            }
        }
        text.swap(out);
    }
    if (isAssScript(text)) {
        if (const int cut = cutLongScriptLines(text))
            platform::log::printf("[c%u][Sub] 外挂字幕有 %d 行超过 10 KB 上限, 已截断", qxLogId(), cut);
    } else {
        text = assFromSrtText(text);
    }
    const LibassFunctions* f = libassFunctions();
    // The script is parsed into a separate track, so one that is rejected leaves the current
    // subtitles untouched.
    ass_track* track = f->new_track(lib_);
    if (!track) {
        done(false);
        return;
    }
    f->process_codec_private(track, const_cast<char*>(kSubtitleDefaultHeader),
                             static_cast<int>(std::strlen(kSubtitleDefaultHeader)));
    // libass takes the length as an int, so larger texts are clamped to that range.
    f->process_data(track, text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)));
    const int events = track->n_events;
    if (events < 1 || events > kSubtitleScriptMaxEvents) {
        if (events < 1)
            platform::log::printf("[c%u][Sub] 外挂字幕没有事件, 拒绝加载, 保留当前字幕", qxLogId());
        else
            platform::log::printf("[c%u][Sub] 外挂字幕有 %d 条事件, 疑似字幕炸弹, 拒绝加载", qxLogId(), events);
        f->free_track(track);
        done(false);
        return;
    }
    // Parsing can take a while, so the check is repeated just before the new track is installed.
    if (!current()) {
        f->free_track(track);
        done(false);
        return;
    }
    // From here the loaded script owns the display, and processChunk ignores stream events until a
    // reset. Dropping texture_ keeps the next render from being taken as unchanged against the old
    // track's picture.
    f->free_track(track_);
    track_ = track;
    texture_.reset();
    externalTrackActive_ = true;
    hasSubtitles_.store(true);
    workerResetDynamicState();
    platform::log::debugCore(qxLogId(), "[Sub] 外挂字幕已载入: %d 条事件, PlayRes %dx%d", events, track->PlayResX,
                             track->PlayResY);
    done(true);
}

std::shared_ptr<platform::gpu::Texture> QXSubtitleRenderer::textureForTime(std::int64_t timeUs, int viewportWidth,
                                                                         int viewportHeight) {
    // Does not wait for a render: it returns the last published texture, which may belong to an
    // earlier time. A newer picture is returned by a later call.
    if (!hasSubtitles_.load() || isPoisonedNow()) return nullptr;
    // The tick's poll: a render running past its budget is given up here, never waited for.
    const std::int64_t started = renderStartUs_.load();
    if (started != 0 && static_cast<double>(platform::clock::uptimeMicros() - started) >= budgetMs() * 1000.0) {
        std::uint64_t overdueGen = 0;
        bool overdue = false;
        {
            platform::MutexLock lock(watchdogMtx_);
            const std::int64_t now = platform::clock::uptimeMicros();
            // The cheap atomic check above is repeated under the lock, because the render may have
            // finished or another may have started in between.
            if (watchdogGate_.startUs != 0 && static_cast<double>(now - watchdogGate_.startUs) >= budgetMs() * 1000.0) {
                overdue = true;
                overdueGen = watchdogGate_.generation;
                ++watchdogGate_.token;
                // Zero marks the window as closed, so the timer does not report the same render
                // again.
                watchdogGate_.startUs = 0;
                renderStartUs_.store(0);
            }
        }
        if (overdue) {
            poisonForGen(overdueGen, "渲染超出预算 (渲染节拍检查)");
            return nullptr;
        }
    }
    const std::uint64_t gen = gen_.load();
    const bool forced = forceSampleFlag_.load();
    {
        platform::MutexLock lock(pubMtx_);
        // Inside a span known to be empty, nothing is queued. The span includes its start but not
        // its end, and a forced sample bypasses it.
        if (!pubTexture_ && pubSilentGen_ == gen && pubSilentToUs_ > pubSilentFromUs_ && timeUs >= pubSilentFromUs_ &&
            timeUs < pubSilentToUs_ && !forced)
            return nullptr;
    }
    // The wanted time and size are stored before the pending flag is tested. The job clears the
    // flag first and reads them afterwards, so a burst of ticks collapses into one job that uses
    // the newest values.
    desiredUs_.store(timeUs);
    desiredW_.store(viewportWidth);
    desiredH_.store(viewportHeight);
    if (!renderJobPending_.exchange(true)) {
        std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
        assQueue_->async([weak, gen] {
            if (auto self = weak.lock()) self->renderJobForGen(gen);
        });
    }
    platform::MutexLock lock(pubMtx_);
    // The rectangle is taken under the same lock as the texture, so the two belong together.
    mainRect_ = pubRect_;
    return pubTexture_;
}

// --- the render job ------------------------------------------------------------------------------

QXSubtitleRenderer::ScanResult QXSubtitleRenderer::workerScanEvents(std::int64_t tMs, int viewportHeight) {
    ScanResult r;
    // The last complete scan holds from its own time up to the next event boundary, so most ticks
    // in between need no loop over the events.
    if (scanCacheValid_ && tMs >= scanCacheFromMs_ && tMs < scanCacheToMs_) {
        r.complete = true;
        r.fromMs = scanCacheFromMs_;
        r.toMs = scanCacheToMs_;
        r.active = scanCacheOverlap_;
        r.area = scanCachePx_;
        return r;
    }
    // Validity starts at the scanned time, not earlier. At 5000 ms, with one event from 4000 to
    // 7000 and another starting at 6000, the result is one active event, valid from 5000 to 6000.
    r.fromMs = tMs;
    r.toMs = kOpenEnd;
    const double playResY = track_->PlayResY < 1 ? 720.0 : track_->PlayResY;
    // Converts script units to pixels: a 1080-pixel viewport with a play height of 720 gives 1.5.
    const double s = viewportHeight / playResY;
    const double k = fontScale_ > 0 ? fontScale_ : 1.0;
    r.complete = true;
    for (int i = 0; i < track_->n_events; ++i) {
        const ASS_Event& ev = track_->events[i];
        const long long end = ev.Start + ev.Duration;
        if (ev.Start > tMs) {
            r.toMs = std::min<std::int64_t>(r.toMs, ev.Start);
        } else if (tMs < end) {
            ++r.active;
            r.toMs = std::min<std::int64_t>(r.toMs, end);
            r.area += eventAreaEstimate(track_, ev, s, k);
            // The loop stops at the first limit exceeded. The counts are then partial, so the
            // result is marked incomplete and not cached.
            if (r.active > kSubtitleMaxActiveEvents || r.area > kSubtitleMaxRasterArea) {
                r.complete = false;
                break;
            }
        }
    }
    scanCacheValid_ = r.complete;
    if (r.complete) {
        scanCacheFromMs_ = r.fromMs;
        scanCacheToMs_ = r.toMs;
        scanCacheOverlap_ = r.active;
        scanCachePx_ = r.area;
    }
    return r;
}

void QXSubtitleRenderer::renderJobForGen(std::uint64_t gen) {
    // Cleared first, so a tick that arrives during this render can queue the next job.
    renderJobPending_.store(false);
    // The pending flag is shared by all generations, so a tick of the new track may have been
    // absorbed by this outdated job. It queues a replacement for the current generation, unless
    // one is already pending.
    if (gen != gen_.load() || poisonedGen_.load() == gen) {
        const std::uint64_t now = gen_.load();
        if (hasSubtitles_.load() && poisonedGen_.load() != now && !renderJobPending_.exchange(true)) {
            std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
            assQueue_->async([weak, now] {
                if (auto self = weak.lock()) self->renderJobForGen(now);
            });
        }
        return;
    }
    if (!hasSubtitles_.load() || !workerEnsureAssReady()) return;
    const LibassFunctions* f = libassFunctions();
    const std::int64_t t = desiredUs_.load();
    const int W = desiredW_.load(), H = desiredH_.load();
    if (W < 1 || H < 1) return;
    // Pixels made for another viewport size are useless, so the texture and timing state are
    // dropped and the picture is drawn again.
    if (W != lastW_ || H != lastH_) {
        lastW_ = W;
        lastH_ = H;
        f->set_frame_size(renderer_, W, H);
        f->set_storage_size(renderer_, W, H);
        texture_.reset();
        workerResetDynamicState();
    }
    // The request is consumed here and carried in forceNext, which bypasses the throttle below;
    // the -1 defeats the same-time check.
    const bool forced = forceSampleFlag_.exchange(false);
    if (forced) {
        sampleGate_.forceNext = true;
        sampleGate_.lastRenderedUs = -1;
    }
    if (t == sampleGate_.lastRenderedUs) return;
    const bool forceNow = sampleGate_.forceNext;
    sampleGate_.forceNext = false;
    // While throttled, the existing picture is kept. After a sample at 1,000,000 us with an
    // interval of 33,333 us, 1,020,000 is skipped and 1,040,000 is rendered. A seek backwards is
    // rendered at once.
    if (!forceNow && t >= 0 && texture_ && sampleGate_.intervalUs > 0 && t > sampleGate_.lastSampleUs &&
        t - sampleGate_.lastSampleUs < sampleGate_.intervalUs) {
        sampleGate_.lastRenderedUs = t;
        return;
    }

    const std::int64_t tMs = t / 1000;
    const ScanResult scan = workerScanEvents(tMs, H);
    // Too many or too large events are refused before libass allocates anything for them. The
    // picture is cleared, and the warning appears once until the track is reset.
    if (!scan.complete) {
        if (!overlapWarned_) {
            overlapWarned_ = true;
            if (scan.active > kSubtitleMaxActiveEvents)
                platform::log::printf("[c%u][Sub] %.3fs 处同时显示的字幕事件超过 %d 条: 跳过该时段字幕以保护内存",
                                      qxLogId(), static_cast<double>(t) / 1e6, kSubtitleMaxActiveEvents);
            else
                platform::log::printf("[c%u][Sub] %.3fs 处字幕光栅面积估计 %.0f 像素过大: 跳过该时段字幕以保护内存",
                                      qxLogId(), static_cast<double>(t) / 1e6, scan.area);
        }
        texture_.reset();
        sampleGate_.lastRenderedUs = sampleGate_.lastSampleUs = t;
        publishTexture(nullptr, {}, gen);
        return;
    }
    // With nothing active and no texture left to clear, libass is skipped and the empty span is
    // published for textureForTime. If a texture remains, the render below goes ahead so that it
    // gets removed.
    if (scan.active == 0 && !texture_) {
        sampleGate_.lastRenderedUs = sampleGate_.lastSampleUs = t;
        sampleGate_.intervalUs = 0;
        if (scan.toMs > scan.fromMs) {
            platform::MutexLock lock(pubMtx_);
            if (gen_.load() == gen && !pubTexture_) {
                pubSilentFromUs_ = scan.fromMs * 1000;
                // Milliseconds become microseconds, so a span of 5000 to 8000 ns is not meant here
                // but 5000 to 8000 ms, stored as 5,000,000 to 8,000,000 us. The open end is passed
                // through because multiplying it would overflow.
                pubSilentToUs_ = scan.toMs == kOpenEnd ? kOpenEnd : scan.toMs * 1000;
                pubSilentGen_ = gen;
            }
        }
        return;
    }

    // At least 1, because 0 means that no render is running.
    const std::int64_t startUs = std::max<std::int64_t>(platform::clock::uptimeMicros(), 1);
    armRenderWatchdog(startUs, gen);
    if (beforeRenderHook_) beforeRenderHook_();
    int change = 0;
    ASS_Image* images = f->render_frame(renderer_, track_, tMs, &change);
    renderCount_.fetch_add(1);
    sampleGate_.lastSampleUs = t;
    // Poisoned while libass was working. The job that frees libass sits behind this one on the
    // serial queue, so the renderer and track are still valid here.
    if (poisonedGen_.load() == gen) {
        completeRenderWindow(startUs, gen);
        return;
    }
    // libass reports no change, so the current texture stays valid and throttling ends. After a
    // reset lastRenderedUs is -1, and the picture is rebuilt regardless.
    if (change == 0 && texture_ && sampleGate_.lastRenderedUs >= 0) {
        completeRenderWindow(startUs, gen);
        sampleGate_.lastRenderedUs = t;
        sampleGate_.intervalUs = 0;
        largeDynamicStreak_ = 0;
        renderCostEMAms_ *= 0.75;
        return;
    }
    // The box starts inverted, so with no visible image it stays empty. Each image is clipped to
    // the viewport: one at x = -10 with width 100 covers 0 to 90.
    int x0 = W, y0 = H, x1 = 0, y1 = 0;
    for (const ASS_Image* img = images; img; img = img->next) {
        if (img->w <= 0 || img->h <= 0) continue;
        x0 = std::min(x0, std::max(img->dst_x, 0));
        y0 = std::min(y0, std::max(img->dst_y, 0));
        x1 = std::max(x1, std::min(img->dst_x + img->w, W));
        y1 = std::max(y1, std::min(img->dst_y + img->h, H));
    }
    if (dbgShotLogs_ < 3 && platform::log::debugEnabled()) {
        ++dbgShotLogs_;
        platform::log::debugCore(qxLogId(), "[Sub] 墨迹框 (%d,%d)-(%d,%d) 视口 %dx%d", x0, y0, x1, y1, W, H);
    }
    if (x1 <= x0 || y1 <= y0) {
        completeRenderWindow(startUs, gen);
        texture_.reset();
        sampleGate_.lastRenderedUs = t;
        sampleGate_.intervalUs = 0;
        largeDynamicStreak_ = 0;
        renderCostEMAms_ = 0;
        publishTexture(nullptr, {}, gen);
        return;
    }
    // The texture covers only the inked box; its place in the viewport is published as the
    // rectangle.
    const int bw = x1 - x0, bh = y1 - y0;
    std::shared_ptr<platform::gpu::Texture> texture =
        device_ ? device_->newTexture(
                      platform::gpu::TextureDescriptor::texture2D(platform::gpu::PixelFormat::BGRA8Unorm, bw, bh))
                : nullptr;
    if (!texture) {
        completeRenderWindow(startUs, gen);
        // After a failed allocation the time is marked as not rendered, so the next job tries
        // again. The picture published earlier stays up.
        sampleGate_.lastRenderedUs = -1;
        return;
    }
    texture->label = "subtitle";
    const std::size_t stride = static_cast<std::size_t>(bw) * 4;
    // Zero-filling gives a transparent canvas and wipes the previous picture from the reused
    // buffer.
    canvas_.assign(stride * static_cast<std::size_t>(bh), 0);
    for (const ASS_Image* img = images; img; img = img->next) {
        if (img->w <= 0 || img->h <= 0) continue;
        const int ix0 = std::max(img->dst_x, x0), iy0 = std::max(img->dst_y, y0);
        const int ix1 = std::min(img->dst_x + img->w, x1), iy1 = std::min(img->dst_y + img->h, y1);
        if (ix1 <= ix0 || iy1 <= iy0) continue;
        // Source bitmaps hold one coverage byte per pixel and the canvas four. For an image
        // clipped by 10 pixels on the left, reading starts 10 bytes into each row.
        const std::uint8_t* src = img->bitmap + static_cast<std::ptrdiff_t>(iy0 - img->dst_y) * img->stride +
                                  (ix0 - img->dst_x);
        std::uint8_t* dst = canvas_.data() + static_cast<std::size_t>(iy0 - y0) * stride +
                            static_cast<std::size_t>(ix0 - x0) * 4;
        compositeSubtitleBitmap(dst, stride, src, static_cast<std::size_t>(img->stride), ix1 - ix0, iy1 - iy0,
                                img->color);
    }
    platform::gpu::Region region;
    region.origin = {0, 0};
    region.size = {bw, bh};
    texture->replaceRegion(region, canvas_.data(), stride);
    // The window closes after the upload, so compositing and upload count towards the budget too.
    completeRenderWindow(startUs, gen);
    // completeRenderWindow may itself have poisoned this generation; the finished texture is then
    // dropped, not published.
    if (poisonedGen_.load() == gen) return;
    texture_ = texture;
    sampleGate_.lastRenderedUs = t;
    publishTexture(texture, {static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(bw),
                             static_cast<double>(bh)},
                   gen);

    const double costMs = static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0;
    // A smoothed average whose first sample is taken as it is. From 4 ms, a 20 ms render gives
    // 0.75 * 4 + 0.25 * 20 = 8 ms, which is over the threshold.
    renderCostEMAms_ = renderCostEMAms_ == 0 ? costMs : 0.75 * renderCostEMAms_ + 0.25 * costMs;
    const std::uint32_t before = largeDynamicStreak_;
    largeDynamicStreak_ = change ? std::min(largeDynamicStreak_ + 1, kMaxDynamicStreak) : 0;
    // The streak before this render must be at least 1, so a single expensive new line does not
    // start throttling; a second changing render in a row can.
    const std::int64_t interval = renderCostEMAms_ > kThrottleCostMs && before >= 1 ? kThrottleIntervalUs : 0;
    if ((interval != 0) != (sampleGate_.intervalUs != 0))
        platform::log::debugCore(qxLogId(), "[Sub] 动态字幕采样节流%s (%.1fms)", interval ? "开启" : "关闭",
                                 renderCostEMAms_);
    sampleGate_.intervalUs = interval;
}

void QXSubtitleRenderer::publishTexture(std::shared_ptr<platform::gpu::Texture> texture, PixelRect rect,
                                        std::uint64_t gen) {
    bool changed = false;
    {
        platform::MutexLock lock(pubMtx_);
        // Checked under the lock that resetTrack uses to clear, so a picture of an old track can't
        // appear after a reset.
        if (gen_.load() != gen) return;
        changed = pubTexture_ != texture;
        pubTexture_ = std::move(texture);
        pubRect_ = rect;
    }
    // Called after the lock is released, so the callback may call textureForTime without deadlock.
    // Publishing nothing over nothing does not notify.
    if (changed && publishCallback_) publishCallback_();
}

// --- watchdog ------------------------------------------------------------------------------

void QXSubtitleRenderer::armRenderWatchdog(std::int64_t startUs, std::uint64_t gen) {
    platform::MutexLock lock(watchdogMtx_);
    // One timer is created at the first render and reused; between renders it is parked with an
    // endless delay.
    if (!watchdogTimer_) {
        watchdogTimer_ = platform::DispatchTimer::create(platform::globalQueue(platform::Qos::utility));
        std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
        watchdogTimer_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->handleRenderWatchdogTimer();
        });
        watchdogTimer_->schedule(platform::kWaitForever);
        watchdogTimer_->resume();
    }
    ++watchdogGate_.token;
    watchdogGate_.startUs = startUs;
    watchdogGate_.generation = gen;
    renderStartGen_.store(gen);
    renderStartUs_.store(startUs);
    // The factor 1250 converts milliseconds to microseconds and adds a quarter: a 1500 ms budget
    // fires after 1.875 s. The poll in textureForTime acts at the plain budget, so the timer
    // matters mostly when no ticks arrive.
    const auto delay = std::chrono::microseconds(std::max<std::int64_t>(static_cast<std::int64_t>(budgetMs() * 1250.0), 1));
    watchdogTimer_->schedule(delay, {}, std::min<std::chrono::microseconds>(delay / 20, std::chrono::milliseconds(10)));
}

void QXSubtitleRenderer::handleRenderWatchdogTimer() {
    std::uint64_t overdueGen = 0;
    bool overdue = false;
    {
        platform::MutexLock lock(watchdogMtx_);
        // The render finished, or was given up elsewhere, before the timer ran.
        if (watchdogGate_.startUs == 0) return;
        const double limitUs = budgetMs() * 1250.0;
        const std::int64_t ran = platform::clock::uptimeMicros() - watchdogGate_.startUs;
        if (static_cast<double>(ran) >= limitUs) {
            overdue = true;
            overdueGen = watchdogGate_.generation;
            ++watchdogGate_.token;
            watchdogGate_.startUs = 0;
            renderStartUs_.store(0);
        } else if (watchdogTimer_) {
            // The timer fired early for the window now open, so it waits for the rest: after
            // 1,000,000 of 1,875,000 us, another 875,000.
            watchdogTimer_->schedule(
                std::chrono::microseconds(std::max<std::int64_t>(static_cast<std::int64_t>(limitUs) - ran, 1)));
        }
    }
    // Done outside watchdogMtx_, because poisoning may run the publish callback.
    if (overdue) poisonForGen(overdueGen, "渲染任务超时 (看门狗)");
}

void QXSubtitleRenderer::completeRenderWindow(std::int64_t startUs, std::uint64_t gen) {
    {
        platform::MutexLock lock(watchdogMtx_);
        // Closes the window only if it is still this render's; the poll or the timer may have
        // closed it already.
        if (watchdogGate_.startUs == startUs && watchdogGate_.generation == gen) {
            ++watchdogGate_.token;
            watchdogGate_.startUs = 0;
            renderStartUs_.store(0);
            if (watchdogTimer_) watchdogTimer_->schedule(platform::kWaitForever);
        }
    }
    const double tookMs = static_cast<double>(platform::clock::uptimeMicros() - startUs) / 1000.0;
    // A slow render that finished before anyone noticed is still judged here, against the plain
    // budget.
    if (tookMs > budgetMs()) poisonForGen(gen, platform::log::format("单次渲染耗时 %.0fms, 超出预算", tookMs));
}

void QXSubtitleRenderer::poisonForGen(std::uint64_t gen, const std::string& reason) {
    if (gen != gen_.load()) return;
    // The poll, the timer and the worker may all report the same render. The exchange lets only
    // the first one through, so the log line and the cleanup happen once.
    if (poisonedGen_.exchange(gen) == gen) return;
    platform::log::printf("[c%u][Sub] 病态字幕内容 (%s): 该轨道字幕已停用", qxLogId(), reason.c_str());
    bool cleared = false;
    {
        platform::MutexLock lock(pubMtx_);
        // Checked again under the lock, so the picture of a track started meanwhile is not
        // removed.
        if (gen_.load() == gen) {
            cleared = pubTexture_ != nullptr;
            pubTexture_.reset();
        }
    }
    if (cleared && publishCallback_) publishCallback_();
    std::weak_ptr<QXSubtitleRenderer> weak = weak_from_this();
    // libass may still be busy on the worker, so its state is freed by a later job there. A reset
    // in between changes the generation, and the job then leaves everything in place.
    assQueue_->async([weak, gen] {
        auto self = weak.lock();
        if (self && self->gen_.load() == gen && self->poisonedGen_.load() == gen) self->workerFreeAss();
    });
}

}  // namespace qx
