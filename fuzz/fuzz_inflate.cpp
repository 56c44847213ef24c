// Raw Deflate into the own inflater, with zlib as the oracle: whenever zlib
// decodes the input completely, the own inflater must give the same bytes.
// Then the same input as a GZIP file.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/codec/inflate.h"

namespace {

bool ZlibInflate(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::uint8_t buf[65536];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (out.size() > (64u << 20)) break;
    } while (r == Z_OK);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kv::TInflater inflater;
    kv::TBitReader br;
    std::vector<std::uint8_t> ours;
    std::size_t limit = 64u << 20;
    kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        if (ours.size() + n > limit) return false;
        ours.insert(ours.end(), p, p + n);
        return true;
    };
    br.ResetMemory(data, size);
    int rc = inflater.Inflate(br, false, sink);

    std::vector<std::uint8_t> ref;
    if (ZlibInflate(data, size, ref) && ref.size() <= limit) {
        // zlib rejects incomplete distance sets that the own inflater
        // accepts, never the other way round.
        if (rc != 0 || ours != ref) abort();
    }

    ours.clear();
    br.ResetMemory(data, size);
    inflater.InflateGzip(br, sink);
    return 0;
}
