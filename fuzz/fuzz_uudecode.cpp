// The UU/XX/base64 decoder on arbitrary text: the header scan, the
// encoding guess and the line loop over input handed out in pieces of
// random size, then the whole extractor run into its test sink.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/uue/uu_codec.h"
#include "formats/uue/uudecode.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kv::uue;
    if (size < 1) return 0;
    // The first byte sets the size of the pieces the reader is given.
    const std::size_t step = 1 + data[0] * 97;
    const std::uint8_t* text = data + 1;
    const std::size_t len = size - 1;
    std::size_t pos = 0;
    TLineReader in([&](std::uint8_t* buf, std::size_t n) {
        n = std::min({n, step, len - pos});
        std::memcpy(buf, text + pos, n);
        pos += n;
        return n;
    });
    const THeader h = ScanHeader(in, 100, -1, 'M');
    if (h.Found) {
        std::string_view line;
        bool have = false, continued = false;
        while (in.Next(line)) {
            continued = in.Continued();
            if (continued || line.find_first_not_of(" \t") != std::string_view::npos) {
                have = true;
                break;
            }
        }
        const Encoding enc = h.Base64 ? Encoding::Base64 : h.Alphabet.empty() && have ? GuessEncoding(line) : Encoding::UU;
        TLineDecoder dec(enc, h.Alphabet);
        std::uint64_t bytes = 0;
        if (have) {
            const TSectionResult r = DecodeSection(in, dec, line, continued, [&](const std::uint8_t*, std::size_t n) {
                bytes += n;
                return true;
            });
            if (r.Bytes != bytes) __builtin_trap();
        }
    }

    kvfuzz::MemFile f(text, len);
    kv::TUUDecode d;
    d.SetArchiveFile(f.path());
    d.FileSpec = {"*"};
    d.Test();
    return 0;
}
