// Extracting arbitrary bytes as a ZIP archive into the test sink, with a
// password at hand and the damaged-directory path allowed: every entry must
// end (decoded, refused or failed), never crash or hang.
#include <cstdint>

#include "formats/zip/unzip.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::MemFile f(data, size);
    if (f.path().empty()) return 0;
    kv::TUnZip unzip;
    unzip.FileSpec = {"*"};
    unzip.Password = "secret";
    unzip.PasswordAttempts = 1;
    unzip.OnCorruptZipHeader = [](kv::TDuvAvimon*, std::uint8_t, bool& cancel) { cancel = false; };
    unzip.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    unzip.OnGetPassword = [](kv::TDuvAvimon*, const std::string&, std::string& pw, bool& again) {
        pw = "wrong";
        again = true;
    };
    // Split sets name volumes that do not exist here: refuse them.
    unzip.OnNextVolume = [](kv::TDuvAvimon*, std::string&, int, bool, bool& cancel) { cancel = true; };
    std::uint64_t seen = 0;
    unzip.OnEnd = [&](kv::TDuvAvimon* s, const std::string&, bool pass) { seen += pass + s->UnpackSize; };
    unzip.SetArchiveFile(f.path());
    unzip.Test();
    return static_cast<int>(seen & 0);
}
