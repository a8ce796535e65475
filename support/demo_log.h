// The log of the payload archive and the setup program it carries: when the
// variable kVariable names a file, each appends to it one line per fact, a
// text below followed by its value, ended by kLineEnd. The archive's NSIS
// script and tools/demo.sh read their texts from this file, so that each
// text is written once; keep each on a line of its own, in this form.
#pragma once

namespace support::demo_log {

inline constexpr char kVariable[] = "TQUILLPAK_DEMO_LOG";
// Stands for the password in the log, whatever its length.
inline constexpr char kPasswordMask[] = "********";

// The archive: the file it runs from and its TEMP folder; then the switches
// it was started with (the password masked), or
// kArchiveSwitchesMalformed; then whether the password was accepted, what it
// wrote or could not write, and its exit code.
inline constexpr char kArchiveRanFrom[] = "archive: ran from ";
inline constexpr char kArchiveTemp[] = "archive: temp ";
inline constexpr char kArchiveSwitches[] = "archive: switches ";
inline constexpr char kArchiveSwitchesMalformed[] = "archive: switches malformed";
inline constexpr char kArchivePassword[] = "archive: password ";
inline constexpr char kArchivePasswordAccepted[] = "archive: password accepted";
inline constexpr char kArchivePasswordRefused[] = "archive: password refused";
inline constexpr char kArchiveWrote[] = "archive: wrote ";
inline constexpr char kArchiveCouldNotWrite[] = "archive: could not write ";
inline constexpr char kArchiveExitCode[] = "archive: exit code ";

// The setup program: the path it ran from, and its command line after the
// program name between kSetupTail and kSetupTailEnd.
inline constexpr char kSetupRanFrom[] = "setup: ran from ";
inline constexpr char kSetupTail[] = "setup: command line tail [";
inline constexpr char kSetupTailEnd[] = "]";

// Beside the log, at its path followed by this, the setup program writes
// the environment it was started with, one NAME=value a line.
inline constexpr char kSetupEnvironmentSuffix[] = ".environment";

// In the NSIS script, $\r$\n.
inline constexpr char kLineEnd[] = "\r\n";

}  // namespace support::demo_log
