// The compression driver's choices before any byte is compressed: stored
// names per StoredDirNames, the exclusion rules, empty folders, dates, and
// where the temporary archive lives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <algorithm>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/zip/zipwriter.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

class CompressDriver : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root() const { return dir / "data" / "proj"; }
    fs::path arc() const { return dir / "a.zip"; }

    void SetUp() override {
        WriteFile(root() / "top.txt", "top");
        WriteFile(root() / "src/main.c", "int main;");
        WriteFile(root() / "src/main.o", "object");
        WriteFile(root() / "src/.hidden", "dot");
        WriteFile(root() / "doc/readme.txt", "doc");
        fs::create_directories(root() / "emptydir");
    }

    // Names of the entries the run wrote (from the run's entry list).
    std::vector<std::string> Run(kv::TZip& z) {
        fs::remove(arc());
        z.SetArchiveFile(arc().string());
        z.TempDir = (dir / "tmp").string();
        z.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        z.Compress();
        std::vector<std::string> names;
        for (const auto& it : z.Items())
            if (it.status != kv::TCompItem::stDrop) names.push_back(it.storedName);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<int> errors;
};

TEST_F(CompressDriver, StoredNamesPerMode) {
    const std::string r = root().string();
    const std::string abs = r.substr(1);  // ZIP names are never absolute
    struct Case {
        kv::TStoredDirNames mode;
        std::string defaultDir;
        std::vector<std::string> want;
    } cases[] = {
        {kv::sdNone, "", {"main.c", "readme.txt"}},
        {kv::sdAbsolute, "", {abs + "/doc/readme.txt", abs + "/src/main.c"}},
        {kv::sdAbsoluteNoRoot, "", {abs + "/doc/readme.txt", abs + "/src/main.c"}},
        {kv::sdRelative, "", {"doc/readme.txt", "src/main.c"}},
        {kv::sdRelativeStoreStart, "", {"proj/doc/readme.txt", "proj/src/main.c"}},
        {kv::sdExplorer_UserDefineDefaultDir, (dir / "data").string(), {"proj/doc/readme.txt", "proj/src/main.c"}},
        {kv::sdExplorer_Auto, "", {"doc/readme.txt", "src/main.c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        kv::TZip z;
        z.StoredDirNames = c.mode;
        z.DefaultDir = c.defaultDir;
        z.FileSpec = {r + "/src/*.c", r + "/doc/*.txt"};
        if (c.mode == kv::sdRelative || c.mode == kv::sdRelativeStoreStart) z.FileSpec = {r + "/*.c", r + "/*.txt"};
        z.ExcludeSpec = {"top.txt"};
        EXPECT_EQ(Run(z), c.want);
    }
    kv::TZip z;
    z.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    z.FileSpec = {r + "/*"};
    EXPECT_EQ(Run(z), std::vector<std::string>{});
    EXPECT_EQ(errors.back(), kv::E_REQUIREDPROPERTY);
}

TEST_F(CompressDriver, ExclusionsHiddenFilesAndEmptyFolders) {
    kv::TZip z;
    z.FileSpec = {root().string() + "/*"};
    z.SetExcludeExts({"O"});
    z.ExcludeSpec = {"doc/*"};
    z.AttributesEx = kv::AttrBit(kv::fsHidden);
    z.StoreEmptySubDirs = true;
    std::vector<std::string> excluded;
    z.OnExcludeFile = [&](kv::TDuvAvimon*, const std::string& f) { excluded.push_back(fs::path(f).filename()); };
    EXPECT_EQ(Run(z), (std::vector<std::string>{"emptydir/", "src/main.c", "top.txt"}));
    std::sort(excluded.begin(), excluded.end());
    EXPECT_EQ(excluded, (std::vector<std::string>{"main.o", "readme.txt"}));
}

TEST_F(CompressDriver, DateAttributeAndTempElsewhere) {
    SetMTime(root() / "top.txt", 2001, 2, 3, 4, 5, 6);
    SetMTime(root() / "src/main.c", 2011, 2, 3, 4, 5, 6);
    kv::TZip z;
    z.FileSpec = {root().string() + "/top.txt", root().string() + "/src/main.c"};
    z.DateAttribute = kv::daMaxFileDate;
    Run(z);
    // The entry dates in the archive all carry the newest file's date.
    std::string bytes = ReadFile(arc());
    struct stat st;
    ::stat((root() / "src/main.c").c_str(), &st);
    const std::uint32_t want = kv::UnixToDosDate(st.st_mtime);
    int found = 0;
    for (std::size_t p = bytes.find("PK\x03\x04"); p != std::string::npos; p = bytes.find("PK\x03\x04", p + 1)) {
        std::uint32_t d = static_cast<unsigned char>(bytes[p + 10]) | static_cast<unsigned char>(bytes[p + 11]) << 8 |
                          static_cast<unsigned char>(bytes[p + 12]) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[p + 13])) << 24;
        EXPECT_EQ(d, want);
        ++found;
    }
    EXPECT_EQ(found, 2);
    // A temporary archive on another file system is copied beside the
    // archive before the rename; nothing stays behind in either place.
    if (fs::is_directory("/dev/shm")) {
        const fs::path t = fs::path("/dev/shm") / ("kvtest-" + std::to_string(::getpid()));
        fs::create_directories(t);
        kv::TZip y;
        y.SetArchiveFile(arc().string());
        y.TempDir = t.string();
        y.FileSpec = {root().string() + "/top.txt"};
        y.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime,
                             kv::TDateTime, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                             bool& r) { r = true; };
        WriteFile(root() / "top.txt", "changed top");
        EXPECT_EQ(y.Compress(), 1);
        EXPECT_TRUE(fs::is_empty(t));
        fs::remove_all(t);
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"a.zip", "data", "tmp"}));
    }
}

}  // namespace
