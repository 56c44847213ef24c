// Inflate speed: zlib (streaming raw inflate), libdeflate (one piece) and
// the own inflater on the same raw Deflate data, in MB/s of output.
//
//   inflate_bench [FILE...]
//
// Without files it uses the largest shared libraries under
// /usr/lib/x86_64-linux-gnu and a generated text file. Each file is
// compressed with zlib level 6 first; every decoder's output is checked
// against the original.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "formats/codec/inflate.h"
#include "formats/codec/raw_inflate.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Deflate(const Bytes& in, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes GeneratedText(std::size_t n) {
    std::mt19937 rng(42);
    static const char* words[] = {"archive", "entry", "deflate", "window", "the", "of", "and", "block",
                                  "header", "stream", "table", "code", "length", "distance", "\n"};
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 15];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(' ');
    }
    b.resize(n);
    return b;
}

template <class F>
double BestSeconds(int reps, F&& f) {
    double best = 1e9;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (int i = 1; i < argc; ++i) inputs.emplace_back(argv[i], ReadAll(argv[i]));
    if (inputs.empty()) {
        std::vector<std::pair<std::uintmax_t, fs::path>> libs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec))
            if (!e.is_symlink(ec) && e.is_regular_file(ec) && e.path().string().find(".so") != std::string::npos)
                libs.emplace_back(e.file_size(ec), e.path());
        std::sort(libs.rbegin(), libs.rend());
        libs.erase(std::unique(libs.begin(), libs.end(), [](auto& a, auto& b) { return a.first == b.first; }), libs.end());
        for (std::size_t i = 0; i < libs.size() && i < 3; ++i) inputs.emplace_back(libs[i].second.string(), ReadAll(libs[i].second));
        inputs.emplace_back("generated text (64 MB)", GeneratedText(64u << 20));
    }

    kv::TRawInflate raw;
    kv::TInflater own;
    kv::TBitReader br;
    Bytes out;
    std::printf("%-48s %10s %8s %10s %10s %10s\n", "input", "size", "ratio", "zlib MB/s", "libdefl", "own");
    double sum[3] = {}, total = 0;
    for (auto& [name, data] : inputs) {
        Bytes packed = Deflate(data, 6);
        const double mb = data.size() / 1e6;
        out.assign(data.size(), 0);
        std::size_t got = 0;
        kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
            std::memcpy(out.data() + got, p, n);
            got += n;
            return true;
        };
        const int reps = data.size() > (32u << 20) ? 3 : 7;
        bool ok[3];

        double tz = BestSeconds(reps, [&] {
            got = 0;
            std::size_t served = 0;
            kv::TPullFn pull = [&](std::uint8_t* buf, std::size_t max) {
                std::size_t n = std::min(max, packed.size() - served);
                std::memcpy(buf, packed.data() + served, n);
                served += n;
                return n;
            };
            raw.DecodeZlib(pull, sink, data.size());
        });
        ok[0] = got == data.size() && out == data;

        std::fill(out.begin(), out.end(), 0);
        double tl = BestSeconds(reps, [&] { raw.DecodeWhole(packed.data(), packed.size(), out.data(), out.size()); });
        ok[1] = out == data;

        std::fill(out.begin(), out.end(), 0);
        double to = BestSeconds(reps, [&] {
            got = 0;
            br.ResetMemory(packed.data(), packed.size());
            own.Inflate(br, false, sink);
        });
        ok[2] = got == data.size() && out == data;

        std::string shown = name.size() > 48 ? "..." + name.substr(name.size() - 45) : name;
        std::printf("%-48s %10zu %7.1f%% %10.0f %10.0f %10.0f%s\n", shown.c_str(), data.size(),
                    100.0 * packed.size() / std::max<std::size_t>(data.size(), 1), mb / tz, mb / tl, mb / to,
                    (ok[0] && ok[1] && ok[2]) ? "" : "  OUTPUT MISMATCH");
        sum[0] += tz;
        sum[1] += tl;
        sum[2] += to;
        total += mb;
    }
    std::printf("%-48s %10s %8s %10.0f %10.0f %10.0f\n", "all inputs", "", "", total / sum[0], total / sum[1],
                total / sum[2]);
    return 0;
}
