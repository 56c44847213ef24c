#include "cli/cli_support.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <sstream>
#include <vector>

namespace kvtest {

namespace {
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}
}  // namespace

Listing KvarcList(const fs::path& archive, int* exitCode) {
    auto r = kvtest::Run({KvarcPath(), "l", "-s", archive.string()});
    if (exitCode) *exitCode = r.exitCode;
    Listing out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto f = Split(line, '\t');
        if (f.size() == 5 && f[0] == "total") {
            Row t;
            t.size = std::stoull(f[1]);
            t.packed = std::stoull(f[2]);
            t.method = f[4];  // the count
            out["total"] = t;
        } else if (f.size() == 8) {
            Row row;
            row.size = std::stoull(f[1]);
            row.packed = std::stoull(f[2]);
            row.method = f[4];
            row.crc = f[5];
            row.date = f[6];
            out[f[0]] = row;
        }
    }
    return out;
}

Listing SevenZipList(const fs::path& archive) {
    auto r = kvtest::Run({"7z", "l", "-slt", "-p-", archive.string()});
    Listing out;
    std::istringstream in(r.out);
    std::string line;
    bool inEntries = false;
    std::string path;
    Row row;
    bool folder = false;
    auto flush = [&] {
        if (!path.empty() && !folder) out[path] = row;
        path.clear();
        row = Row{};
        folder = false;
    };
    while (std::getline(in, line)) {
        if (line == "----------") {
            inEntries = true;
            continue;
        }
        if (!inEntries) continue;
        if (line.empty()) {
            flush();
            continue;
        }
        auto eq = line.find(" = ");
        std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : line.substr(eq + 3);
        if (key == "Path") path = val;
        else if (key == "Folder") folder = val == "+";
        else if (key == "Size") row.size = val.empty() ? 0 : std::stoull(val);
        else if (key == "Packed Size") row.packed = val.empty() ? 0 : std::stoull(val);
        else if (key == "Modified") row.date = val.substr(0, 19);
        else if (key == "CRC") {
            row.crc = val;
            for (auto& c : row.crc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (row.crc.empty()) row.crc = "00000000";
            while (row.crc.size() < 8) row.crc = "0" + row.crc;
        } else if (key == "Encrypted") row.encrypted = val == "+";
        else if (key == "Method") row.method = val;
    }
    flush();
    return out;
}

void MakeSampleTree(const fs::path& src, int textLines, std::size_t noiseBytes, unsigned seed, int year, int month,
                    int day) {
    std::string text;
    for (int i = 0; i < textLines; ++i) text += "Line " + std::to_string(i) + " of a text that compresses well.\r\n";
    const std::string noise = Noise(noiseBytes, seed);
    WriteFile(src / "readme.txt", text);
    WriteFile(src / "data.bin", noise);
    WriteFile(src / "empty.txt", "");
    WriteFile(src / "sub/nested.txt", "nested file\n");
    WriteFile(src / "sub/deeper/x.txt", text.substr(0, 777));
    WriteFile(src / "\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9.txt", "unicode name\n");
    fs::create_directories(src / "emptydir");
    int sec = 0;
    for (auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file()) SetMTime(e.path(), year, month, day, 3, 4, (sec += 2) % 60);
}

}  // namespace kvtest
