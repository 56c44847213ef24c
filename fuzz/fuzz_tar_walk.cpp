// A tar stream of arbitrary bytes walked to its end, every entry's data
// (and sparse map) read: the walk must end, never crash, loop or read out
// of bounds; then the same bytes are extracted into the test sink.
#include <cstdint>

#include "formats/tar_gzip/tar_walk.h"
#include "formats/tar_gzip/untar.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kv::tar::TMemorySource src(data, size);
    kv::tar::TTarWalker walker(src);
    kv::tar::TTarEntry e;
    std::uint64_t sum = 0;
    int steps = 0;
    while (walker.Next(e)) {
        if (++steps > 100000) __builtin_trap();  // the walk must advance
        const std::uint8_t* p;
        while (std::size_t n = walker.Read(p, 4096)) sum += p[n - 1];
        sum += e.segments.size();
    }
    kvfuzz::MemFile f(data, size);
    if (!f.path().empty()) {
        kv::TUnTar x;
        x.FileSpec = {"*"};
        x.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
        x.SetArchiveFile(f.path());
        if (x.ArcType() == kv::atTar) x.Test();
    }
    return static_cast<int>(sum & 0);
}
