// Track lists for the application's audio and subtitle menus, built from the
// demuxer's stream table on the open queue before the session's threads start.
#pragma once

#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "demux/StreamInfo.hpp"

#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;

namespace qx {

// The menu label of a three-letter language code (any case): the localised
// name of a known language, else the code in lower case; "" for "".
std::string languageLabel(const std::string& code);

// audioIndex, subtitleIndex: the preparation's selection (negative: none).
std::shared_ptr<const QXPreparedTrackSnapshot> buildTrackSnapshot(const AVFormatContext* ctx,
                                                                  const std::vector<StreamInfo>& streams,
                                                                  int audioIndex, int subtitleIndex);

}  // namespace qx
