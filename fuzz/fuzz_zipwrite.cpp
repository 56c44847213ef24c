// The ZIP writer driven by random jobs: a random set of files (names,
// folders, sizes around the output buffer's boundaries, contents from
// incompressible to repetitive), a random level, method (Deflate, or BZip2,
// LZMA, XZ, Zstandard), password and cipher (traditional or AES), then a random
// sequence of adds, refreshes and deletes on the result. After every step
// our reader extracts the archive and each entry must equal the file the
// writer was given; anything else aborts.
#include <cstdint>
#include <string>
#include <vector>

#include "formats/zip/unzip.h"
#include "formats/zip/zipwriter.h"
#include "fuzz_write_support.h"

namespace {

using namespace kvfuzz;

constexpr std::size_t kSizes[] = {0, 1, 2, 100, 4095, 65535, 65536, 65537, 131071, 131072, 131073,
                                  262144, 524287, 524288, 524289, 786432, 1048575, 1048576, 1048577};

const std::string kParts[] = {"a", "b", "dir", "long name with spaces", "\xc3\xa9t\xc3\xa9", "x.txt",
                              "y.bin", "z.zip", "UPPER", "n1"};

struct Job : WriteJob {
    using WriteJob::WriteJob;
    kv::TCompressMethod method = kv::cmDeflate;
    kv::TDeflateType type = kv::dtDeflateN;
    std::string password;
    kv::TEncryptionMethod cipher = kv::emZIP_v2;
    std::uint16_t library = 0;  // LibraryMethod
    std::uint64_t limit = 64u << 20;
    std::size_t piece = 4u << 20;

    int Write(kv::TSwitch sw, const std::vector<std::string>& masks) override {
        kv::TZip z;
        z.CompressMethod = method;
        z.DeflateType = type;
        z.InMemoryLimit = limit;
        z.PieceSize = piece;
        z.LibraryMethod = library;
        z.StoreFilesOfType.clear();
        if (!password.empty()) {
            z.Password = password;
            z.EncryptionMethod = cipher;
        }
        return RunWriter(z, sw, masks);
    }

    void Check() override {
        kv::TUnZip u;
        u.SetArchiveFile(archive.string());
        u.Password = password;
        ReadBack(u);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Scratch scratch;
    Job job(scratch.root, "a.zip");
    const int level = in.ConsumeIntegralInRange(0, 4);
    job.method = level == 0 ? kv::cmStore : kv::cmDeflate;
    job.type = static_cast<kv::TDeflateType>(level == 0 ? kv::dtDeflateN : level - 1);
    if (in.ConsumeBool()) job.password = "pw" + in.ConsumeRandomLengthString(8);
    if (in.ConsumeBool()) job.limit = in.ConsumeIntegralInRange<std::uint64_t>(1, 600000);
    // Files past the limit go in pieces, joined into one Deflate stream.
    if (in.ConsumeBool()) job.piece = in.ConsumeIntegralInRange<std::size_t>(1000, 300000);
    static const kv::TEncryptionMethod kCiphers[] = {kv::emZIP_v2, kv::emAES2_128, kv::emAES2_192, kv::emAES2_256};
    job.cipher = kCiphers[in.ConsumeIntegralInRange(0, 3)];
    static const std::uint16_t kLibrary[] = {0, 0, 12, 14, 93, 95};
    job.library = kLibrary[in.ConsumeIntegralInRange(0, 5)];
    RunWriteSteps(in, job, kSizes, kParts);
    return 0;
}
