// Arbitrary bytes as an LHA archive: listed by the directory reader, then
// tested by TUnLha (every entry decoded into the test sink). Both must end
// and never crash; testing must not claim more entries than were listed.
// Archives whose entries announce more than 64 MiB in all are only listed
// (a few bytes of a single-symbol block can stand for megabytes).
#include <cstdint>

#include "formats/lha/unlha.h"
#include "fuzz_list_support.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::MemFile f(data, size);
    if (f.path().empty()) return 0;
    kv::TArcType t;
    int listed;
    if (!kvfuzz::ListArchive(f.path(), {kv::atLha, kv::atLhaExe, kv::atLzh, kv::atLzhExe}, t, listed)) return 0;
    kv::TUnLha un;
    kvfuzz::TestListed(un, f.path(), listed);
    return 0;
}
