/*
 * Keeps the table that ties each fuzz entry's name to the function that runs it, and serves it in
 * two ways. A caller can walk the whole table through entries, or give runEntry a name and some
 * bytes to run a single one. The table is fixed at compile time and never changes, so neither
 * function needs any setup beforehand.
 */
#include "FuzzEntries.hpp"

#include <array>
#include <cstring>

namespace brimlo::fuzz {

namespace {

// The array's size is deduced, so a new entry needs only its own line here. Names must be unique,
// because runEntry stops at the first match and a repeated one could never be reached by name. The
// name is the key and need not match the function: "ts_hdr" runs tsTransportHeader.
constexpr std::array kEntries{
    Entry{"ebml_reader", &ebmlReader},
    Entry{"box_header", &boxHeader},
    Entry{"parameter_sets", &parameterSets},
    Entry{"access_units", &accessUnits},
    Entry{"nal_chain", &nalChain},
    Entry{"flac_frame", &flacFrame},
    Entry{"flac_streaminfo_candidate", &flacStreamInfoCandidate},
    Entry{"ac3_syncframe", &ac3Syncframe},
    Entry{"ts_evidence", &tsEvidence},
    Entry{"caption_cue_text", &captionCueText},
    Entry{"defaults_decoder", &defaultsDecoder},
    Entry{"demux_open_read", &demuxOpenRead},
    Entry{"movie_box_probe", &movieBoxProbe},
    Entry{"subtitle_text", &subtitleText},
    Entry{"subtitle_encoding", &subtitleEncoding},
    Entry{"ts_rap_scan", &tsRapScan},
    Entry{"mkv_parsers", &mkvParsers},
    Entry{"access_unit_syntax", &accessUnitSyntax},
    Entry{"content_scanners", &contentScanners},
    Entry{"annexb_tail", &annexBTail},
    Entry{"mp4_box_parser", &mp4BoxParser},
    Entry{"mkv_header_crc", &mkvHeaderCrc},
    Entry{"fmp4_chain", &fmp4Chain},
    Entry{"fmp4_realign", &fmp4Realign},
    Entry{"fmp4_fragments", &fmp4Fragments},
    Entry{"access_unit_analysis", &accessUnitAnalysis},
    Entry{"frame_carving", &frameCarving},
    Entry{"inferred_stream", &inferredStream},
    Entry{"asf_repairs", &asfRepairs},
    Entry{"container_signature", &containerSignature},
    Entry{"open_failure_chain", &openFailureChain},
    Entry{"mp4_open_steps", &mp4OpenSteps},
    Entry{"composition_offset", &compositionOffset},
    Entry{"ogg_crc", &oggCrc},
    Entry{"raw_audio_frames", &rawAudioFrames},
    Entry{"mp4_sample_entry", &mp4SampleEntry},
    Entry{"mp4_access_units", &mp4AccessUnits},
    Entry{"mp4_sample_tables", &mp4SampleTables},
    Entry{"mp4_window_repair", &mp4WindowRepair},
    Entry{"avi_repairs", &aviRepairs},
    Entry{"rm_stream_map", &rmStreamMap},
    Entry{"flv_repairs", &flvRepairs},
    Entry{"mkv_flac_lacing", &mkvFlacLacing},
    Entry{"ts_psi", &tsPsi},
    Entry{"ts_pmt", &tsPmt},
    Entry{"ts_hdr", &tsTransportHeader},
    Entry{"ts_adts", &tsAdtsLength},
    Entry{"mpeg2_seq_size", &mpeg2SeqSize},
    Entry{"ps_pes_length", &psPesLength},
    Entry{"ts_pes_header", &tsPesHeader},
    Entry{"pps_entropy", &ppsEntropy},
    Entry{"mkv_region", &mkvRegion},
    Entry{"skipped_gap", &skippedGap},
    Entry{"translation_packages", &translationPackages},
    Entry{"dovi_rpu", &doviRpu},
    Entry{"dovi_parameter_bank", &doviParameterBank},
    Entry{"dovi_el_access_unit", &doviElAccessUnit},
    Entry{"early_eof", &earlyEof},
    Entry{"mjpeg_packet", &mjpegPacket},
    Entry{"vp9_superframe", &vp9Superframe},
    Entry{"config_record_suspicion", &configRecordSuspicion},
    Entry{"prores_frame_check", &proResFrameCheck},
    Entry{"av1_obu_walk", &av1ObuWalk},
    Entry{"timeline_mapping", &timelineMapping},
};

}  // namespace

// The span points into the constant table, so it stays valid for the whole run of the program.
std::span<const Entry> entries() { return kEntries; }

// The result says only whether the name was found, not how the entry fared on the bytes.
bool runEntry(const char* name, const std::uint8_t* data, std::size_t size) {
    for (const Entry& entry : kEntries) {
        // An exact, case-sensitive match, so "TS_PSI" does not find "ts_psi". The name must be a
        // terminated string and not null.
        if (std::strcmp(entry.name, name) != 0) continue;
        entry.run(data, size);
        return true;
    }
    // Nothing has run at this point, and false lets the caller tell a mistyped name from an entry
    // that ran.
    return false;
}

}  // namespace brimlo::fuzz
