// Add jobs (".kvf" work files): what the add dialog saves and reopens, and
// what "kvarc a --job" runs. No Qt here: the window, kvarc and the fuzz
// target share this reader and writer.
//
// The file is plain text, one item per line, CR LF after every line, in
// this order:
//
//   Archive file...        marker
//   <archive path>
//   Directory...           marker
//   <folder-naming text>   "None", "Full", ... "Explorer" (kStoredDirTexts)
//   SubDirectory...        marker
//   True | False
//   Date...                marker
//   <date-rule text>       as the dialog showed it, in the language it had
//   Files add...           marker
//   <include rows>         one per line, in list order
//   Files exlcude...       marker (spelt so: files written before must read)
//   <exclude rows>
//
// Reading (ReadAddJob) is forgiving, since jobs are edited by hand and come
// from other machines: LF or CR LF, a UTF-8 byte-order mark, markers in any
// order, text before the first marker ignored, and a line in the
// archive/folder/subfolder/date sections only sets the value (the last
// one wins). Nothing in the file is trusted to name a command or an
// option: every line is data. Rows are kept as written; whether a row is
// loaded is the caller's decision (JobRowLoads: the disk decides). Lines
// longer than kMaxLine and files larger than kMaxFile are refused whole.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::workspace {

struct TAddJob {
    std::string Archive;
    std::string FolderNaming = "Full";  // a kStoredDirTexts text as read
    bool Subfolders = false;
    std::string DateText;               // the date rule as the dialog showed it
    std::vector<std::string> Include;
    std::vector<std::string> Exclude;
};

// The items of the folder-naming box, in StoredDirNames order (0 ... 6).
inline constexpr std::array<const char*, 7> kStoredDirTexts = {
    "None", "Full", "FullNoDrv", "FullNoRoot", "Relative", "RelativeStoreStart", "Explorer"};

inline constexpr std::size_t kMaxJobLine = 64 * 1024;
inline constexpr std::size_t kMaxJobFile = 16 * 1024 * 1024;

// The file's bytes (CR LF after every line).
std::string WriteAddJob(const TAddJob& job);

// Parses a job. False (job untouched) for an empty file, for one without any
// marker, and for one over the size limits; true otherwise.
bool ReadAddJob(std::string_view text, TAddJob& job);

// The StoredDirNames index of a folder-naming text (exact match), else 0.
int StoredDirIndex(std::string_view text);

// The date rule of a date text: its index (0 file date, 1 system date,
// 2 max file date) in the first edition whose texts hold it exactly. Each
// edition lists its three texts in that order. -1 when no edition has it.
using TDateTexts = std::array<std::string, 3>;
int DateRuleOfText(std::string_view text, const std::vector<TDateTexts>& editions);

// Whether a row of a job is loaded: a text without "*" or "?" that names
// an existing file or folder, or a mask whose folder part (up to the last
// "/") is an existing folder. Relative texts are taken from the current
// folder.
bool JobRowLoads(const std::string& row);

// Reads the three date texts (messages 385, 387, 386) of the language file
// "lang.txt" at path; false when it cannot be read or is too short.
bool ReadDateTexts(const std::string& langFile, TDateTexts& texts);

}  // namespace kv::workspace
