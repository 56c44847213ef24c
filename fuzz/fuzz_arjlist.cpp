// Arbitrary bytes as an ARJ archive: listed by the directory reader, then
// tested by TUnARJ (every entry decoded into the test sink, methods 0 to 4;
// garbled entries with the password "pw"). Both must end and never crash;
// testing must not end more entries than were listed. Archives whose
// entries announce more than 64 MiB in all are only listed (a few bytes of
// a single-symbol block can stand for megabytes).
#include <cstdint>
#include <vector>

#include "formats/arj/unarj.h"
#include "fuzz_list_support.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() < 4) bytes.resize(4);
    bytes[0] = 0x60;
    bytes[1] = 0xEA;
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    kv::TArcType t;
    int listed;
    if (!kvfuzz::ListArchive(f.path(), {kv::atArj}, t, listed)) return 0;
    kv::TUnARJ un;
    un.Password = "pw";
    // A set's next volume is never there.
    un.OnNextVolume = [](kv::TDuvAvimon*, std::string&, int, bool, bool& cancel) { cancel = true; };
    kvfuzz::TestListed(un, f.path(), listed);
    return 0;
}
