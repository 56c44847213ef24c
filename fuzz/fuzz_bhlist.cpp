// Arbitrary bytes behind the BH signature as a BH archive: listed by the
// directory reader, then tested by TUnBh (every entry decoded into the test
// sink; enciphered entries are tried with the password "pw"). Both must end
// and never crash; testing must not end more entries than were listed.
// Archives whose entries announce more than 64 MiB in all are only listed.
#include <cstdint>
#include <string>

#include "formats/bh/unbh.h"
#include "fuzz_list_support.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes = "BH\x05\x07";
    bytes.append(reinterpret_cast<const char*>(data), size);
    kvfuzz::MemFile f(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (f.path().empty()) return 0;
    kv::TArcType t;
    int listed;
    if (!kvfuzz::ListArchive(f.path(), {kv::atBh}, t, listed)) return 0;
    kv::TUnBh un;
    un.Password = "pw";
    kvfuzz::TestListed(un, f.path(), listed);
    return 0;
}
