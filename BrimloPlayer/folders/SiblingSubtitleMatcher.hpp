// Which subtitle files of a folder belong to a video, best first: a pure
// ranking of names. A subtitle belongs when its stem equals the video's stem
// (score 1000) or continues it after a separator (".", "-", "_", space, "(",
// "["; score 500), compared after NFC composition and lower-casing. Tokens
// after the stem adjust the score: "forced" -150, "sdh"/"cc"/"hi" -50,
// "ai" -30, the interface language +200 (else another language -100); then
// the extension: ass/ssa +20, srt +10, vtt 0. Ties: the shorter name, then
// the smaller name.
//
// Threads: any; the tables are built once, thread-safely.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using RankedSubtitle = std::pair<std::string, int>;  // name as listed, score

// The names of the subtitles that match, best first. isCancelled (may be
// empty) is asked every 64 names and once at the end; once it says true the
// result is empty.
std::vector<std::string> matchSiblingSubtitles(std::string_view videoFileName,
                                               const std::vector<std::string>& subtitleFileNames,
                                               std::string_view interfaceLanguage,
                                               const std::function<bool()>& isCancelled = {});

// The same, with the scores, unsorted (in the given order); for tests.
std::vector<RankedSubtitle> scoreSiblingSubtitles(std::string_view videoFileName,
                                                  const std::vector<std::string>& subtitleFileNames,
                                                  std::string_view interfaceLanguage,
                                                  const std::function<bool()>& isCancelled = {});

// Higher score first; then fewer characters; then the smaller name. Stable.
void sortRankedSubtitles(std::vector<RankedSubtitle>& ranked);

// "zh-Hans" -> "zh", "en_US" -> "en": lower-cased, up to the first "-" or "_".
std::string primaryLanguageSubtag(std::string_view identifier);

// The canonical two-letter code of a language alias ("chs" -> "zh"), or empty.
std::string canonicalLanguageOfAlias(std::string_view lowercaseAlias);
