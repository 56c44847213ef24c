// ARC and ZOO against the Debian programs: trees that arc packs as it
// chooses (stored, packed, squeezed, crunched), squashes or stores list and
// extract exactly, as nomarch extracts them; what the test encoder writes
// for the methods no packaged program writes (1, 5, 6, 7) passes `arc t`,
// and the formula for the old hash given without its squaring does not;
// ZOO archives around jlha's -lh5- data extract exactly; lsar lists the
// same names.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/stream32.h"
#include "engine/ziptv.h"
#include "formats/arc_zoo/arc_zoo_test_util.h"
#include "formats/lha/lha_header.h"

using namespace kvtest;
using namespace kvtest::arczoo;

namespace {

std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

struct Listing {
    std::vector<std::string> names, methods;
    std::vector<std::uint64_t> sizes;
    bool ok = false;
};
Listing List(const fs::path& archive) {
    Listing l;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        l.names.push_back(s->FileName);
        l.methods.push_back(s->MethodName);
        l.sizes.push_back(s->UnpackSize);
    };
    tv.SetArchiveFile(archive.string());
    l.ok = tv.Activate();
    return l;
}

// Sizes around the decoders' and the driver's buffers.
const std::size_t kSizes[] = {0, 1, 2, 3, 255, 256, 4095, 4096, 4097, 32767, 32768, 65535, 65536, 65537, 200000};

std::string Text(std::size_t n, unsigned seed) {
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "word" + std::to_string((x >> 16) % 97) + ((x >> 8) % 11 == 0 ? "\r\n" : " ");
    }
    s.resize(n);
    return s;
}
std::string Runs(std::size_t n, unsigned seed) {
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += std::string((x >> 16) % 300 + 1, static_cast<char>(x >> 24));
    }
    s.resize(n);
    return s;
}

// 8.3 names, as arc keeps them.
// Few symbols, no repeated strings: Huffman codes beat LZW, arc squeezes.
std::string Skewed(std::size_t n, unsigned seed) {
    std::string s;
    unsigned x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "abcdefgh \n"[(x >> 16) % 10];
    }
    return s;
}

std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> files;
    int i = 0;
    for (std::size_t n : kSizes) {
        files["T" + std::to_string(i) + ".TXT"] = Text(n, static_cast<unsigned>(i));
        files["S" + std::to_string(i) + ".TXT"] = Skewed(n, static_cast<unsigned>(i));
        files["N" + std::to_string(i) + ".BIN"] = Noise(n, static_cast<unsigned>(i));
        files["R" + std::to_string(i) + ".DAT"] = Runs(n, static_cast<unsigned>(i));
        ++i;
    }
    return files;
}

TEST(ArcInterop, WhatArcWritesListsAndExtractsExactly) {
    KV_REQUIRE_PROGRAM("arc");
    const auto files = Tree();
    TempDir dir;
    const fs::path src = dir / "src";
    std::vector<std::string> names;
    for (const auto& [name, content] : files) {
        WriteFile(src / name, content);
        names.push_back(name);
    }
    struct Case {
        const char* command;
        std::set<std::string> methods;  // each must appear
    } cases[] = {
        {"a", {"Stored", "Packed", "Squeezed", "Pack10"}},
        {"aq", {"Stored", "Packed", "Squeezed", "Pack11"}},
        {"as", {"Stored"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const fs::path archive = dir / (std::string(c.command) + ".arc");
        std::vector<std::string> argv = {"arc", c.command, archive.string()};
        argv.insert(argv.end(), names.begin(), names.end());
        ASSERT_EQ(kvtest::Run(argv, src).exitCode, 0);
        const Listing l = List(archive);
        EXPECT_TRUE(l.ok);
        EXPECT_EQ(l.names, names);
        for (std::size_t i = 0; i < l.names.size() && i < names.size(); ++i)
            EXPECT_EQ(l.sizes[i], files.at(names[i]).size()) << names[i];
        for (const auto& m : c.methods)
            EXPECT_NE(std::find(l.methods.begin(), l.methods.end(), m), l.methods.end()) << m;
        const fs::path out = dir / (std::string("out-") + c.command);
        const Outcome o = RunExtract(archive, out);
        EXPECT_TRUE(o.errors.empty());
        EXPECT_EQ(o.Failed(), 0);
        EXPECT_TRUE(FilesBelow(out) == files);
        // nomarch extracts the same bytes (it is the reference here: arc
        // 5.21q's own reader loses the last byte of some of the squeezed
        // entries it writes).
        if (HaveProgram("nomarch")) {
            const fs::path peer = dir / (std::string("nomarch-") + c.command);
            fs::create_directories(peer);
            kvtest::Run({"nomarch", "-U", archive.string()}, peer);
            EXPECT_TRUE(FilesBelow(peer) == files);
        }
    }
}

TEST(ArcInterop, ArcAcceptsTheTestEncodersMethods) {
    KV_REQUIRE_PROGRAM("arc");
    TempDir dir;
    std::map<std::string, std::string> files;
    std::vector<ArcEntry> entries;
    int i = 0;
    // arc never packs an empty file (its reader would take a code it does
    // not find for the first byte): empty entries are old stored ones.
    for (int method : {1, 5, 6, 7}) {
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{120000}}) {
            if (n == 0 && method != 1) continue;
            for (int kind = 0; kind < 3; ++kind) {
                const std::string name = "M" + std::to_string(method) + "X" + std::to_string(i++) + ".DAT";
                const std::string content = kind == 0 ? Text(n, i) : kind == 1 ? Runs(n, i) : Noise(n, i);
                files[name] = content;
                entries.push_back(ArcPacked(method, name, content));
            }
        }
    }
    const fs::path archive = dir / "mine.arc";
    WriteFile(archive, ArcArchive(entries));
    const RunResult t = kvtest::Run({"arc", "t", archive.string()}, dir.path());
    EXPECT_EQ(t.exitCode, 0) << t.out;
    EXPECT_EQ(t.out.find("fails"), std::string::npos) << t.out;
    const Outcome o = RunExtract(archive, dir / "out");
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.Failed(), 0);
    EXPECT_TRUE(FilesBelow(dir / "out") == files);
    // nomarch checks methods 1, 5 and 6 (it knows no 7).
    if (HaveProgram("nomarch")) {
        const RunResult n = kvtest::Run({"nomarch", "-t", archive.string(), "M1*", "M5*", "M6*"}, dir.path());
        EXPECT_EQ(n.exitCode, 0) << n.out << n.err;
        EXPECT_EQ(n.out.find("fail"), std::string::npos) << n.out;
    }

    // The old hash's key is squared: a crunched entry hashed with the key
    // alone is refused by arc.
    const std::string text = Text(30000, 9);
    ArcEntry naive = ArcPacked(5, "NAIVE.TXT", text);
    naive.packed = StaticLzw(StaticLzw::kUnsquared).Encode(text);
    WriteFile(dir / "naive.arc", ArcArchive({naive}));
    const RunResult bad = kvtest::Run({"arc", "t", (dir / "naive.arc").string()}, dir.path());
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(bad.out.find("okay"), std::string::npos) << bad.out;
}

// The LZH blocks of a jlha "-lh5-" archive, entry by entry.
struct LzhData {
    std::string name, packed;
    std::uint32_t unpack;
    std::uint16_t crc;
    bool stored;
};
std::vector<LzhData> ReadLzh(const fs::path& file) {
    std::vector<LzhData> out;
    kv::TFileStream32 s(file.string(), kv::fmOpenRead);
    kv::TReadWindow win(s, s.Size(), 1 << 20);
    const std::string bytes = ReadFile(file);
    std::int64_t pos = 0;
    for (;;) {
        kv::lha::Header h;
        if (kv::lha::ReadHeader(win, pos, kv::OemCodePage::Cp437, true, h) != kv::lha::Parse::Ok) break;
        out.push_back({h.Name, bytes.substr(static_cast<std::size_t>(h.DataPos), h.PackSize),
                       static_cast<std::uint32_t>(h.UnpackSize), h.Crc, h.Kind == kv::lha::Method::Stored});
        pos = h.Next;
    }
    return out;
}

TEST(ZooInterop, LzhBlocksOfJlhaExtractAsMethodTwo) {
    KV_REQUIRE_PROGRAM("jlha");
    TempDir dir;
    std::map<std::string, std::string> files;
    std::vector<std::string> argv = {"jlha", "-ao5", "t.lzh"};
    int i = 0;
    for (std::size_t n : kSizes) {
        if (n == 0) continue;
        const std::string name = "f" + std::to_string(i) + ".txt";
        files[name] = (i % 2 ? Runs(n, i) : Text(n, i));
        WriteFile(dir / name, files[name]);
        argv.push_back(name);
        ++i;
    }
    ASSERT_EQ(kvtest::Run(argv, dir.path()).exitCode, 0);
    const auto lzh = ReadLzh(dir / "t.lzh");
    ASSERT_EQ(lzh.size(), files.size());
    std::vector<ZooEntry> entries;
    int packed = 0;
    for (const auto& d : lzh) {
        ZooEntry e;
        e.name = d.name;
        e.method = d.stored ? 0 : 2;
        packed += d.stored ? 0 : 1;
        e.packed = d.packed;
        e.unpack = d.unpack;
        e.crc = d.crc;
        entries.push_back(e);
    }
    EXPECT_GT(packed, 10);
    WriteFile(dir / "t.zoo", ZooArchive(entries));
    const Outcome o = RunExtract(dir / "t.zoo", dir / "out");
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.Failed(), 0);
    EXPECT_TRUE(FilesBelow(dir / "out") == files);
    // lsar reads the same archive to the same names.
    if (HaveProgram("lsar")) {
        const RunResult l = kvtest::Run({"lsar", (dir / "t.zoo").string()});
        for (const auto& [name, content] : files) EXPECT_NE(l.out.find("\n" + name + "\n"), std::string::npos) << name;
    }
}

TEST(ZooInterop, LsarListsTheSameNames) {
    KV_REQUIRE_PROGRAM("lsar");
    KV_REQUIRE_FIXTURES();
    for (const char* f : {"zoo/patool_t.zoo", "zoo/zoo210_stored.zoo", "zoo/zoo210_lzw.zoo", "zoo/zoo210_lh5.zoo",
                          "arc/Arc.crunched.arc", "arc/arc521q_mixed.arc"}) {
        SCOPED_TRACE(f);
        const RunResult r = kvtest::Run({"lsar", (FixturesDir() / f).string()});
        std::vector<std::string> lines;
        std::size_t at = r.out.find('\n');
        while (at != std::string::npos && at + 1 < r.out.size()) {
            const std::size_t end = r.out.find('\n', at + 1);
            lines.push_back(r.out.substr(at + 1, end - at - 1));
            at = end;
        }
        EXPECT_EQ(List(FixturesDir() / f).names, lines);
    }
}

}  // namespace
