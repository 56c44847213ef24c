// Garbled ARJ entries through TUnARJ: an archive of one garbled entry is
// built around the input (byte 0: method 0 to 4, byte 1: password modifier,
// byte 2: unpacked size in KiB, bytes 3-6: the CRC-32 in the header, then
// up to four answers to the password question, each a length byte and its
// bytes; the rest is the packed data). It is extracted into memory (a wrong
// try checked apart from the output) and tested (a wrong try's output taken
// back), both with PasswordAttempts 3. Never more questions than attempts,
// never more bytes than the header says, and bytes handed out only when they
// have the header's CRC.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/stream32.h"
#include "formats/arj/unarj.h"
#include "fuzz_support.h"

namespace {

void Le(std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string Block(const std::string& basic) {
    std::string h = "\x60\xEA";
    Le(h, basic.size(), 2);
    h += basic;
    Le(h, crc32(0, reinterpret_cast<const Bytef*>(basic.data()), static_cast<uInt>(basic.size())), 4);
    Le(h, 0, 2);
    return h;
}

std::string Basic(std::uint8_t flags, std::uint8_t method, std::uint8_t type, std::uint8_t modifier,
                  std::size_t packed, std::uint32_t unpacked, std::uint32_t crc, const std::string& name) {
    std::string b;
    for (std::uint8_t v : {std::uint8_t{30}, std::uint8_t{11}, std::uint8_t{1}, std::uint8_t{0}, flags, method, type,
                           modifier})
        b.push_back(static_cast<char>(v));
    Le(b, 0x5A8D7738, 4);
    Le(b, packed, 4);
    Le(b, unpacked, 4);
    Le(b, crc, 4);
    Le(b, 0, 6);
    b += name;
    b.push_back(0);
    b.push_back(0);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const std::uint8_t method = data[0] % 5;
    const std::uint8_t modifier = data[1];
    const std::uint32_t unpacked = static_cast<std::uint32_t>(data[2]) * 1024u + (data[2] & 7);
    const std::uint32_t crc = data[3] | (data[4] << 8) | (data[5] << 16) | (static_cast<std::uint32_t>(data[6]) << 24);
    std::size_t at = 7;
    std::vector<std::string> answers;
    while (answers.size() < 4 && at < size) {
        const std::size_t n = data[at++] % 16;
        if (at + n > size) break;
        answers.emplace_back(reinterpret_cast<const char*>(data + at), n);
        at += n;
    }
    const std::string packed(reinterpret_cast<const char*>(data + at), size - at);
    const std::string archive = Block(Basic(0x11, 0, 2, 0, 0, 0, 0, "f.arj")) +
                                Block(Basic(0x11, method, 0, modifier, packed.size(), unpacked, crc, "f")) + packed +
                                std::string("\x60\xEA\x00\x00", 4);
    kvfuzz::MemFile f(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    if (f.path().empty()) return 0;

    for (int run = 0; run < 2; ++run) {
        kv::TUnARJ un;
        un.FileSpec = {"*"};
        un.PasswordAttempts = 3;
        un.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
        std::size_t asked = 0;
        un.OnGetPassword = [&](kv::TDuvAvimon*, const std::string&, std::string& pw, bool& again) {
            if (asked < answers.size())
                pw = answers[asked];
            else
                again = false;
            ++asked;
        };
        int passed = 0, ended = 0;
        un.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool pass) {
            ++ended;
            passed += pass;
        };
        un.SetArchiveFile(f.path());
        if (run == 0) {
            kv::TDecompMemoryStream mem;
            const int n = un.ExtractToMemory(mem);
            if (static_cast<std::uint64_t>(mem.Size()) > unpacked) __builtin_trap();
            if (n == 1) {
                std::string got(static_cast<std::size_t>(mem.Size()), '\0');
                mem.Seek(0, kv::SeekOrigin::Begin);
                if (!got.empty()) mem.ReadBuffer(got.data(), mem.Size());
                if (got.size() != unpacked ||
                    crc32(0, reinterpret_cast<const Bytef*>(got.data()), static_cast<uInt>(got.size())) != crc)
                    __builtin_trap();
            } else if (mem.Size() != 0) {
                __builtin_trap();  // a failed entry's bytes are taken back
            }
        } else {
            un.Test();
        }
        if (asked > 3 || ended > 1) __builtin_trap();
    }
    return 0;
}
