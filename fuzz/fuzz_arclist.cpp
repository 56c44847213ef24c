// Arbitrary bytes as an ARC or PAK archive: listed by the directory reader
// (folders shown), then tested by the family's extractor (every entry
// decoded into the test sink). Both must end and never crash; testing must
// not end more entries than were listed. Archives whose entries announce
// more than 64 MiB in all are only listed.
#include <cstdint>

#include "engine/format_registry.h"
#include "fuzz_list_support.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::MemFile f(data, size);
    if (f.path().empty()) return 0;
    kv::TArcType t;
    int listed;
    if (!kvfuzz::ListArchive(f.path(), {kv::atArc, kv::atArcExe, kv::atPak, kv::atPakExe}, t, listed)) return 0;
    auto un = kv::CreateExtractor(t);
    kvfuzz::TestListed(*un, f.path(), listed);
    return 0;
}
