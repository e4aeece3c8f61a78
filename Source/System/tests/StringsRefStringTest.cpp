/*
 * Checks how RefString objects share and give up one block of text. The first test follows a block
 * through copying, assignment, release and move, and the second does the same for text that is
 * only wrapped. The last one copies and drops holders on several threads at once, then lets the
 * final release happen away from the creating thread.
 */
#include "System/Strings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(StringsRefString, CopiesShareOneBlock)
{
    std::string source = "value";
    RefString original(source.c_str());
    source[0] = 'X'; // the RefString holds its own copy
    EXPECT_STREQ(original.Text(), "value");

    RefString copy(original);
    // EXPECT_EQ on two char pointers compares addresses, so this proves sharing; EXPECT_STREQ
    // would also pass for a separate copy of the characters.
    EXPECT_EQ(copy.Text(), original.Text());
    RefString assigned("other");
    assigned = original;
    EXPECT_EQ(assigned.Text(), original.Text());
    assigned = assigned;
    EXPECT_STREQ(assigned.Text(), "value");

    // The block outlives the object that made it.
    original = RefString("replaced");
    EXPECT_STREQ(original.Text(), "replaced");
    EXPECT_STREQ(copy.Text(), "value");

    copy.Release();
    EXPECT_STREQ(copy.Text(), "");
    copy.Release(); // a second release drops nothing
    EXPECT_STREQ(assigned.Text(), "value");

    const RefString empty(nullptr);
    EXPECT_STREQ(empty.Text(), "");
    RefString moved(std::move(assigned));
    EXPECT_STREQ(moved.Text(), "value");
}

TEST(StringsRefString, WrappedTextIsSharedWithoutOwnership)
{
    static const char kKey[] = "Software/Key";
    const RefString wrapped = RefString::Wrap(kKey);
    // The wrapper hands back the caller's own address, so the array must outlive the wrapper and
    // its copies; kKey is static for that reason.
    EXPECT_EQ(wrapped.Text(), kKey);
    RefString copy = wrapped;
    EXPECT_EQ(copy.Text(), kKey);
    RefString owner("owned");
    owner = wrapped;
    EXPECT_EQ(owner.Text(), kKey);
    EXPECT_STREQ(RefString::Wrap(nullptr).Text(), "");
}

TEST(StringsRefString, CopiesCrossThreads)
{
    const RefString shared("shared across threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&shared] {
            std::vector<RefString> held;
            for (int i = 0; i < 20000; ++i) {
                held.emplace_back(shared);
                if (held.size() > 16) {
                    // Assigns between two holders of the same block. Each thread clears at 17
                    // holders, so 20000 copies give 1176 clears and leave 8 holders for the
                    // vector's destructor.
                    held.front() = held.back();
                    held.clear();
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_STREQ(shared.Text(), "shared across threads");

    // The last holder may be on another thread than the creator.
    RefString* handed = new RefString("handed over");
    RefString kept(*handed);
    std::thread([handed] { delete handed; }).join();
    EXPECT_STREQ(kept.Text(), "handed over");
    std::thread([kept]() mutable { kept.Release(); }).join();
}
