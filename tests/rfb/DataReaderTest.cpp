/*
 * Checks that MemoryDataReader hands out a caller's buffer in order and all or nothing: a read
 * either copies the full count and advances, or returns false and changes nothing.
 */
#include "plugin/rfb/DataReader.h"

#include <gtest/gtest.h>

#include <array>

using namespace ORVA;

TEST(DataReaderTest, MemoryReaderReadsExactCountsAndStopsAtTheEnd)
{
    const std::array<std::uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
    MemoryDataReader reader(data.data(), 8);
    std::array<std::uint8_t, 4> a{}, b{};
    ASSERT_TRUE(reader.Read(a.data(), 4));
    ASSERT_TRUE(reader.Read(b.data(), 4));
    EXPECT_EQ(a, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(b, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
    std::uint8_t c = 0;
    EXPECT_FALSE(reader.Read(&c, 1));
}

TEST(DataReaderTest, MemoryReaderRefusesWithoutMovingOrCopying)
{
    const std::array<std::uint8_t, 4> data = {1, 2, 3, 4};
    MemoryDataReader reader(data.data(), 4);
    std::array<std::uint8_t, 8> out{};
    EXPECT_FALSE(reader.Read(out.data(), 5)); // more than remains
    EXPECT_FALSE(reader.Read(nullptr, 1));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(reader.GetPosition(), 0u);
    // All four bytes are still there, so the refused reads consumed none.
    EXPECT_TRUE(reader.Read(out.data(), 4));
    // A null buffer is refused even though the stated size covers the read.
    MemoryDataReader empty(nullptr, 4);
    EXPECT_FALSE(empty.Read(out.data(), 1));
}
