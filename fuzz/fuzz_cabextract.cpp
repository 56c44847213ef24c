// Extracting arbitrary bytes as a cabinet through the cabinet layer (and
// its decoders) into the test sink: must end, never crash.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/cab/uncab.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() < 8) bytes.resize(8);
    std::memcpy(bytes.data(), "MSCF", 4);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    kv::TUnCab u;
    u.SetArchiveFile(f.path());
    u.FileSpec = {"*"};
    u.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    u.OnEnd = [](kv::TDuvAvimon*, const std::string&, bool) {};
    // A set's next cabinet is never there.
    u.OnNextVolume = [](kv::TDuvAvimon*, std::string&, int, bool, bool& cancel) { cancel = true; };
    u.Test();
    return 0;
}
