// What the writer fuzz targets share: a scratch folder, random file names and
// contents, a job that keeps the expected entries beside the files on disk,
// the writer's and the reader's common set-up, and the random sequence of
// adds, refreshes and deletes. A target keeps its format's writer and reader
// settings and the sizes and names that matter to its code.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/extract.h"

namespace kvfuzz {

namespace fs = std::filesystem;

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::abort();
}

inline std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own under /dev/shm (memory) or the temporary folder.
struct Scratch {
    fs::path root;
    Scratch() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tpl = std::string(base) + "/kvwrite-XXXXXX";
        if (!::mkdtemp(tpl.data())) Fail("no scratch folder");
        root = tpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// A size from the target's list of boundaries or any up to 70000 bytes, and
// contents from incompressible to repetitive.
inline std::string Content(FuzzedDataProvider& in, std::span<const std::size_t> sizes) {
    std::size_t n = in.ConsumeBool() ? sizes[in.ConsumeIntegralInRange<std::size_t>(0, sizes.size() - 1)]
                                     : in.ConsumeIntegralInRange<std::size_t>(0, 70000);
    std::mt19937 rng(in.ConsumeIntegral<std::uint32_t>());
    std::string s(n, '\0');
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            for (auto& c : s) c = static_cast<char>(rng());
            break;
        case 1:
            for (auto& c : s) c = "ab \n"[rng() % 4];
            break;
        default: {
            const std::string word = in.ConsumeRandomLengthString(16) + "x";
            for (std::size_t i = 0; i < n; ++i) s[i] = word[i % word.size()];
        }
    }
    return s;
}

// One to three of the target's name parts joined by folders, plus a digit.
inline std::string Name(FuzzedDataProvider& in, std::span<const std::string> parts) {
    std::string name;
    const int depth = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < depth; ++i) {
        if (i) name += '/';
        name += parts[in.ConsumeIntegralInRange<std::size_t>(0, parts.size() - 1)];
    }
    return name + std::to_string(in.ConsumeIntegralInRange(0, 9));
}

// The files given to the writer and what the archive must hold.
struct WriteJob {
    fs::path src, archive, out, temp;
    std::map<std::string, std::string> expected;  // stored name -> content

    WriteJob(const fs::path& root, const std::string& archiveName)
        : src(root / "src"), archive(root / archiveName), out(root / "out"), temp(root / "tmp") {
        fs::create_directories(src);
        fs::create_directories(temp);
    }
    virtual ~WriteJob() = default;

    // Runs the format's writer over the masks; returns its count.
    virtual int Write(kv::TSwitch sw, const std::vector<std::string>& masks) = 0;
    // Reads the archive back and aborts unless it holds what is expected.
    virtual void Check() = 0;

    // Adds (or replaces) a file on disk; false when the name clashes with a
    // folder of another file.
    bool Put(const std::string& name, const std::string& bytes) {
        for (const auto& [other, _] : expected)
            if (other.compare(0, name.size() + 1, name + "/") == 0 || name.compare(0, other.size() + 1, other + "/") == 0)
                return false;
        WriteAll(src / name, bytes);
        expected[name] = bytes;
        return true;
    }

    // The settings every writer takes the same way; the caller has set its
    // format's own. Aborts when the writer reports an error other than
    // finding nothing to refresh or delete.
    template <class Writer>
    int RunWriter(Writer& w, kv::TSwitch sw, const std::vector<std::string>& masks) {
        w.SetArchiveFile(archive.string());
        w.Switch = sw;
        w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        w.DefaultDir = src.string();
        w.TempDir = temp.string();
        w.DeleteOptions = kv::doFinal;
        bool failed = false;
        w.OnError = [&](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            // Nothing to refresh or delete is a normal answer.
            if (code != 26859) failed = true, std::fprintf(stderr, "writer error %d %s\n", code, f.c_str());
        };
        w.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
        w.FileSpec = masks;
        const int n = w.Compress();
        if (failed) Fail("the writer reported an error");
        return n;
    }

    // Extracts everything with a reader the caller has opened on the archive
    // and compares each entry with the file the writer was given.
    void ReadBack(kv::TUnBase& u) {
        std::error_code ec;
        fs::remove_all(out, ec);
        u.FileSpec = {"*"};
        u.SetExtractDir(out.string());
        u.OnError = [](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            Fail("reader error " + std::to_string(code) + " " + f);
        };
        const int n = u.Extract();
        if (n != static_cast<int>(expected.size()))
            Fail("extracted " + std::to_string(n) + " of " + std::to_string(expected.size()));
        for (const auto& [name, bytes] : expected)
            if (ReadAll(out / name) != bytes) Fail("entry differs: " + name);
    }
};

// The first write of one to six files, then up to four random adds,
// refreshes and deletes, each followed by a read-back.
inline void RunWriteSteps(FuzzedDataProvider& in, WriteJob& job, std::span<const std::size_t> sizes,
                          std::span<const std::string> parts) {
    const int files = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < files; ++i) job.Put(Name(in, parts), Content(in, sizes));
    if (job.Write(kv::swAdd, {(job.src / "*").string()}) != static_cast<int>(job.expected.size()))
        Fail("not every file was added");
    job.Check();

    const int steps = in.ConsumeIntegralInRange(0, 4);
    for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0: {  // add a new file or replace one
                const std::string name = Name(in, parts);
                if (!job.Put(name, Content(in, sizes))) break;
                // Same size and date counts as the same file: a replacement
                // must look newer.
                fs::last_write_time(job.src / name,
                                    fs::last_write_time(job.src / name) + std::chrono::seconds(10 + 2 * step));
                const int added = job.Write(kv::swAdd, {(job.src / name).string()});
                if (added != 1) Fail("add of " + name + ": " + std::to_string(added));
                break;
            }
            case 1: {  // refresh a file that changed on disk
                if (job.expected.empty()) break;
                auto it = std::next(job.expected.begin(),
                                    in.ConsumeIntegralInRange<std::size_t>(0, job.expected.size() - 1));
                const std::string name = it->first;
                job.Put(name, Content(in, sizes));
                fs::last_write_time(job.src / name,
                                    fs::last_write_time(job.src / name) + std::chrono::seconds(10 + 2 * step));
                if (job.Write(kv::swRefresh, {(job.src / "*").string()}) != 1) Fail("refresh of " + name);
                break;
            }
            default: {  // delete an entry
                if (job.expected.empty()) break;
                auto it = std::next(job.expected.begin(),
                                    in.ConsumeIntegralInRange<std::size_t>(0, job.expected.size() - 1));
                const std::string name = it->first;
                if (job.Write(kv::swDelete, {name}) != 1) Fail("delete of " + name);
                job.expected.erase(name);
                std::error_code ec;
                fs::remove(job.src / name, ec);
                break;
            }
        }
        job.Check();
    }
}

}  // namespace kvfuzz
