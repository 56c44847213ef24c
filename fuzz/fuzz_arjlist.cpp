// Arbitrary bytes as an ARJ archive: listed by the directory reader, then
// tested by TUnARJ (every entry decoded into the test sink, methods 0 to 4;
// garbled entries with the password "pw"). Both must end and never crash;
// testing must not end more entries than were listed. Archives whose
// entries announce more than 64 MiB in all are only listed (a few bytes of
// a single-symbol block can stand for megabytes).
#include <cstdint>
#include <vector>

#include "engine/ziptv.h"
#include "formats/arj/unarj.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() < 4) bytes.resize(4);
    bytes[0] = 0x60;
    bytes[1] = 0xEA;
    kvfuzz::MemFile f(bytes.data(), bytes.size());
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
    if (reader.ArcType() != kv::atArj) return 0;
    reader.Activate();
    if (total > (64u << 20)) return 0;

    kv::TUnARJ un;
    un.FileSpec = {"*"};
    un.Password = "pw";
    un.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    int ended = 0;
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool) { ++ended; };
    // A set's next volume is never there.
    un.OnNextVolume = [](kv::TDuvAvimon*, std::string&, int, bool, bool& cancel) { cancel = true; };
    un.SetArchiveFile(f.path());
    un.Test();
    if (ended > listed) __builtin_trap();
    return 0;
}
