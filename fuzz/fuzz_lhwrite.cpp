// The LHA writer driven by random jobs: a random set of files (names with
// folders, long and non-ASCII names, sizes around the write path's
// boundaries, contents from incompressible to repetitive), a random method,
// then a random sequence of adds, refreshes and deletes on the result. After
// every step TUnLha extracts the archive (CRC-16 checked) and each entry
// must equal the file the writer was given; anything else aborts.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/lha/lhawriter.h"
#include "formats/lha/unlha.h"
#include "fuzz_write_support.h"

namespace {

using namespace kvfuzz;

// Around the encoder's code buffer and output piece, the 256 KiB read
// chunk and the driver's half-MiB direct write.
constexpr std::size_t kSizes[] = {0,     1,     2,     3,      255,    256,    257,    8191,   8192,
                                  16385, 32767, 32768, 65535,  65536,  65537,  262143, 262144, 262145,
                                  524287, 524288, 524289};

const std::string kParts[] = {"a", "b", "dir", "name with spaces", "\xc3\xa9t\xc3\xa9",
                              "\xe6\x97\xa5\xe6\x9c\xac", "x.txt", "y.zip", std::string(120, 'L'),
                              "UPPER"};

struct Job : WriteJob {
    using WriteJob::WriteJob;
    kv::TCompressMethod method = kv::cmFrozen6;

    int Write(kv::TSwitch sw, const std::vector<std::string>& masks) override {
        kv::TLha w;
        w.CompressMethod = method;
        // A delete names one entry: without this its mask would also take
        // the same file name in every folder.
        w.RecurseDirs = sw != kv::swDelete;
        return RunWriter(w, sw, masks);
    }

    void Check() override {
        // With every entry deleted the archive is gone.
        if (expected.empty()) {
            std::error_code ec;
            fs::remove_all(out, ec);
            if (fs::exists(archive)) Fail("an archive of no entries is still there");
            return;
        }
        kv::TUnLha u;
        u.SetArchiveFile(archive.string());
        u.OnEnd = [](kv::TDuvAvimon*, const std::string& f, bool pass) {
            if (!pass) Fail("CRC failed: " + f);
        };
        ReadBack(u);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Scratch scratch;
    Job job(scratch.root, "a.lzh");
    static const kv::TCompressMethod kMethods[] = {kv::cmStore, kv::cmFrozen5, kv::cmFrozen6};
    job.method = kMethods[in.ConsumeIntegralInRange(0, 2)];
    RunWriteSteps(in, job, kSizes, kParts);
    return 0;
}
