// Arbitrary bytes behind a RAR 1.5-4.x marker, listed by the directory
// reader (our own walk of the blocks, no library). It must end and never
// crash; every listed entry's header must lie inside the file (an entry
// whose data run past the end is listed, its header is not made up).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ziptv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kMarker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    std::vector<std::uint8_t> bytes(kMarker, kMarker + 7);
    bytes.insert(bytes.end(), data, data + size);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    kv::TZipTV reader;
    reader.FileSpec = {"*"};
    reader.ShowEmptyDirs = true;
    std::int64_t lastHeader = 0;
    reader.OnRead = [&](kv::TDuvAvimon*, std::int64_t offset, int) { lastHeader = offset; };
    reader.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    reader.SetArchiveFile(f.path());
    if (reader.ArcType() != kv::atRar) return 0;
    reader.Activate();
    if (lastHeader < 0 || lastHeader >= static_cast<std::int64_t>(bytes.size())) __builtin_trap();
    return 0;
}
