// User-info keys of the errors the engine reports to its host. Each engine
// error carries exactly these three entries besides its description:
// the phase ("open", "read", "decode", "subtitle"), the diagnosis word and
// whether the failure ended the session (bool).
#pragma once


inline constexpr const char* QXPlayerErrorPhaseKey = "QXPlayerErrorPhase";
inline constexpr const char* QXPlayerErrorDiagnosisKey = "QXPlayerErrorDiagnosis";
inline constexpr const char* QXPlayerErrorTerminalKey = "QXPlayerErrorTerminal";
