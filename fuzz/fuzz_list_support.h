// What the list fuzz targets share: the directory reader lists the archive,
// then (for the families with an extractor of their own) the extractor tests
// it. Both must end and never crash; testing must not end more entries than
// were listed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "engine/extract.h"
#include "engine/ziptv.h"

namespace kvfuzz {

// Entries announcing more than this in all are only listed: a few bytes of
// a single-symbol block can stand for megabytes.
constexpr std::uint64_t kMaxTestedSize = 64u << 20;

// Lists the archive at `path`; false when it is none of `types` (then it is
// not listed) or announces too much to test. `type` and `listed` are what
// the reader found.
inline bool ListArchive(const std::string& path, std::initializer_list<kv::TArcType> types, kv::TArcType& type,
                        int& listed) {
    kv::TZipTV reader;
    reader.FileSpec = {"*"};
    reader.ShowEmptyDirs = true;
    std::uint64_t total = 0;
    listed = 0;
    reader.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        total += s->UnpackSize;
        ++listed;
    };
    reader.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    reader.SetArchiveFile(path);
    type = reader.ArcType();
    bool known = false;
    for (kv::TArcType t : types) known = known || t == type;
    if (!known) return false;
    reader.Activate();
    return total <= kMaxTestedSize;
}

// Tests every entry with an extractor the caller has set up (password, next
// volume); traps when more entries end than were listed.
inline void TestListed(kv::TUnBase& un, const std::string& path, int listed) {
    un.FileSpec = {"*"};
    un.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    int ended = 0;
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool) { ++ended; };
    un.SetArchiveFile(path);
    un.Test();
    if (ended > listed) __builtin_trap();
}

// Lists the archive at `path` when it is of `type` and traps when the last
// entry listed has its header outside the file's `size` bytes (an entry
// whose data run past the end is listed, its header is not made up).
inline void ListHeadersInside(const std::string& path, kv::TArcType type, std::size_t size) {
    kv::TZipTV reader;
    reader.FileSpec = {"*"};
    reader.ShowEmptyDirs = true;
    std::int64_t lastHeader = 0;
    reader.OnRead = [&](kv::TDuvAvimon*, std::int64_t offset, int) { lastHeader = offset; };
    reader.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    reader.SetArchiveFile(path);
    if (reader.ArcType() != type) return;
    reader.Activate();
    if (lastHeader < 0 || lastHeader >= static_cast<std::int64_t>(size)) __builtin_trap();
}

}  // namespace kvfuzz
