// The search's matching engine against a naive scan: a random pattern (or
// the search-text conversion of random text), case-blind or not, first or
// every match, over a haystack cut into random blocks. Every match must be
// found exactly once, at its offset in the whole stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/tools/search_match.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "search_scan: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const bool caseSensitive = fdp.ConsumeBool();
    const bool firstOnly = fdp.ConsumeBool();
    const auto page = fdp.ConsumeBool() ? kv::OemCodePage::Cp437 : kv::OemCodePage::Cp852;
    std::string pattern;
    if (fdp.ConsumeBool()) {
        const auto mode = static_cast<kv::TztvSearchMode>(fdp.ConsumeIntegralInRange<int>(0, 4));
        pattern = kv::SearchTextToPattern(fdp.ConsumeRandomLengthString(80), mode);
    } else {
        pattern = fdp.ConsumeRandomLengthString(70);
    }
    // A small alphabet makes matches common.
    const bool small = fdp.ConsumeBool();
    std::string hay = fdp.ConsumeRandomLengthString(4096);
    if (small) {
        for (char& c : pattern) c = "aAbB\xC7\x87"[static_cast<unsigned char>(c) % 6];
        for (char& c : hay) c = "aAbB\xC7\x87"[static_cast<unsigned char>(c) % 6];
    }

    std::unique_ptr<kv::TSearchObj> finder;
    if (firstOnly)
        finder = std::make_unique<kv::TSingleFindSearchObj>();
    else
        finder = std::make_unique<kv::TTurboSearchObj>();
    const bool prepared = finder->Prepare(pattern, caseSensitive, page);
    if (prepared != !pattern.empty()) Fail("prepare");

    // Naive: through the same map, every position.
    std::uint8_t map[256];
    kv::MakeSearchCaseMap(caseSensitive, page, map);
    const std::size_t m = pattern.size() < kv::kMaxSearchPattern ? pattern.size() : kv::kMaxSearchPattern;
    std::vector<std::int64_t> want;
    if (m > 0)
        for (std::size_t i = 0; i + m <= hay.size(); ++i) {
            std::size_t k = 0;
            while (k < m && map[static_cast<unsigned char>(hay[i + k])] == map[static_cast<unsigned char>(pattern[k])])
                ++k;
            if (k == m) {
                want.push_back(static_cast<std::int64_t>(i) + 1);
                if (firstOnly) break;
            }
        }

    // One buffer.
    const auto* h = reinterpret_cast<const std::uint8_t*>(hay.data());
    const std::int64_t first = finder->Scan(h, hay.size());
    if (first != (want.empty() ? -1 : want.front())) Fail("first offset");
    if (finder->Found() != !want.empty()) Fail("found flag");

    // Random blocks.
    kv::TSFileObj stream(*finder, firstOnly);
    const std::uint64_t base = fdp.ConsumeIntegralInRange<std::uint64_t>(0, 1u << 20);
    stream.Reset(base);
    std::vector<std::int64_t> got;
    std::size_t pos = 0;
    while (pos < hay.size()) {
        std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(0, 200);
        if (fdp.remaining_bytes() == 0) n = hay.size() - pos;
        if (n > hay.size() - pos) n = hay.size() - pos;
        if (!stream.Feed(h + pos, n, [&](std::int64_t off) { got.push_back(off - static_cast<std::int64_t>(base)); }))
            break;
        pos += n;
    }
    if (got != want) Fail("stream matches");
    if (stream.Matches() != want.size()) Fail("match count");
    return 0;
}
