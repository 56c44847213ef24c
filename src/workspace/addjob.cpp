#include "workspace/addjob.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace kv::workspace {

namespace {

constexpr std::string_view kArchive = "Archive file...";
constexpr std::string_view kDirectory = "Directory...";
constexpr std::string_view kSubDirectory = "SubDirectory...";
constexpr std::string_view kDate = "Date...";
constexpr std::string_view kAdd = "Files add...";
constexpr std::string_view kExclude = "Files exlcude...";

enum Section { sNone, sArchive, sDirectory, sSubDirectory, sDate, sAdd, sExclude };

Section MarkerOf(std::string_view line) {
    if (line == kArchive) return sArchive;
    if (line == kDirectory) return sDirectory;
    if (line == kSubDirectory) return sSubDirectory;
    if (line == kDate) return sDate;
    if (line == kAdd) return sAdd;
    if (line == kExclude) return sExclude;
    return sNone;
}

// Lines without their CR LF / LF; false when one is too long.
bool SplitLines(std::string_view text, std::vector<std::string_view>& lines) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxJobLine) return false;
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return true;
}

}  // namespace

std::string WriteAddJob(const TAddJob& job) {
    std::string out;
    auto line = [&out](std::string_view s) {
        out += s;
        out += "\r\n";
    };
    line(kArchive);
    line(job.Archive);
    line(kDirectory);
    line(job.FolderNaming);
    line(kSubDirectory);
    line(job.Subfolders ? "True" : "False");
    line(kDate);
    line(job.DateText);
    line(kAdd);
    for (const auto& r : job.Include) line(r);
    line(kExclude);
    for (const auto& r : job.Exclude) line(r);
    return out;
}

bool ReadAddJob(std::string_view text, TAddJob& job) {
    if (text.empty() || text.size() > kMaxJobFile) return false;
    std::vector<std::string_view> lines;
    if (!SplitLines(text, lines)) return false;
    TAddJob read;
    bool anyMarker = false;
    Section section = sNone;
    for (std::string_view l : lines) {
        if (const Section m = MarkerOf(l); m != sNone) {
            section = m;
            anyMarker = true;
            continue;
        }
        switch (section) {
            case sNone: break;
            case sArchive: read.Archive = l; break;
            case sDirectory: read.FolderNaming = l; break;
            case sSubDirectory: read.Subfolders = l == "True"; break;
            case sDate: read.DateText = l; break;
            case sAdd:
                if (!l.empty()) read.Include.emplace_back(l);
                break;
            case sExclude:
                if (!l.empty()) read.Exclude.emplace_back(l);
                break;
        }
    }
    if (!anyMarker) return false;
    job = std::move(read);
    return true;
}

int StoredDirIndex(std::string_view text) {
    for (std::size_t i = 0; i < kStoredDirTexts.size(); ++i)
        if (text == kStoredDirTexts[i]) return static_cast<int>(i);
    return 0;
}

int DateRuleOfText(std::string_view text, const std::vector<TDateTexts>& editions) {
    if (text.empty()) return -1;
    for (const auto& e : editions)
        for (std::size_t i = 0; i < e.size(); ++i)
            if (!e[i].empty() && text == e[i]) return static_cast<int>(i);
    return -1;
}

bool JobRowLoads(const std::string& row) {
    if (row.empty() || row.find('\0') != std::string::npos) return false;
    struct stat st;
    // A plain name is a file (or folder) that must be there; only a mask
    // stands for what its folder will hold when the job runs.
    if (row.find_first_of("*?") == std::string::npos) return ::stat(row.c_str(), &st) == 0;
    const std::size_t slash = row.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : row.substr(0, slash);
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadDateTexts(const std::string& langFile, TDateTexts& texts) {
    std::ifstream in(langFile, std::ios::binary);
    if (!in) return false;
    std::string line;
    TDateTexts found;
    int n = 0;
    bool bomChecked = false;
    while (std::getline(in, line) && n < 387) {
        ++n;
        if (!bomChecked) {
            if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
            bomChecked = true;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (n == 385) found[0] = line;
        if (n == 387) found[1] = line;
        if (n == 386) found[2] = line;
    }
    if (n < 387) return false;
    texts = found;
    return true;
}

}  // namespace kv::workspace
