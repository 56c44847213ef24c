// CRC-32 and CRC-16 against the published check values, and the raw CRC-32
// step the cipher relies on agreeing with the full CRC.
#include <gtest/gtest.h>

#include <string>

#include "engine/crc32.h"

using namespace kv;

TEST(Crc, CheckValues) {
    const std::string s = "123456789";
    EXPECT_EQ(Crc32(s.data(), s.size()), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    // ARC/LHA flavour: reflected 0xA001, start 0, no inversion.
    EXPECT_EQ(Crc16Update(0, s.data(), s.size()), 0xBB3Du);
    // MODBUS flavour of the same table, start 0xFFFF.
    EXPECT_EQ(Crc16Update(0xFFFF, s.data(), s.size()), 0x4B37u);
}

TEST(Crc, PiecesAndRawStepAgreeWithWhole) {
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 8));
    const std::uint32_t whole = Crc32(data.data(), data.size());
    std::uint32_t parts = 0;
    for (std::size_t pos = 0; pos < data.size(); pos += 777)
        parts = Crc32Update(parts, data.data() + pos, std::min<std::size_t>(777, data.size() - pos));
    EXPECT_EQ(parts, whole);

    std::uint32_t reg = 0xFFFFFFFFu;
    for (unsigned char c : data) reg = Crc32Step(reg, c);
    EXPECT_EQ(reg ^ 0xFFFFFFFFu, whole);
}
