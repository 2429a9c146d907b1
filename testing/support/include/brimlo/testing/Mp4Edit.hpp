// Adds boxes to the movie box of an MP4 held in memory, for fixtures and
// tests of boxes no muxer at hand writes (Dolby Vision configuration records,
// track references). The movie box must follow every media data box, as a
// muxer writing without fast start leaves it: growing it then moves no media,
// so only the sizes of the boxes around the new one change and every chunk
// offset stays true.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brimlo::testing::mp4 {

using Bytes = std::vector<std::uint8_t>;

// A whole box of `type` around `payload`.
Bytes box(const char (&type)[5], const Bytes& payload);

// Appends `child` (a whole box) to the first sample entry of track `track`
// (1 for the first 'trak' of the movie box). False, file untouched, when the
// file does not have that shape.
bool appendToSampleEntry(Bytes& file, int track, const Bytes& child);

// Adds a track reference of `type` naming `trackIds` to track `track`,
// inside its 'tref' (made when missing).
bool addTrackReference(Bytes& file, int track, const char (&type)[5], const std::vector<std::uint32_t>& trackIds);

// Appends to the movie box a copy of track `track` under the id `newId`:
// a second track over the same samples, with the same sample entry and
// track references.
bool duplicateTrack(Bytes& file, int track, std::uint32_t newId);

// The payload of the first child of `type` of the first sample entry of a
// track ('hvcC' say).
std::optional<Bytes> sampleEntryChild(const Bytes& file, int track, const char (&type)[5]);

}  // namespace brimlo::testing::mp4
