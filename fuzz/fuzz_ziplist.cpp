// Listing arbitrary bytes as an archive, through the damaged-directory path
// too: must end, never crash.
#include <cstdint>

#include "engine/ziptv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::MemFile f(data, size);
    if (f.path().empty()) return 0;
    kv::TZipTV reader;
    reader.FileSpec = {"*"};
    reader.ShowEmptyDirs = true;
    std::uint64_t sink = 0;
    reader.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) { sink += s->UnpackSize + s->FileName.size(); };
    reader.OnCorruptZipHeader = [](kv::TDuvAvimon*, std::uint8_t, bool& cancel) { cancel = false; };
    reader.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    reader.SetArchiveFile(f.path());
    reader.Activate();
    return static_cast<int>(sink & 0);
}
