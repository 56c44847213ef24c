// MSZIP and stored folders as the cabinet layer decodes them itself: files
// that straddle blocks, blocks that reach back into the one before, a file
// table out of folder order, and damaged blocks, each of which fails exactly
// the files whose bytes depend on it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/cab/cab_format.h"
#include "formats/cab/cabinet_layer.h"
#include "formats/cab/uncab.h"
#include "support/test_support.h"

namespace {

using namespace kvtest;

struct Block {
    std::string data;  // as stored: "CK" and the Deflate piece, or the bytes themselves
    std::uint16_t unpacked = 0;
    std::int64_t sum = -1;  // the checksum stored: -1 computed from data (0: none)
};

// MSZIP blocks of all: 32 KiB pieces, each deflated with the 32 KiB before
// it as its window and ended with a final block.
std::vector<Block> MszipBlocks(const std::string& all) {
    std::vector<Block> out;
    for (std::size_t at = 0; at < all.size(); at += 32768) {
        const std::size_t n = std::min<std::size_t>(32768, all.size() - at);
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        const std::size_t dict = std::min<std::size_t>(at, 32768);
        if (dict) deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(all.data() + at - dict), static_cast<uInt>(dict));
        std::string packed(deflateBound(&z, static_cast<uLong>(n)) + 16, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + at));
        z.avail_in = static_cast<uInt>(n);
        z.next_out = reinterpret_cast<Bytef*>(packed.data());
        z.avail_out = static_cast<uInt>(packed.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        packed.resize(z.total_out);
        deflateEnd(&z);
        out.push_back({"CK" + packed, static_cast<std::uint16_t>(n)});
    }
    return out;
}

std::vector<Block> StoredBlocks(const std::string& all) {
    std::vector<Block> out;
    for (std::size_t at = 0; at < all.size(); at += 32768) {
        const std::string piece = all.substr(at, 32768);
        out.push_back({piece, static_cast<std::uint16_t>(piece.size())});
    }
    return out;
}

struct Record {
    std::string name;
    std::uint32_t offset, size;
};

// One folder of the given blocks (blockCount < 0: their number) and the
// file records in the order given.
std::string MakeCab(const std::vector<Record>& files, const std::vector<Block>& blocks, std::uint16_t comp,
                    int blockCount = -1) {
    std::string table;
    for (const auto& f : files) {
        std::string rec(16, '\0');
        auto* p = reinterpret_cast<std::uint8_t*>(rec.data());
        kv::cab::Put32(p, f.size);
        kv::cab::Put32(p + 4, f.offset);
        kv::cab::Put16(p + 10, 0x5A21);
        kv::cab::Put16(p + 12, 0x6000);
        kv::cab::Put16(p + 14, 0x20);
        table += rec + f.name + '\0';
    }
    std::string data;
    for (const auto& b : blocks) {
        std::string h(8, '\0');
        auto* p = reinterpret_cast<std::uint8_t*>(h.data());
        const auto packed = static_cast<std::uint16_t>(b.data.size());
        kv::cab::Put16(p + 4, packed);
        kv::cab::Put16(p + 6, b.unpacked);
        kv::cab::Put32(p, b.sum >= 0 ? static_cast<std::uint32_t>(b.sum)
                                     : kv::cab::BlockChecksum(reinterpret_cast<const std::uint8_t*>(b.data.data()),
                                                              packed, b.unpacked));
        data += h + b.data;
    }
    const std::uint32_t filesOffset = 36 + 8;
    const std::uint32_t dataOffset = filesOffset + static_cast<std::uint32_t>(table.size());
    std::string head(44, '\0');
    auto* h = reinterpret_cast<std::uint8_t*>(head.data());
    std::memcpy(h, "MSCF", 4);
    kv::cab::Put32(h + 8, dataOffset + static_cast<std::uint32_t>(data.size()));
    kv::cab::Put32(h + 16, filesOffset);
    h[24] = 3;
    h[25] = 1;
    kv::cab::Put16(h + 26, 1);
    kv::cab::Put16(h + 28, static_cast<std::uint16_t>(files.size()));
    kv::cab::Put32(h + 36, dataOffset);
    kv::cab::Put16(h + 40, static_cast<std::uint16_t>(blockCount < 0 ? blocks.size() : blockCount));
    kv::cab::Put16(h + 42, comp);
    return head + table + data;
}

// Extracts everything; the names whose OnEnd passed.
std::set<std::string> ExtractPassed(const fs::path& cab, const fs::path& target, int& count) {
    std::set<std::string> passed;
    kv::TUnCab u;
    u.SetArchiveFile(cab.string());
    u.SetExtractDir(target.string());
    u.FileSpec = {"*"};
    const std::string root = target.string() + "/";
    u.OnEnd = [&](kv::TDuvAvimon*, const std::string& name, bool pass) {
        if (pass) passed.insert(name.rfind(root, 0) == 0 ? name.substr(root.size()) : name);
    };
    count = u.Extract();
    return passed;
}

TEST(CabFolders, BlocksAndFilesDecodeOrFailTogether) {
    if (!kv::cabinet::Available()) GTEST_SKIP() << "built without libmspack";
    // Block 0 is noise and block 1 repeats it from 4 KiB on, so block 1 is
    // nothing but references 28 KiB back, most of them into block 0; then
    // text and more noise.
    const std::string a = Noise(32768, 3);
    const std::string echo = a.substr(4096) + a.substr(4096, 4096);
    std::string text;
    while (text.size() < 50000) text += "row " + std::to_string(text.size() % 977) + " of the table\n";
    text.resize(50000);
    const std::string all = a + echo + text + Noise(7000, 4);  // blocks: [0,32K) [32K,64K) [64K,96K) [96K,end)
    const std::vector<Record> files = {{"first", 0, 10000},
                                       {"straddle", 10000, 60000},  // blocks 0, 1 and 2
                                       {"inblock", 70000, 10000},   // inside block 2
                                       {"empty", 80000, 0},
                                       {"rest", 80000, static_cast<std::uint32_t>(all.size() - 80000)}};
    const std::set<std::string> everyFile = {"first", "straddle", "inblock", "empty", "rest"};
    const std::vector<Block> mszip = MszipBlocks(all);
    ASSERT_EQ(mszip.size(), 4u);
    ASSERT_LT(mszip[1].data.size(), 1000u);  // really all references

    std::vector<Record> reversed(files.rbegin(), files.rend());
    auto tampered = [&](std::size_t block, const std::function<void(Block&)>& change) {
        std::vector<Block> b = mszip;
        change(b[block]);
        return b;
    };
    std::vector<Block> unsummed = mszip;
    for (auto& b : unsummed) b.sum = 0;

    struct Case {
        const char* what;
        std::string bytes;
        std::set<std::string> pass;
    };
    const std::vector<Case> cases = {
        {"intact", MakeCab(files, mszip, kv::cab::kCompMsZip), everyFile},
        {"file records out of folder order", MakeCab(reversed, mszip, kv::cab::kCompMsZip), everyFile},
        {"no checksums", MakeCab(files, unsummed, kv::cab::kCompMsZip), everyFile},
        {"stored", MakeCab(files, StoredBlocks(all), kv::cab::kCompNone), everyFile},
        {"block 1 lacks its CK", MakeCab(files, tampered(1, [](Block& b) { b.data[1] = 'X'; }), kv::cab::kCompMsZip),
         {"first", "empty"}},
        // Block 3 is noise, kept as a stored Deflate block: the flipped
        // byte decodes, only the checksum tells.
        {"block 3 fails its checksum",
         MakeCab(files,
                 tampered(3,
                          [](Block& b) {
                              b.sum = kv::cab::BlockChecksum(reinterpret_cast<const std::uint8_t*>(b.data.data()),
                                                             static_cast<std::uint16_t>(b.data.size()), b.unpacked);
                              b.data[b.data.size() / 2] ^= 1;
                          }),
                 kv::cab::kCompMsZip),
         {"first", "straddle", "inblock", "empty"}},
        {"block 2 claims a byte less than it gives",
         MakeCab(files, tampered(2, [](Block& b) { --b.unpacked; }), kv::cab::kCompMsZip), {"first", "empty"}},
        {"block 3 claims a byte more than it gives",
         MakeCab(files, tampered(3, [](Block& b) { ++b.unpacked; }), kv::cab::kCompMsZip),
         {"first", "straddle", "inblock", "empty"}},
        {"block 1 cut short", MakeCab(files, tampered(1, [](Block& b) { b.data.pop_back(); }), kv::cab::kCompMsZip),
         {"first", "empty"}},
        {"folder counts fewer blocks than its files need", MakeCab(files, mszip, kv::cab::kCompMsZip, 3),
         {"first", "straddle", "inblock", "empty"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        WriteFile(work / "in.cab", c.bytes);
        int count = 0;
        const auto passed = ExtractPassed(work / "in.cab", work / "t", count);
        EXPECT_EQ(passed, c.pass);
        EXPECT_EQ(count, static_cast<int>(c.pass.size()));
        for (const auto& f : files) {
            const fs::path out = work / "t" / f.name;
            if (c.pass.count(f.name)) EXPECT_TRUE(ReadFile(out) == all.substr(f.offset, f.size)) << f.name;
            else EXPECT_FALSE(fs::exists(out)) << f.name << " left behind";
        }
    }

    // The cabinet cut inside block 2: what lies before the cut still comes out.
    const std::string whole = MakeCab(files, mszip, kv::cab::kCompMsZip);
    const std::size_t cut = whole.size() - mszip[3].data.size() - 8 - mszip[2].data.size() / 2;
    TempDir work;
    WriteFile(work / "in.cab", whole.substr(0, cut));
    int count = 0;
    EXPECT_EQ(ExtractPassed(work / "in.cab", work / "t", count), (std::set<std::string>{"first", "empty"}));
}

// A folder longer than the decoder holds at once, whose every reference
// reaches 20,000 bytes back: the window goes along when the decoded bytes
// are moved out, and files far into the folder come out whole.
TEST(CabFolders, ReferencesReachAcrossTheDecodersBuffer) {
    if (!kv::cabinet::Available()) GTEST_SKIP() << "built without libmspack";
    const std::string period = Noise(20000, 5);
    std::string all;
    while (all.size() < 3000000) all += period;
    const std::vector<Record> files = {{"a", 0, 1500000}, {"b", 1500000, 1000}, {"c", 1501000, 1499000}};
    TempDir work;
    WriteFile(work / "in.cab", MakeCab(files, MszipBlocks(all), kv::cab::kCompMsZip));
    int count = 0;
    EXPECT_EQ(ExtractPassed(work / "in.cab", work / "t", count).size(), 3u);
    for (const auto& f : files) EXPECT_TRUE(ReadFile(work / "t" / f.name) == all.substr(f.offset, f.size)) << f.name;
}

}  // namespace
