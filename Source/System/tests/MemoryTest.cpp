/*
 * Checks the memory helpers: overlapping copies, the size-checked copy, zero-filled allocation and
 * freeing null.
 */
#include "System/Memory.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Vantrell;

TEST(Memory, CopyMovesOverlappingRangesInEitherDirection)
{
    char forward[] = "abcdefgh";
    // Copying upwards front to back would reread bytes already overwritten and give "abababah".
    Memory::Copy(forward + 2, forward, 5);
    EXPECT_STREQ("ababcdeh", forward);

    char backward[] = "abcdefgh";
    Memory::Copy(backward, backward + 2, 5);
    EXPECT_STREQ("cdefgfgh", backward);
}

TEST(Memory, CopyExactRefusesDifferentSizes)
{
    char dst[4] = {'x', 'x', 'x', 'x'};
    // The source comes first here, unlike in Copy; differing sizes leave the destination
    // untouched.
    EXPECT_FALSE(Memory::CopyExact("ab", 2, dst, 4));
    EXPECT_EQ(0, std::memcmp(dst, "xxxx", 4));
    EXPECT_TRUE(Memory::CopyExact("abcd", 4, dst, 4));
    EXPECT_EQ(0, std::memcmp(dst, "abcd", 4));
}

TEST(Memory, AllocateZeroFillsOnRequestAndFreeIgnoresNull)
{
    auto* p = static_cast<unsigned char*>(Memory::Allocate(64, Memory::kZeroFill));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(0, p[i]);
    Memory::Fill(p, 64, 0xAB);
    EXPECT_EQ(0xAB, p[63]);
    Memory::Free(p);
    Memory::Free(nullptr);
    EXPECT_TRUE(Memory::FreeChecked(nullptr));
}
