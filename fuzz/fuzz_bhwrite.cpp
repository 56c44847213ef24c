// The BH writer driven by random jobs: a random set of files (names with
// folders, spaces and non-ASCII letters, sizes around the write path's
// boundaries, contents from incompressible to repetitive), a random method
// (store, deflate at each level, LZH), a password or none, small or default
// worker limits, then a random sequence of adds, refreshes and deletes on
// the result. After every step TUnBh extracts the archive (CRC-32 checked)
// and each entry must equal the file the writer was given; anything else
// aborts.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/bh/bhwriter.h"
#include "formats/bh/unbh.h"
#include "fuzz_write_support.h"

namespace {

using namespace kvfuzz;

// Around the LZH coder's blocks, the small worker limits below (64 KiB
// whole files, 16 KiB pieces) and the 1 MiB read chunk.
constexpr std::size_t kSizes[] = {0,     1,     2,     3,     255,   256,   257,    16383,  16384,  16385,
                                  32767, 32768, 65535, 65536, 65537, 98303, 131072, 262145, 1048575, 1048577};

const std::string kParts[] = {"a", "b", "dir", "name with spaces", "\xc3\xa9t\xc3\xa9",
                              "\xe6\x97\xa5\xe6\x9c\xac", "x.txt", "y.zip", std::string(60, 'L'),
                              "UPPER"};

struct Job : WriteJob {
    using WriteJob::WriteJob;
    kv::TCompressMethod method = kv::cmDeflate;
    kv::TDeflateType deflate = kv::dtDeflateN;
    std::string password;
    bool smallLimits = false;

    int Write(kv::TSwitch sw, const std::vector<std::string>& masks) override {
        kv::TBlakHole w;
        w.CompressMethod = method;
        w.DeflateType = deflate;
        w.Password = password;
        if (smallLimits) {
            w.InMemoryLimit = 64 * 1024;
            w.PieceSize = 16 * 1024;
        }
        // A delete names one entry: without this its mask would also take
        // the same file name in every folder.
        w.RecurseDirs = sw != kv::swDelete;
        return RunWriter(w, sw, masks);
    }

    void Check() override {
        kv::TUnBh u;
        u.SetArchiveFile(archive.string());
        if (u.ArcType() != kv::atBh) Fail("not read as BH");
        u.Password = password;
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
    Job job(scratch.root, "a.bh");
    static const kv::TCompressMethod kMethods[] = {kv::cmStore, kv::cmDeflate, kv::cmFuse};
    job.method = kMethods[in.ConsumeIntegralInRange(0, 2)];
    static const kv::TDeflateType kLevels[] = {kv::dtDeflateF, kv::dtDeflateN, kv::dtDeflateX};
    job.deflate = kLevels[in.ConsumeIntegralInRange(0, 2)];
    if (in.ConsumeBool()) job.password = "p" + in.ConsumeRandomLengthString(8);
    job.smallLimits = in.ConsumeBool();
    RunWriteSteps(in, job, kSizes, kParts);
    return 0;
}
