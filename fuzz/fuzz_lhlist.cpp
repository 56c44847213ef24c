// Arbitrary bytes as an LHA archive: listed by the directory reader, then
// tested by TUnLha (every entry decoded into the test sink). Both must end
// and never crash; testing must not claim more entries than were listed.
// Archives whose entries announce more than 64 MiB in all are only listed
// (a few bytes of a single-symbol block can stand for megabytes).
#include <cstdint>

#include "engine/ziptv.h"
#include "formats/lha/unlha.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::MemFile f(data, size);
    if (f.path().empty()) return 0;
    kv::TZipTV reader;
    reader.FileSpec = {"*"};
    reader.ShowEmptyDirs = true;
    std::uint64_t total = 0;
    int listed = 0;
    reader.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        total += s->UnpackSize;
        ++listed;
    };
    reader.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    reader.SetArchiveFile(f.path());
    const kv::TArcType t = reader.ArcType();
    if (t != kv::atLha && t != kv::atLhaExe && t != kv::atLzh && t != kv::atLzhExe) return 0;
    reader.Activate();
    if (total > (64u << 20)) return 0;

    kv::TUnLha un;
    un.FileSpec = {"*"};
    un.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    int ended = 0;
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool) { ++ended; };
    un.SetArchiveFile(f.path());
    un.Test();
    if (ended > listed) __builtin_trap();
    return 0;
}
