// Arbitrary bytes as an ARC or PAK archive: listed by the directory reader
// (folders shown), then tested by the family's extractor (every entry
// decoded into the test sink). Both must end and never crash; testing must
// not end more entries than were listed. Archives whose entries announce
// more than 64 MiB in all are only listed.
#include <cstdint>

#include "engine/extract.h"
#include "engine/format_registry.h"
#include "engine/ziptv.h"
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
    if (t != kv::atArc && t != kv::atArcExe && t != kv::atPak && t != kv::atPakExe) return 0;
    reader.Activate();
    if (total > (64u << 20)) return 0;

    auto un = kv::CreateExtractor(t);
    un->FileSpec = {"*"};
    un->OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    int ended = 0;
    un->OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool) { ++ended; };
    un->SetArchiveFile(f.path());
    un->Test();
    if (ended > listed) __builtin_trap();
    return 0;
}
