// TZipSearch: looks for a text or byte pattern in the files a path mask
// names. Archives of every type the format registry can extract are
// searched in their decoded entries (never written anywhere: the
// extractor's search target hands each decoded block over), other files
// byte for byte in blocks of at most 1 000 001 bytes. Every match is
// reported with the name it was found in and its 1-based offset there.
//
// Use: set ArchiveFile ("folder/mask"), SearchText and the options, assign
// OnMatch, call Activate. CurrentFile() and CurrentEntry() tell a handler
// where a match is (the entry is empty for a plain file).
//
// Which files: the disk scan of ArchiveFile (RecurseDirs, the attribute
// filters); a file whose extension is in ExcludeExts is skipped. With
// stDecompress a file is detected; an archive of an extractable type is
// searched entry by entry (entries selected by FileSpec; those whose
// extension is in ExcludeExts are not decoded). Other files are searched
// as plain files when stNonArchive is set and their extension is not one of
// the archive extensions of DefaultStoreFilesOfType(). OffsetBegin and
// OffsetEnd limit plain files only; entry offsets count from the start of
// each entry's decoded data.
//
// sfFirst stops at the first match of each file or entry (decoding of the
// entry stops there too); sfAll reports every match, overlapping ones too.
// A match split by a read or decode block is found once, at its offset.
//
// Errors through OnError: 25270 "OnMatch" (nothing searched without it),
// 25235 a file that cannot be opened, 26522 once per archive whose entries
// a password did not open, 25151 an entry that failed to decode (sfAll
// only: a first-only search stops decoding early), and the extractors' own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "engine/enums.h"
#include "engine/filescan.h"
#include "formats/tools/search_match.h"

namespace kv {

enum TztvSearchType : std::uint8_t { stDecompress = 1, stNonArchive = 2 };
using TztvSearchTypes = std::uint8_t;  // set of TztvSearchType bits
enum TztvSearchFind : std::uint8_t { sfFirst, sfAll };

class TZipSearch : public TDuvAvimon {
public:
    TZipSearch();
    ~TZipSearch() override;

    // "folder/mask": the folder is the scan root, the name part the mask.
    // Only stored (no detection happens here).
    void SetArchiveFile(const std::string& name) override;

    std::string SearchText;
    TztvSearchMode SearchMode = smAsc;
    TztvSearchTypes SearchType = stDecompress;
    TztvSearchFind SearchFind = sfAll;
    bool CaseSensitive = false;
    std::int64_t OffsetBegin = 0;
    std::int64_t OffsetEnd = 0;
    TztvFileAttributes Attributes = TztvFileScan::kDefaultAttributes;
    TztvFileAttributes AttributesEx = 0;
    bool IncludeHiddenDirs = false;
    // Code page whose letters the case-blind search folds besides ASCII.
    OemCodePage CasePage = DefaultOemCodePage();

    // Stored lower case with a leading "." (one is added when missing).
    void SetExcludeExts(const std::vector<std::string>& exts);
    const std::vector<std::string>& ExcludeExts() const { return excludeExts_; }

    // --- events -------------------------------------------------------------
    // Required. FileName: the entry's name inside an archive, else the file's
    // path; Offset: 1-based.
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, std::int64_t Offset)> OnMatch;
    // Once per archive or file, at its first match.
    std::function<void(TDuvAvimon* Sender, const std::string& SearchFile)> OnMatchInFile;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int Count, bool& SearchThisFile)>
        OnSearchBegin;
    std::function<void(TDuvAvimon* Sender, std::uint64_t Matches)> OnSearchEnd;
    std::function<void(TDuvAvimon* Sender, int Files, std::uint64_t Matches, std::uint64_t Bytes)> OnFinish;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName)> OnChangeSearchFile;
    std::function<void(TDuvAvimon* Sender, const std::string& Directory)> OnChangeDir;

    // Runs one search. Returns the number of matches.
    std::uint64_t Activate();

    // --- counters of the run -------------------------------------------------
    int Files() const { return files_; }                  // files and entries searched
    std::uint64_t Matches() const { return matches_; }    // all matches
    std::uint64_t Bytes() const { return bytes_; }        // plain files' sizes + entries' decoded bytes
    std::uint64_t FileMatches() const { return fileMatches_; }  // in the current file or entry

    // Inside the events: the file being searched, and the entry (empty for a
    // plain file).
    const std::string& CurrentFile() const { return currentFile_; }
    const std::string& CurrentEntry() const { return currentEntry_; }

private:
    void SearchOne(const std::string& path);
    void SearchPlain(const std::string& path);
    void SearchArchive(const std::string& path, TArcType type);
    void Report(std::int64_t offset);
    bool Excluded(const std::string& name) const;

    std::vector<std::string> excludeExts_;
    std::unique_ptr<TSearchObj> finder_;
    std::unique_ptr<TSFileObj> stream_;
    std::vector<std::uint8_t> block_;
    int files_ = 0;
    std::uint64_t matches_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t fileMatches_ = 0;
    bool matchedThisFile_ = false;
    std::string currentFile_;
    std::string currentEntry_;
};

}  // namespace kv
