// Arbitrary bytes behind the BH signature as a BH archive: listed by the
// directory reader, then tested by TUnBh (every entry decoded into the test
// sink; enciphered entries are tried with the password "pw"). Both must end
// and never crash; testing must not end more entries than were listed.
// Archives whose entries announce more than 64 MiB in all are only listed.
#include <cstdint>
#include <string>

#include "engine/ziptv.h"
#include "formats/bh/unbh.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes = "BH\x05\x07";
    bytes.append(reinterpret_cast<const char*>(data), size);
    kvfuzz::MemFile f(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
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
    if (reader.ArcType() != kv::atBh) return 0;
    reader.Activate();
    if (total > (64u << 20)) return 0;

    kv::TUnBh un;
    un.FileSpec = {"*"};
    un.Password = "pw";
    un.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    int ended = 0;
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool) { ++ended; };
    un.SetArchiveFile(f.path());
    un.Test();
    if (ended > listed) __builtin_trap();
    return 0;
}
