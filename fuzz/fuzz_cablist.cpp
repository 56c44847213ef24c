// Listing arbitrary bytes as a cabinet: must end, never crash.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ziptv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Always a cabinet signature, so every input reaches the cabinet reader.
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() < 8) bytes.resize(8);
    std::memcpy(bytes.data(), "MSCF", 4);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    kv::TZipTV reader;
    reader.FileSpec = {"*"};
    reader.ShowEmptyDirs = true;
    std::uint64_t sink = 0;
    reader.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) { sink += s->UnpackSize + s->FileName.size(); };
    reader.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    reader.SetArchiveFile(f.path());
    reader.Activate();
    return static_cast<int>(sink & 0);
}
