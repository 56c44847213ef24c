// Writing tar, tar inside GZIP and single-file GZIP: round trips over sizes
// that straddle the block, record, read and compression-piece boundaries,
// names and values ustar cannot hold, links, updates that must copy kept
// entries byte for byte, the one-file rule of ".gz", damaged archives that
// must not be rewritten, and the file-by-file GZIP form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "formats/tar_gzip/gzip_writer.h"
#include "formats/tar_gzip/tar_walk.h"
#include "tar_test_util.h"

using namespace kvtest;
using namespace tartest;

namespace {

// M is one MiB, the unit of the piece sizes that RoundTripsOverBoundaries straddles.
constexpr std::size_t K = 1024, M = 1024 * 1024;

struct WriteRun {
    int added = 0;
    Outcome o;
};

WriteRun Write(kv::TCompBase& w, const fs::path& archive, const fs::path& from, const std::vector<std::string>& masks,
               kv::TSwitch sw = kv::swAdd) {
    // Relative masks are joined to from, and masks starting with '/' are kept as they are. With
    // DefaultDir set to from, entries are stored under names relative to it, such as "keep1" or
    // "f0", as the listings here expect.
    WriteRun r;
    w.SetArchiveFile(archive.string());
    w.Switch = sw;
    w.RecurseDirs = true;
    w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    w.DefaultDir = from.string();
    w.FileSpec.clear();
    for (const auto& m : masks) w.FileSpec.push_back(m[0] == '/' ? m : (from / m).string());
    w.OnError = [&r](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.o.errors.push_back(code);
    };
    // Every replace question is answered yes, so writing a name that is already present replaces
    // it without a prompt.
    w.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                         std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& replace) { replace = true; };
    r.added = w.Compress();
    return r;
}

// The first third is noise that does not compress, and the rest is repeated text that does. For n
// = 3000 that is 1000 noise bytes, then rows until at least 3000 bytes, cut back to exactly 3000
// by resize. For n = 0 nothing is added.
std::string Mixed(std::size_t n, unsigned seed) {
    std::string s = Noise(n / 3, seed);
    while (s.size() < n) s += "text row " + std::to_string(s.size() % 977) + " compresses\n";
    s.resize(n);
    return s;
}

class TarWrite : public ::testing::Test {
protected:
    fs::path src() { return dir_ / "src"; }
    TempDir dir_;
};

TEST_F(TarWrite, RoundTripsOverBoundaries) {
    // 512 blocks, the 10 240 record, the 1 MiB read and output pieces, the
    // 2 MiB compression pieces.
    std::vector<std::size_t> sizes = {0, 1, 511, 512, 513, 10239, 10240, 10241, M - 1, M, M + 1,
                                      2 * M - 1, 2 * M, 2 * M + 1, 4 * M + 3};
    // Seeding with n gives each file different content, so a mix-up between files would fail the
    // comparison.
    for (std::size_t n : sizes) WriteFile(src() / ("f" + std::to_string(n)), Mixed(n, static_cast<unsigned>(n)));
    struct Kind {
        const char* name;
        bool gz;
        int level;
    } kinds[] = {{"a.tar", false, 6}, {"b.tar.gz", true, 6}, {"c.tgz", true, 0}, {"d.tgz", true, 1}, {"e.tar.gz", true, 9}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<kv::TTar> w = k.gz ? std::make_unique<kv::TGZip>() : std::make_unique<kv::TTar>();
        w->DeflateLevel = k.level;
        const WriteRun r = Write(*w, dir_ / k.name, src(), {"*"});
        EXPECT_TRUE(r.o.errors.empty());
        EXPECT_EQ(r.added, static_cast<int>(sizes.size()));
        // A plain tar is padded to whole 10 240-byte records, so its length is always a multiple
        // of it.
        if (!k.gz) EXPECT_EQ(fs::file_size(dir_ / k.name) % 10240, 0u);
        const fs::path out = dir_ / (std::string("out_") + k.name);
        const Outcome o = Extract(dir_ / k.name, out);
        EXPECT_TRUE(o.errors.empty());
        for (std::size_t n : sizes) {
            const std::string f = "f" + std::to_string(n);
            EXPECT_TRUE(ReadFile(out / f) == ReadFile(src() / f)) << f;
        }
        // The outside gzip and tar tools check the output only when they are installed; otherwise
        // only the round trip is checked.
        if (k.gz && HaveProgram("gzip")) EXPECT_EQ(kvtest::Run({"gzip", "-t", (dir_ / k.name).string()}).exitCode, 0);
        if (HaveProgram("tar")) {
            const auto t = kvtest::Run({"tar", "-tf", (dir_ / k.name).string()});
            EXPECT_EQ(t.exitCode, 0) << t.err;
        }
    }
}

TEST_F(TarWrite, OneGzipStreamFromManyPieces) {
    // Pieces joined into one member: every level, sizes around the piece.
    const std::size_t P = kv::gz::TGzipWriter::kChunk;
    for (int level : {0, 1, 6, 12}) {
        // Sizes of zero, one below, at and one above the writer's chunk size, and several chunks
        // plus an odd tail.
        for (std::size_t n : {std::size_t{0}, P - 1, P, P + 1, 3 * P + 17}) {
            SCOPED_TRACE(std::to_string(level) + " / " + std::to_string(n));
            const std::string data = Mixed(n, static_cast<unsigned>(n + level));
            std::string out;
            kv::gz::TGzipWriter w([&](const std::uint8_t* p, std::size_t k) { out.append(reinterpret_cast<const char*>(p), k); },
                                  level, 2);
            w.Begin({});
            // Feeding 77 777-byte slices keeps the writes out of step with the chunk size, so
            // pieces must be joined across write calls.
            for (std::size_t at = 0; at < data.size(); at += 77777)
                w.Write(reinterpret_cast<const std::uint8_t*>(data.data()) + at, std::min<std::size_t>(77777, data.size() - at));
            w.Finish();
            // zlib reads it as one member with the true size and CRC.
            z_stream z{};
            inflateInit2(&z, 31);
            // 16 spare bytes let any extra output show up as a size mismatch. Z_FINISH in one call
            // requires the whole member to fit.
            std::string back(n + 16, '\0');
            z.next_in = reinterpret_cast<Bytef*>(out.data());
            z.avail_in = static_cast<uInt>(out.size());
            z.next_out = reinterpret_cast<Bytef*>(back.data());
            z.avail_out = static_cast<uInt>(back.size());
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            // avail_in of 0 means inflate reached the member end exactly at the end of the output,
            // so no second member or trailing bytes follow.
            EXPECT_EQ(z.avail_in, 0u);  // nothing after the one member
            back.resize(z.total_out);
            inflateEnd(&z);
            EXPECT_TRUE(back == data);
        }
    }
}

TEST_F(TarWrite, WhatUstarCannotHold) {
    // Long names (with and without a place to split), UTF-8, long link
    // targets: pax records, never cut.
    const std::string deep = std::string(120, 'd') + "/" + std::string(90, 'f');
    // 230 bytes with no '/' cannot be split into ustar's prefix and name fields.
    const std::string unsplittable(230, 'u');
    const std::string utf8 = "\xc3\xa1rv\xc3\xadzt\xc5\xb1r\xc5\x91.txt";
    WriteFile(src() / deep, "deep");
    WriteFile(src() / unsplittable, "long");
    WriteFile(src() / utf8, "utf8");
    // The link target is 157 bytes, longer than ustar's 100-byte link field.
    WriteFile(src() / (std::string(150, 'x') + "/target"), "t");
    ASSERT_EQ(::symlink((std::string(150, 'x') + "/target").c_str(), (src() / "longlink").c_str()), 0);
    WriteFile(src() / "odd", "odd second");
    // A fixed, odd mtime lets the extracted file's time be compared exactly.
    struct timespec t[2] = {{1234567891, 0}, {1234567891, 0}};
    ::utimensat(AT_FDCWD, (src() / "odd").c_str(), t, 0);
    kv::TTar w;
    const WriteRun r = Write(w, dir_ / "n.tar", src(), {"*"});
    EXPECT_TRUE(r.o.errors.empty());
    const Listed l = List(dir_ / "n.tar");
    for (const auto& n : {deep, unsplittable, utf8, std::string("longlink"), std::string("odd")})
        EXPECT_TRUE(std::find(l.names.begin(), l.names.end(), n) != l.names.end()) << n;
    const Outcome o = Extract(dir_ / "n.tar", dir_ / "out");
    EXPECT_EQ(ReadFile(dir_ / "out" / deep), "deep");
    EXPECT_EQ(fs::read_symlink(dir_ / "out" / "longlink").string(), std::string(150, 'x') + "/target");
    struct stat st {};
    ::stat((dir_ / "out" / "odd").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 1234567891);
    if (HaveProgram("tar")) {
        const auto v = kvtest::Run({"tar", "-tvf", (dir_ / "n.tar").string()});
        EXPECT_NE(v.out.find(unsplittable), std::string::npos);
        EXPECT_NE(v.out.find("longlink -> " + std::string(150, 'x')), std::string::npos);
    }
    // Sizes from 8 GiB and times out of range go as pax records the walk
    // reads back.
    struct Case {
        std::uint64_t size;
        std::int64_t mtime;
    } cases[] = {{8ull << 30, 0}, {(8ull << 30) - 1, -5}, {1, 1ll << 40}};
    for (const auto& c : cases) {
        kv::tar::HeaderFields f;
        f.name = "x";
        f.size = c.size;
        f.mtime = c.mtime;
        std::string h;
        kv::tar::BuildHeader(f, h);
        // Only the header bytes are given, with no data and no end marker; Next must still return
        // the entry with the decoded size and time.
        kv::tar::TMemorySource s(reinterpret_cast<const std::uint8_t*>(h.data()), h.size());
        kv::tar::TTarWalker walker(s);
        kv::tar::TTarEntry e;
        ASSERT_TRUE(walker.Next(e));
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.mtime, c.mtime);
    }
}

TEST_F(TarWrite, LinksAreStoredAsLinks) {
    WriteFile(src() / "file", "content");
    ASSERT_EQ(::symlink("file", (src() / "sym").c_str()), 0);
    // A hard link shares the inode of file, so the writer sees two names for the same data.
    ASSERT_EQ(::link((src() / "file").c_str(), (src() / "hard").c_str()), 0);
    // Links to a folder and to nothing are links too: tar keeps them as
    // such, and the folder behind the first is not walked twice.
    WriteFile(src() / "folder" / "inner", "x");
    ASSERT_EQ(::symlink("folder", (src() / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (src() / "dangling").c_str()), 0);
    kv::TTar w;
    Write(w, dir_ / "l.tar", src(), {"*"});
    std::string bytes = ReadFile(dir_ / "l.tar");
    kv::tar::TMemorySource s(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    kv::tar::TTarWalker walker(s);
    kv::tar::TTarEntry e;
    std::map<std::string, char> types;
    while (walker.Next(e)) types[e.name] = e.type;
    EXPECT_EQ(types["sym"], '2');
    EXPECT_EQ(types["dirlink"], '2');
    EXPECT_EQ(types["dangling"], '2');
    // The folder link is stored as a link and not followed, so folder/inner appears once, under
    // its real path only.
    EXPECT_EQ(types.count("dirlink/inner"), 0u);
    EXPECT_EQ(types.count("folder/inner"), 1u);
    // One of the two names of the inode holds the data, the other links to it.
    EXPECT_EQ(std::count_if(types.begin(), types.end(), [](auto& p) { return p.second == '1'; }), 1);
    const Outcome o = Extract(dir_ / "l.tar", dir_ / "out");
    EXPECT_TRUE(o.errors.empty());
    EXPECT_TRUE(fs::is_symlink(dir_ / "out" / "sym"));
    EXPECT_EQ(fs::read_symlink(dir_ / "out" / "dirlink"), "folder");
    EXPECT_EQ(fs::read_symlink(dir_ / "out" / "dangling"), "missing");
    // Extraction must rebuild the hard link entry with the data of the name it points to.
    EXPECT_EQ(ReadFile(dir_ / "out" / "hard"), "content");
    EXPECT_EQ(ReadFile(dir_ / "out" / "file"), "content");
}

TEST_F(TarWrite, UpdatesCopyKeptEntriesByteForByte) {
    // GNU tar is needed to make the archives and to check them afterwards.
    KV_REQUIRE_PROGRAM("tar");
    WriteFile(src() / "keep1", Mixed(3000, 1));
    WriteFile(src() / std::string(150, 'k'), "long name kept");
    WriteFile(src() / "gone", "to be deleted");
    for (const char* name : {"u.tar", "u.tgz"}) {
        SCOPED_TRACE(name);
        const bool gz = std::string(name) == "u.tgz";
        // Made by GNU tar in pax form: its records must survive.
        ASSERT_EQ(kvtest::Run({"tar", "--format=posix", gz ? "-czf" : "-cf", (dir_ / name).string(), "-C", src().string(),
                       "keep1", std::string(150, 'k'), "gone"})
                      .exitCode,
                  0);
        // For ".tgz" the stream is decompressed with the gzip tool, so the tar bytes can be
        // compared in both cases.
        auto plain = [&](const fs::path& p) {
            return gz ? kvtest::Run({"sh", "-c", "gzip -dc '" + p.string() + "'"}).out : ReadFile(p);
        };
        const std::string before = plain(dir_ / name);
        WriteFile(dir_ / "more" / "new.txt", "new");
        std::unique_ptr<kv::TTar> w = gz ? std::make_unique<kv::TGZip>() : std::make_unique<kv::TTar>();
        WriteRun r = Write(*w, dir_ / name, dir_ / "more", {"new.txt"});
        EXPECT_TRUE(r.o.errors.empty());
        const std::string after = plain(dir_ / name);
        // Everything up to the old end marker is as it was.
        const std::size_t oldEnd = before.find(std::string(1024, '\0'));
        ASSERT_NE(oldEnd, std::string::npos);
        EXPECT_TRUE(after.compare(0, oldEnd, before, 0, oldEnd) == 0);
        // Delete one entry: the others stay whole.
        std::unique_ptr<kv::TTar> d = gz ? std::make_unique<kv::TGZip>() : std::make_unique<kv::TTar>();
        d->SetArchiveFile((dir_ / name).string());
        d->Switch = kv::swDelete;
        d->FileSpec = {"gone"};
        // Delete reports one entry removed.
        EXPECT_EQ(d->Compress(), 1);
        const Listed l = List(dir_ / name);
        // The kept entries remain whole and in their old order, with the appended one last.
        EXPECT_EQ(l.names, (std::vector<std::string>{"keep1", std::string(150, 'k'), "new.txt"}));
        EXPECT_EQ(kvtest::Run({"tar", gz ? "-tzf" : "-tf", (dir_ / name).string()}).exitCode, 0);
    }
}

TEST_F(TarWrite, DamagedArchivesAreNotRewritten) {
    const std::string good = Entry("a", "1") + Entry("b", "2");
    // A block of 'Z' bytes fails the header checksum, so the walk stops before entry c.
    std::string bad = good + std::string(512, 'Z') + Entry("c", "3") + End();
    WriteFile(dir_ / "bad.tar", bad);
    // Cutting 100 bytes ends the file inside b's padding, with no end marker.
    WriteFile(dir_ / "cut.tar", good.substr(0, good.size() - 100));
    WriteFile(dir_ / "more" / "x", "x");
    for (const char* name : {"bad.tar", "cut.tar"}) {
        const std::string before = ReadFile(dir_ / name);
        kv::TTar w;
        const WriteRun r = Write(w, dir_ / name, dir_ / "more", {"x"});
        EXPECT_EQ(r.added, 0) << name;
        EXPECT_FALSE(r.o.errors.empty()) << name;
        // Adding must fail with an error and leave every byte of the file as it was.
        EXPECT_EQ(ReadFile(dir_ / name), before) << name;
    }
}

TEST_F(TarWrite, GzipHoldsExactlyOneFile) {
    WriteFile(src() / "one.txt", Mixed(5000, 3));
    WriteFile(src() / "two.txt", "second");
    kv::TGZip w;
    WriteRun r = Write(w, dir_ / "one.txt.gz", src(), {"one.txt"});
    EXPECT_EQ(r.added, 1);
    EXPECT_TRUE(r.o.errors.empty());
    if (HaveProgram("gzip")) {
        EXPECT_EQ(kvtest::Run({"gzip", "-t", (dir_ / "one.txt.gz").string()}).exitCode, 0);
        // gzip -N restores the stored name.
        const auto l = kvtest::Run({"gzip", "-lN", (dir_ / "one.txt.gz").string()});
        EXPECT_NE(l.out.find("one.txt"), std::string::npos);
        // "5000" is the uncompressed size that gzip -l reports for one.txt.
        EXPECT_NE(l.out.find("5000"), std::string::npos);
    }
    const std::string before = ReadFile(dir_ / "one.txt.gz");
    kv::TGZip again;
    r = Write(again, dir_ / "one.txt.gz", src(), {"two.txt"});
    EXPECT_EQ(r.added, 0);
    // A second, different file would be a second entry in a single-file GZIP, so it is refused and
    // the file keeps its earlier bytes.
    EXPECT_TRUE(r.o.HasError(kv::E_INVALIDARC));
    EXPECT_EQ(ReadFile(dir_ / "one.txt.gz"), before);
    // The same name again replaces it.
    WriteFile(src() / "one.txt", "changed");
    kv::TGZip replace;
    r = Write(replace, dir_ / "one.txt.gz", src(), {"one.txt"});
    EXPECT_EQ(r.added, 1);
    EXPECT_EQ(Extract(dir_ / "one.txt.gz", dir_ / "o").count, 1);
    EXPECT_EQ(ReadFile(dir_ / "o" / "one.txt"), "changed");
}

TEST_F(TarWrite, FileByFileGzipNames) {
    struct Case {
        kv::TGZipExt ext;
        const char* want;
    } cases[] = {{kv::exAppendGZ, "doc.txt.gz"}, {kv::exUnderScore, "doc.tx_"}, {kv::exNone, "doc.txt.gz"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        TempDir d;
        WriteFile(d / "doc.txt", "words words words");
        kv::TGZip g;
        g.Extension = c.ext;
        g.FileSpec = {(d / "doc.txt").string()};
        g.OnFileExists = [](kv::TDuvAvimon*, const std::string&, kv::TDateTime, kv::TOverwriteMode& m) {
            m = kv::omOverwrite;
        };
        EXPECT_EQ(g.GZipFiles(), 1);
        EXPECT_TRUE(fs::exists(d / c.want));
        // Only the GZIP copy is written; the source stays.
        EXPECT_TRUE(fs::exists(d / "doc.txt"));
    }
    // An existing output needs an answer; without a handler: 25270.
    TempDir d;
    WriteFile(d / "a", "a");
    WriteFile(d / "a.gz", "old");
    kv::TGZip g;
    g.FileSpec = {(d / "a").string()};
    std::vector<int> errors;
    g.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) {
        errors.push_back(c);
    };
    // No file is written, a.gz keeps "old", and only E_REQUIREDEVENT is reported.
    EXPECT_EQ(g.GZipFiles(), 0);
    EXPECT_EQ(errors, std::vector<int>{kv::E_REQUIREDEVENT});
    EXPECT_EQ(ReadFile(d / "a.gz"), "old");
    // swMove: the source goes once its GZIP file is whole.
    g.ConfirmOverwrites = false;
    g.Switch = kv::swMove;
    g.DeleteOptions = kv::doFinal;
    EXPECT_EQ(g.GZipFiles(), 1);
    EXPECT_FALSE(fs::exists(d / "a"));
    // The two-step form: the tar stays beside its GZIP copy.
    TempDir t;
    WriteFile(t / "src" / "x", "x");
    kv::TTar tw;
    Write(tw, t / "x.tar", t / "src", {"x"});
    tw.CompressMethod = kv::cmTarGzip;
    // Changing the name with cmTarGzip set writes a GZIP copy of the existing tar under the new
    // name and reports one file.
    EXPECT_EQ(tw.ArchiveNameChanged((t / "x.tgz").string()), 1);
    EXPECT_TRUE(fs::exists(t / "x.tar"));
    EXPECT_EQ(List(t / "x.tgz").names, std::vector<std::string>{"x"});
}

}  // namespace
