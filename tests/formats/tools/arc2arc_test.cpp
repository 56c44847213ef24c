// TArc2Arc: conversions between every readable source made by real
// archivers and every writable kind, read back by the reference tools; the
// target names and the existing-target question; what hostile, failed and
// cancelled conversions leave behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "formats/tools/arc2arc.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> content (regular files)

Tree ReadTree(const fs::path& root) {
    Tree t;
    if (!fs::exists(root)) return t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink())
            t[fs::relative(it->path(), root).generic_string()] = ReadFile(it->path());
    return t;
}

bool EmptyDir(const fs::path& p) { return fs::is_empty(p); }

// What our own extractor makes of an archive (the files a conversion must
// carry over); false when it cannot read it here.
bool OurExtraction(const fs::path& archive, const fs::path& into, Tree& out) {
    kv::TUnBase probe;
    probe.SetArchiveFile(archive.string());
    auto x = kv::CreateExtractor(probe.ArcType());
    if (!x) return false;
    x->SetArchiveFile(archive.string());
    x->FileSpec = {"*"};
    x->SetExtractDir(into.string());
    int errors = 0;
    x->OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) { ++errors; };
    x->Extract();
    out = ReadTree(into);
    return errors == 0 && !out.empty();
}

// The target read back by the program users would read it with.
bool ReferenceExtraction(kv::TOutArcType kind, const fs::path& target, const fs::path& into, Tree& out) {
    fs::create_directories(into);
    int rc = -1;
    switch (kind) {
        case kv::tyZip:
        case kv::tyJar: rc = kvtest::Run({"unzip", "-qq", "-o", target.string(), "-d", into.string()}).exitCode; break;
        case kv::tyTar:
        case kv::tyTarGzip: rc = kvtest::Run({"tar", "-xf", target.string(), "-C", into.string()}).exitCode; break;
        case kv::tyCab: rc = kvtest::Run({"cabextract", "-q", "-d", into.string(), target.string()}).exitCode; break;
        case kv::tyLzh: rc = kvtest::Run({"lha", "xqw=" + into.string(), target.string()}).exitCode; break;
        case kv::tyBh: {
            Tree t;
            rc = OurExtraction(target, into, t) ? 0 : 1;
            break;
        }
    }
    out = ReadTree(into);
    return rc == 0;
}

struct Source {
    const char* name;
    const char* program;  // needed to make it (empty: a shared fixture)
};

class Arc2ArcTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "src" / "sub");
        WriteFile(dir_ / "src" / "a.txt", std::string(3000, 'a') + "\nend\n");
        WriteFile(dir_ / "src" / "sub" / "b.bin", Noise(70000, 5));
        WriteFile(dir_ / "src" / "empty", "");
    }
    // Makes the source archive; false when its program is missing.
    bool Make(const std::string& name, fs::path& out) {
        const fs::path src = dir_ / "src";
        out = dir_ / "in" / name;
        fs::create_directories(out.parent_path());
        const std::string o = out.string();
        if (name == "s.zip") return kvtest::Run({"zip", "-qr", o, "."}, src).exitCode == 0;
        if (name == "s.tgz") return kvtest::Run({"tar", "-czf", o, "a.txt", "empty", "sub/b.bin"}, src).exitCode == 0;
        if (name == "s.tar") return kvtest::Run({"tar", "-cf", o, "a.txt", "sub/b.bin"}, src).exitCode == 0;
        if (name == "s.cab")
            return HaveProgram("gcab") && kvtest::Run({"gcab", "-cz", o, "a.txt", "sub/b.bin"}, src).exitCode == 0;
        if (name == "s.lzh")
            return HaveProgram("jlha") && kvtest::Run({"jlha", "a", o, "a.txt", "sub/b.bin"}, src).exitCode == 0;
        if (name == "s.arj")
            return HaveProgram("arj") && kvtest::Run({"arj", "a", "-y", o, "a.txt"}, src).exitCode == 0;
        if (name == "s.arc") return HaveProgram("arc") && kvtest::Run({"arc", "a", o, "a.txt"}, src).exitCode == 0;
        if (name == "s.uue") {
            if (!HaveProgram("uuencode")) return false;
            const auto r = kvtest::Run({"uuencode", "b.bin", "b.bin"}, src / "sub");
            WriteFile(out, r.out);
            return r.exitCode == 0;
        }
        const fs::path fx = FixturesDir();
        if (fx.empty() || !fs::exists(fx / name)) return false;
        out = fx / name;
        return true;
    }
    TempDir dir_;
};

TEST_F(Arc2ArcTest, EverySourceIntoEveryKind) {
    KV_REQUIRE_PROGRAM("unzip");
    const char* sources[] = {"s.zip", "s.tgz", "s.tar", "s.cab", "s.lzh", "s.arj", "s.arc", "s.uue", "rar/Rar5.rar",
                             "rar/Rar4.rar"};
    const struct {
        kv::TOutArcType kind;
        const char* target;
        const char* reader;
        const char* written;  // the file the reader opens
    } kinds[] = {
        {kv::tyZip, "t.zip", "unzip", "t.zip"},        {kv::tyJar, "t.jar", "unzip", "t.jar"},
        {kv::tyTar, "t.tar", "tar", "t.tar"},          {kv::tyTarGzip, "t.tgz", "tar", "t.tar.gz"},
        {kv::tyCab, "t.cab", "cabextract", "t.cab"},   {kv::tyLzh, "t.lzh", "lha", "t.lzh"},
        {kv::tyBh, "t.bh", "", "t.bh"},
    };
    int n = 0;
    std::set<std::string> converted;
    for (const char* s : sources) {
        fs::path source;
        if (!Make(s, source)) continue;
        Tree want;
        if (!OurExtraction(source, dir_ / ("want-" + std::to_string(n++)), want)) continue;
        for (const auto& k : kinds) {
            if (*k.reader && !HaveProgram(k.reader)) continue;
            const fs::path out = dir_ / ("out-" + std::to_string(n++));
            fs::create_directories(out);
            kv::TArc2Arc c;
            c.SetArchiveFile(source.string());
            c.NewArchive = (out / k.target).string();
            c.OutArcType = k.kind;
            c.TempDir = (dir_ / "tmp").string();
            std::vector<int> errors;
            c.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
                errors.push_back(code);
            };
            int removed = 0;
            c.OnRemoveTempfile = [&](kv::TDuvAvimon*, const std::string&) { ++removed; };
            ASSERT_TRUE(c.Activate()) << s << " -> " << k.target << " " << (errors.empty() ? 0 : errors[0]);
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(c.TargetName(), (out / k.written).string());
            Tree got;
            EXPECT_TRUE(ReferenceExtraction(k.kind, out / k.written, dir_ / ("check-" + std::to_string(n++)), got))
                << s << " -> " << k.target;
            EXPECT_EQ(got, want) << s << " -> " << k.target;
            EXPECT_GT(removed, static_cast<int>(want.size()));  // every file, and the folders
            EXPECT_TRUE(EmptyDir(dir_ / "tmp")) << s << " -> " << k.target;
            converted.insert(s);
        }
    }
    // zip and tar are always there; the others as installed.
    EXPECT_GE(converted.size(), 3u);
    std::string list;
    for (const auto& s : converted) list += s + " ";
    std::printf("converted from: %s\n", list.c_str());
}

// Target names of tyTarGzip, and what an existing target meets.
TEST_F(Arc2ArcTest, TargetNamesAndExistingTargets) {
    KV_REQUIRE_PROGRAM("zip");
    fs::path source;
    ASSERT_TRUE(Make("s.zip", source));
    const fs::path out = dir_ / "out";
    struct Case {
        const char* name;
        kv::TOutArcType kind;
        const char* existing;  // made before the run ("" : none)
        int answer;            // -1 no handler, 0 omSkip, 1 omOverwrite, 2 ConfirmOverwrites false
        bool converted;
        std::vector<std::string> files;  // in the folder afterwards
    } cases[] = {
        {"x.tgz", kv::tyTarGzip, "", -1, true, {"x.tar", "x.tar.gz"}},
        {"y.tar.gz", kv::tyTarGzip, "", -1, true, {"y.tar", "y.tar.gz"}},
        {"backup.gz", kv::tyTarGzip, "", -1, true, {"backup.gz", "backup.gz.gz"}},
        {"a.zip", kv::tyZip, "a.zip", -1, false, {"a.zip"}},
        {"a.zip", kv::tyZip, "a.zip", 0, false, {"a.zip"}},
        {"a.zip", kv::tyZip, "a.zip", 1, true, {"a.zip"}},
        {"a.zip", kv::tyZip, "a.zip", 2, true, {"a.zip"}},
        {"x.tgz", kv::tyTarGzip, "x.tar", 0, false, {"x.tar"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        fs::create_directories(out);
        if (*c.existing) WriteFile(out / c.existing, "old");
        kv::TArc2Arc a;
        a.SetArchiveFile(source.string());
        a.NewArchive = (out / c.name).string();
        a.OutArcType = c.kind;
        a.TempDir = (dir_ / "tmp").string();
        if (c.answer == 2) a.ConfirmOverwrites = false;
        if (c.answer == 0 || c.answer == 1)
            a.OnFileExists = [&](kv::TDuvAvimon*, const std::string&, kv::TOverwriteMode& m) {
                m = c.answer ? kv::omOverwrite : kv::omSkip;
            };
        EXPECT_EQ(a.Activate(), c.converted) << c.name << " answer " << c.answer;
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files) << c.name << " answer " << c.answer;
        if (*c.existing)
            EXPECT_EQ(ReadFile(out / c.existing) == "old", !c.converted) << c.name << " answer " << c.answer;
        EXPECT_TRUE(EmptyDir(dir_ / "tmp"));
    }

    kv::TArc2Arc same;
    same.SetArchiveFile(source.string());
    same.NewArchive = source.string();
    same.OutArcType = kv::tyZip;
    same.ConfirmOverwrites = false;
    int code = 0;
    same.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) { code = c; };
    const std::string before = ReadFile(source);
    EXPECT_FALSE(same.Activate());
    EXPECT_EQ(code, 25191);
    EXPECT_EQ(ReadFile(source), before);
}

// A tar with links out of the folder, a name holding a line feed and an
// outside path, and a name climbing out: nothing outside is touched or
// packed, and the safe rest is converted.
TEST_F(Arc2ArcTest, HostileTarTouchesNothingOutside) {
    KV_REQUIRE_PROGRAM("python3");
    KV_REQUIRE_PROGRAM("unzip");
    const fs::path outside = dir_ / "outside";
    WriteFile(outside / "canary", "keep me");
    const fs::path tar = dir_ / "in" / "h.tar";
    fs::create_directories(tar.parent_path());
    const std::string script =
        "import tarfile, io, sys\n"
        "t = tarfile.open(sys.argv[1], 'w')\n"
        "def add(name, data=b'', kind=tarfile.REGTYPE, link=''):\n"
        "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)\n"
        "    t.addfile(i, io.BytesIO(data) if data else None)\n"
        "add('ok.txt', b'fine')\n"
        "add('up', kind=tarfile.SYMTYPE, link=sys.argv[2])\n"
        "add('up/canary', b'overwritten')\n"
        "add('abs', kind=tarfile.SYMTYPE, link=sys.argv[2] + '/canary')\n"
        "add('x\\n' + sys.argv[2] + '/canary', b'line feed')\n"
        "add('../../escape.txt', b'escaped')\n"
        "t.close()\n";
    ASSERT_EQ(kvtest::Run({"python3", "-c", script, tar.string(), outside.string()}).exitCode, 0);
    for (auto kind : {kv::tyZip, kv::tyTar}) {
        const fs::path out = dir_ / (kind == kv::tyZip ? "o1" : "o2");
        fs::create_directories(out);
        kv::TArc2Arc a;
        a.SetArchiveFile(tar.string());
        a.NewArchive = (out / (kind == kv::tyZip ? "h.zip" : "h.tar")).string();
        a.OutArcType = kind;
        a.TempDir = (dir_ / "tmp").string();
        std::vector<std::string> removed;
        a.OnRemoveTempfile = [&](kv::TDuvAvimon*, const std::string& f) { removed.push_back(f); };
        a.Activate();
        EXPECT_EQ(ReadFile(outside / "canary"), "keep me");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
        EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.txt"));
        EXPECT_TRUE(EmptyDir(dir_ / "tmp"));
        for (const auto& f : removed) EXPECT_EQ(f.rfind((dir_ / "tmp").string(), 0), 0u) << f;
        if (fs::exists(a.TargetName())) {
            Tree got;
            ReferenceExtraction(kind, a.TargetName(), dir_ / "check" / (kind == kv::tyZip ? "z" : "t"), got);
            for (const auto& [name, data] : got) {
                EXPECT_NE(data, "keep me") << name;  // nothing outside was packed
            }
            EXPECT_EQ(got["ok.txt"], "fine");
        }
    }
}

// A source that fails part-way and a cancelled run keep the old target and
// leave no work files.
TEST_F(Arc2ArcTest, FailedAndCancelledRunsKeepTheOldTarget) {
    KV_REQUIRE_PROGRAM("zip");
    const fs::path src = dir_ / "src";
    fs::create_directories(dir_ / "in");
    ASSERT_EQ(kvtest::Run({"zip", "-q0", (dir_ / "in" / "bad.zip").string(), "a.txt", "sub/b.bin"}, src).exitCode, 0);
    std::string z = ReadFile(dir_ / "in" / "bad.zip");
    z[z.find("end\n")] = 'E';  // a.txt no longer matches its CRC
    WriteFile(dir_ / "in" / "bad.zip", z);
    fs::path good;
    ASSERT_TRUE(Make("s.zip", good));

    const struct {
        const char* what;
        fs::path source;
        bool cancelInExtract, cancelInPack;
    } cases[] = {
        {"damaged source", dir_ / "in" / "bad.zip", false, false},
        {"cancel while extracting", good, true, false},
        {"cancel while packing", good, false, true},
    };
    for (const auto& c : cases) {
        const fs::path out = dir_ / "out";
        fs::remove_all(out);
        WriteFile(out / "t.zip", "old target");
        kv::TArc2Arc a;
        a.SetArchiveFile(c.source.string());
        a.NewArchive = (out / "t.zip").string();
        a.OutArcType = kv::tyZip;
        a.ConfirmOverwrites = false;
        a.TempDir = (dir_ / "tmp").string();
        if (c.cancelInExtract)
            a.OnExtractBegin = [&](kv::TDuvAvimon* s, const std::string&, int, bool&) { s->SetCancel(true); };
        if (c.cancelInPack)
            a.OnCompressBegin = [&](kv::TDuvAvimon* s, const std::string&, int, bool&) { s->SetCancel(true); };
        EXPECT_FALSE(a.Activate()) << c.what;
        EXPECT_EQ(ReadFile(out / "t.zip"), "old target") << c.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << c.what;
        EXPECT_TRUE(EmptyDir(dir_ / "tmp")) << c.what;
    }
}

}  // namespace
