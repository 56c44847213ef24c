// Testing an archive is extracting it into the test sink: one OnStatus per
// entry with the CRC result, nothing written, passwords found are kept.
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/zipcheck.h"
#include "support/test_support.h"
#include "zip_maker.h"

using namespace kvtest;

namespace {

TEST(ZipCheck, OneStatusPerEntryAndNothingWritten) {
    TempDir dir;
    ZipItem bad{"bad.txt", "corrupt"};
    bad.badCrc = true;
    // Four entries: a good file, one whose stored CRC is wrong, a directory and an empty file.
    // Each still gets a status, and Test is expected to return 3, the count of entries that passed
    // here.
    WriteFile(dir / "t.zip", MakeZip({{"a.txt", "alpha"}, bad, {"d/", ""}, {"b.txt", ""}}));
    kv::TZipCheck c;
    c.SetArchiveFile((dir / "t.zip").string());
    c.FileSpec = {"*"};
    std::vector<std::pair<std::string, bool>> status;
    c.OnStatus = [&](kv::TDuvAvimon* s, const std::string& name, bool pass) {
        EXPECT_EQ(s, &c);
        status.emplace_back(name, pass);
    };
    EXPECT_EQ(c.Test(), 3);
    EXPECT_EQ(status, (std::vector<std::pair<std::string, bool>>{
                          {"a.txt", true}, {"bad.txt", false}, {"d/", true}, {"b.txt", true}}));
    std::size_t files = 0;
    // The archive itself is the only regular file in the directory, so a count of one shows that
    // nothing was extracted.
    for (auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(ZipCheck, RefusesWhatItCannotTest) {
    TempDir dir;
    WriteFile(dir / "plain.txt", "not an archive at all");
    std::vector<int> codes;
    kv::TZipCheck c;
    c.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string& msg, const std::string&, int code) {
        codes.push_back(code);
    };
    c.SetArchiveFile((dir / "plain.txt").string());
    // In the first run OnStatus is set, so the only failure is the non-archive. The second run
    // uses a valid archive but clears OnStatus, which gives the missing-event code. Both runs
    // return 0.
    c.OnStatus = [](kv::TDuvAvimon*, const std::string&, bool) {};
    EXPECT_EQ(c.Test(), 0);
    WriteFile(dir / "t.zip", MakeZip({{"a.txt", "alpha"}}));
    c.SetArchiveFile((dir / "t.zip").string());
    c.OnStatus = nullptr;
    EXPECT_EQ(c.Test(), 0);
    EXPECT_EQ(codes, (std::vector<int>{kv::E_INVALIDARC, kv::E_REQUIREDEVENT}));
}

}  // namespace
