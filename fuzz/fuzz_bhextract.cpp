// One BH entry of every method, in clear or enciphered, around fuzzed data.
// Input: a byte choosing the method (0, 1, 2, 3 or 8) and the cipher (none;
// the key stream of new archives; of archives before version 3; the check
// byte from the time), three bytes of unpacked size (up to 1 MiB), four of
// CRC, then the packed data, which the target enciphers with "pw" when the
// entry is to be enciphered, so the decoders see the fuzzed bytes. TUnBh
// extracts the entry into memory; an entry that passes must have exactly
// its size and CRC, and a failed one leaves nothing behind.
#include <zlib.h>

#include <cstdint>
#include <string>

#include "engine/stream32.h"
#include "formats/bh/unbh.h"
#include "formats/zip/zip_crypt.h"
#include "fuzz_support.h"

namespace {

void Le(std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    static const std::uint8_t kMethods[] = {0, 1, 2, 3, 8};
    const std::uint8_t method = kMethods[data[0] % 5];
    const int cipher = (data[0] / 5) % 4;
    const std::uint32_t unpack = (data[1] | (data[2] << 8) | (data[3] << 16)) % ((1u << 20) + 1);
    const std::uint32_t crc = data[4] | (data[5] << 8) | (data[6] << 16) | (static_cast<std::uint32_t>(data[7]) << 24);
    std::string packed(reinterpret_cast<const char*>(data + 8), size - 8);
    const std::uint32_t dosTime = 0x5A8D7738;
    std::uint8_t flags = 0;
    std::uint8_t major = 7;
    if (cipher) {
        flags |= 1;
        if (cipher == 2) major = 2;
        if (cipher == 3) flags |= 8;
        kv::zip::ZipCipher keys;
        keys.Init("pw");
        std::uint8_t head[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        head[10] = static_cast<std::uint8_t>(crc >> 16);
        head[11] = static_cast<std::uint8_t>(cipher == 3 ? dosTime >> 8 : crc >> 24);
        keys.Encipher(head, 12);
        if (cipher == 2) keys.Init("pw");
        if (!(cipher == 2 && method == 0))
            keys.Encipher(reinterpret_cast<std::uint8_t*>(packed.data()), packed.size());
        packed = std::string(reinterpret_cast<const char*>(head), 12) + packed;
    }
    const std::string name = "entry";
    std::string a = "BH\x05\x07";
    Le(a, 37 + static_cast<std::uint32_t>(name.size()), 2);
    a.push_back(37);
    a.push_back(static_cast<char>(major));
    a.push_back(0);
    a.push_back(static_cast<char>(flags));
    a.push_back(static_cast<char>(method));
    Le(a, dosTime, 4);
    Le(a, static_cast<std::uint32_t>(packed.size()), 4);
    Le(a, unpack, 4);
    Le(a, crc, 4);
    Le(a, 0x20, 2);
    Le(a, 0, 4);
    Le(a, static_cast<std::uint32_t>(name.size()), 2);
    Le(a, 0, 2);
    a += name + packed;

    kvfuzz::MemFile f(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    if (f.path().empty()) return 0;
    kv::TUnBh un;
    un.FileSpec = {"*"};
    un.Password = "pw";
    un.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    int passed = 0, ended = 0;
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool pass) {
        ++ended;
        passed += pass ? 1 : 0;
    };
    un.SetArchiveFile(f.path());
    if (un.ArcType() != kv::atBh) __builtin_trap();
    kv::TDecompMemoryStream out;
    const int n = un.ExtractToMemory(out);
    if (ended != 1 || n != passed) __builtin_trap();
    const std::string got(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size()));
    if (passed) {
        const std::uint32_t c = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(got.data()), static_cast<uInt>(got.size())));
        if (got.size() != unpack || (c != crc && c != ~crc)) __builtin_trap();
    } else if (!got.empty()) {
        __builtin_trap();
    }
    return 0;
}
