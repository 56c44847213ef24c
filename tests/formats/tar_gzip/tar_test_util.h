// Helpers of the tar and GZIP tests: hand-made headers, runs of the
// lister, the extractor and the writer with their errors collected.
#pragma once

#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/ziptv.h"
#include "formats/tar_gzip/tar_format.h"
#include "formats/tar_gzip/tarwriter.h"
#include "formats/tar_gzip/untar.h"
#include "support/test_support.h"

namespace tartest {

namespace fs = std::filesystem;

// One header block with the given fields, checksum filled (ustar).
inline std::string Header(const std::string& name, char type, std::uint64_t size, std::int64_t mtime = 1700000001,
                          std::uint32_t mode = 0644, const std::string& link = {}) {
    kv::tar::HeaderFields f;
    f.name = name;
    f.type = type;
    f.size = size;
    f.mtime = mtime;
    f.mode = mode;
    f.linkName = link;
    std::string out;
    kv::tar::BuildHeader(f, out);
    return out;
}

// Rounds up to the next multiple of 512 with NULs, and the outer "% 512" adds nothing to exact
// multiples: 1 byte gets 511 zeros, 512 bytes get none, and an empty string stays empty.
inline std::string Padded(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// An entry: header and padded data.
inline std::string Entry(const std::string& name, const std::string& data, char type = '0',
                         std::int64_t mtime = 1700000001, std::uint32_t mode = 0644) {
    return Header(name, type, data.size(), mtime, mode) + Padded(data);
}

// Two all-zero 512-byte blocks, the end marker that closes a tar stream.
inline std::string End() { return std::string(1024, '\0'); }

// A raw block with checksum recomputed after edits.
inline void Reseal(std::string& block, std::size_t at = 0) {
    // The checksum is recomputed in place at offset at, so a header inside a longer archive string
    // can be edited and resealed; at must leave a whole block after it.
    kv::tar::SetChecksum(reinterpret_cast<std::uint8_t*>(&block[at]));
}

// GZIP of data as one member (zlib), optionally with header flags.
inline std::string Gzip(const std::string& data, int level = 6) {
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream z{};
    // In zlib, a windowBits of 31 is 15 plus 16, which selects a GZIP wrapper instead of the zlib
    // one; level 0 stores without compressing.
    deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The buffer is deflateBound plus 64 bytes of slack, so one Z_FINISH call can write the whole
    // member; no return code is checked.
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The buffer is trimmed to the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Collects one run of an extractor: count is what Test or Extract returned, errors holds every
// reported code in order, and ends keeps the last pass flag seen for each name.
struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::map<std::string, bool> ends;  // OnEnd results by name
    bool HasError(int code) const {
        for (int e : errors)
            if (e == code) return true;
        return false;
    }
};

template <class X>
inline void Attach(X& x, Outcome& o) {
    // Both handlers hold o by reference, so o must outlive every call that can fire them; any type
    // with OnError and OnEnd of these signatures fits.
    x.OnError = [&o](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    x.OnEnd = [&o](kv::TDuvAvimon*, const std::string& name, bool pass) { o.ends[name] = pass; };
}

// Extracts archive into dir with the type's extractor.
inline Outcome Extract(const fs::path& archive, const fs::path& dir, bool test = false,
                       const std::function<void(kv::TUnBase&)>& setUp = {}) {
    Outcome o;
    std::unique_ptr<kv::TUnBase> x;
    {
        // A plain TUnBase is used only to read the archive type. Anything not reported as atTar,
        // including unknown types, goes to the GZIP extractor. The probe is scoped so it is gone
        // before the real extractor opens the file.
        kv::TUnBase probe;
        probe.SetArchiveFile(archive.string());
        if (probe.ArcType() == kv::atTar)
            x = std::make_unique<kv::TUnTar>();
        else
            x = std::make_unique<kv::TUnGZip>();
    }
    x->SetArchiveFile(archive.string());
    x->SetExtractDir(dir.string());
    // Defaults for the tests: every name, subfolders, stored folders recreated, and existing files
    // overwritten without asking.
    x->FileSpec = {"*"};
    x->RecurseDirs = true;
    x->CreateStoredDirs = true;
    x->OverwriteMode = kv::omOverwrite;
    Attach(*x, o);
    // setUp runs after the defaults, so a test can override any of them.
    if (setUp) setUp(*x);
    o.count = test ? x->Test() : x->Extract();
    return o;
}

struct Listed {
    std::vector<std::string> names;
    std::map<std::string, std::uint64_t> sizes;
    std::vector<int> errors;
    kv::TArcType type = kv::atNA;
};

// TZipTV reports one entry per OnRead. names keeps duplicates in archive order, while sizes is
// keyed by name, so a repeated name keeps only its last size.
inline Listed List(const fs::path& archive, bool dirs = false) {
    Listed l;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = dirs;
    tv.OnRead = [&l](kv::TDuvAvimon* s, std::int64_t, int) {
        l.names.push_back(s->FileName);
        l.sizes[s->FileName] = s->UnpackSize;
    };
    tv.OnError = [&l](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    tv.SetArchiveFile(archive.string());
    // The type is read after the file is set and before Activate walks the entries.
    l.type = tv.ArcType();
    tv.Activate();
    return l;
}

inline std::vector<fs::path> FilesBelow(const fs::path& dir) {
    std::vector<fs::path> v;
    std::error_code ec;
    // The error_code overload leaves an empty list for a missing folder instead of throwing. Paths
    // are made relative and sorted, so comparisons do not depend on directory order.
    for (auto& e : fs::recursive_directory_iterator(dir, ec)) v.push_back(e.path().lexically_relative(dir));
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace tartest
