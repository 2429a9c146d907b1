/*
 * Builds the menu titles of a container's audio and text subtitle tracks, and gathers the
 * per-track codec data that a later track switch needs. One pass over the stream descriptions
 * fills both, so the menu and the maps follow the same stream indices. Titles come from the file's
 * own title, the localised language name or a running number, with codec and channels added for
 * audio. The result is an immutable shared snapshot. The language names sit in a table filled on
 * first use and shared by later calls.
 */
#include "core/tracks/TrackLists.hpp"

#include "platform/Bundle.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace qx {
namespace {

// ASS/SSA script headers larger than this are not kept.
constexpr std::size_t kScriptHeaderMaxBytes = 1 << 20;

// Resolved once: a change of the application's language shows in track labels after a restart.
const std::map<std::string, std::string>& languageTable() {
    // A function-local static is initialised once even when threads race to the first call, and it
    // is only read afterwards, so lookups need no lock.
    static const std::map<std::string, std::string> table = [] {
        // Some languages have two three-letter codes, such as fra and fre or deu and ger; both
        // lead to the same label.
        const std::pair<const char*, const char*> keys[] = {
            {"chi", "lang.zh"}, {"zho", "lang.zh"}, {"chs", "lang.zhHans"}, {"cht", "lang.zhHant"},
            {"eng", "lang.en"}, {"jpn", "lang.ja"}, {"kor", "lang.ko"},     {"fra", "lang.fr"},
            {"fre", "lang.fr"}, {"deu", "lang.de"}, {"ger", "lang.de"},     {"spa", "lang.es"},
            {"rus", "lang.ru"}, {"ita", "lang.it"}, {"por", "lang.pt"},     {"tha", "lang.th"},
            {"vie", "lang.vi"}, {"ara", "lang.ar"}, {"hin", "lang.hi"},     {"und", "lang.unknown"}};
        std::map<std::string, std::string> out;
        for (const auto& [code, key] : keys) out.emplace(code, platform::localizedString(key));
        return out;
    }();
    return table;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can give for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The localised format of key with one number (or a name and a number); the
// key's text is our own bundle's, never the file's.
std::string formatNumber(const char* key, long long n) {
    const std::string fmt = platform::localizedString(key);
    std::string out;
    const auto at = fmt.find("%lld");
    // A text without the placeholder still shows the number: "Track" with 2 gives "Track 2". With
    // the placeholder, "Track %lld" gives the same, the 4 characters of %lld being cut out.
    if (at == std::string::npos) return fmt + " " + std::to_string(n);
    return fmt.substr(0, at) + std::to_string(n) + fmt.substr(at + 4);
}
std::string formatChannels(const std::string& codec, int channels) {
    // "%@ (%d)" with AAC and 2 gives "AAC (2)". Without %@ the fallback is "AAC 2ch"; with %@ but
    // no %d the channel count is left out.
    std::string out = platform::localizedString("track.audioChannelsFmt");
    const auto s = out.find("%@");
    if (s == std::string::npos) return codec + " " + std::to_string(channels) + "ch";
    out.replace(s, 2, codec);
    const auto d = out.find("%d");
    if (d != std::string::npos) out.replace(d, 2, std::to_string(channels));
    return out;
}

}  // namespace

std::string languageLabel(const std::string& code) {
    if (code.empty()) return {};
    // Lowered first because the table's keys are lower case: "ENG" finds eng, while a code the
    // table lacks, such as "SWE", comes back as "swe".
    const std::string key = lower(code);
    const auto& table = languageTable();
    const auto it = table.find(key);
    return it == table.end() ? key : it->second;
}

std::shared_ptr<const QXPreparedTrackSnapshot> buildTrackSnapshot(const AVFormatContext* ctx,
                                                                  const std::vector<StreamInfo>& streams,
                                                                  int audioIndex, int subtitleIndex,
                                                                  PerTrackMaps* maps) {
    // Cleared before anything else, so entries of an earlier preparation cannot outlive it, even
    // when ctx is null and nothing gets listed.
    if (maps) *maps = PerTrackMaps{};
    std::vector<QXTrackEntry> audio, subtitles;
    const int count = ctx ? static_cast<int>(ctx->nb_streams) : 0;
    for (const StreamInfo& s : streams) {
        // Guards the ctx->streams access below; with a null ctx the count is 0 and every entry is
        // skipped.
        if (s.index < 0 || s.index >= count) continue;
        const AVCodecParameters* par = ctx->streams[s.index]->codecpar;
        const std::string label = languageLabel(s.language);
        if (s.codecType == AVMEDIA_TYPE_SUBTITLE && s.textSubtitle) {
            if (maps && par) {
                const AVStream* st = ctx->streams[s.index];
                maps->subTrackMeta[s.index] = SubTrackMeta{static_cast<std::int32_t>(par->codec_id), st->time_base};
                const bool scripted = par->codec_id == AV_CODEC_ID_ASS || par->codec_id == AV_CODEC_ID_SSA;
                if (scripted && par->extradata && par->extradata_size > 0 &&
                    static_cast<std::size_t>(par->extradata_size) <= kScriptHeaderMaxBytes)
                    maps->subTrackPrivate[s.index].assign(par->extradata, par->extradata + par->extradata_size);
            }
            std::string title = !s.title.empty() ? s.title : label;
            // The number is the track's place in the menu, not its stream index: an unnamed track
            // after two listed ones becomes number 3, whether or not those two had titles.
            if (title.empty()) title = formatNumber("track.subtitleFmt", static_cast<long long>(subtitles.size() + 1));
            subtitles.push_back({s.index, std::move(title)});
        } else if (s.codecType == AVMEDIA_TYPE_AUDIO) {
            if (maps) {
                // A track whose parameters cannot be copied cannot be switched to: it is not listed.
                CodecParPtr copy(avcodec_parameters_alloc());
                // Skipping here also leaves audio.size() unchanged, so the numbering of later
                // unnamed tracks has no gap.
                if (!copy || !par || avcodec_parameters_copy(copy.get(), par) < 0) continue;
                maps->audioParCopies[s.index] = std::move(copy);
                maps->audioTrackTimeBases[s.index] = ctx->streams[s.index]->time_base;
            }
            std::vector<std::string> parts;
            parts.push_back(!s.title.empty() ? s.title
                            : !label.empty()
                                ? label
                                : formatNumber("track.audioFmt", static_cast<long long>(audio.size() + 1)));
            // Without a title the label is already the first part; adding it again would show the
            // language twice.
            if (!s.title.empty() && !label.empty()) parts.push_back(label);
            const char* name = par ? avcodec_get_name(par->codec_id) : nullptr;
            const std::string codec = name ? upper(name) : std::string();
            // A channel count below 1 counts as unknown, and the codec name then stands alone.
            if (!codec.empty()) parts.push_back(s.channels >= 1 ? formatChannels(codec, s.channels) : codec);
            std::string title;
            // Title "Director", label "English" and "AAC 2ch" join to "Director · English · AAC
            // 2ch"; the first part gets no separator.
            for (std::size_t i = 0; i < parts.size(); ++i) title += (i ? " \u00B7 " : "") + parts[i];
            audio.push_back({s.index, std::move(title)});
        }
    }
    // Any negative selection is stored as -1, the single value for none.
    return std::make_shared<const QXPreparedTrackSnapshot>(std::move(audio), std::move(subtitles),
                                                           audioIndex >= 0 ? audioIndex : -1,
                                                           subtitleIndex >= 0 ? subtitleIndex : -1);
}

}  // namespace qx
