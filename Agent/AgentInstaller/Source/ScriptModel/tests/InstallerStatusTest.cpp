/*
 * Pins down how statuses combine: plain assignment, Keep, lists and the queue each treat severity
 * and category differently. Assignment replaces code and message but holds on to a category
 * already set, Keep chooses by severity, and copy construction takes all fields. The queue test
 * shows what the assignment rule means for a status object used for several pops.
 */
#include "ScriptModel/InstallerStatus.h"

#include <gtest/gtest.h>

namespace {

InstallerStatus Status(uint32_t code, const char* message, uint32_t category, const char* detail = "")
{
    return InstallerStatus(code, message, InstallerCategory{category, detail});
}

TEST(InstallerStatus, DefaultsAndFailureTest)
{
    const InstallerStatus status;
    EXPECT_EQ(status.code, SUCCESS);
    EXPECT_TRUE(status.message.empty());
    EXPECT_EQ(status.category, 100u);
    EXPECT_TRUE(status.detail.empty());
    // Failure starts above WARNING, so codes 0 to 2 pass and 3 and 4 fail.
    for (uint32_t code = 0; code <= 4; ++code)
        EXPECT_EQ(InstallerStatus(code).IsFailure(), code > 2) << code;
}

TEST(InstallerStatus, AssignmentKeepsTheFirstCategory)
{
    InstallerStatus running;
    // The default category 100 counts as not yet set, so the first assignment brings in 108 and
    // its detail.
    running = Status(ERROR, "first", 108, "d1");
    EXPECT_EQ(running.code, ERROR);
    EXPECT_EQ(running.category, 108u);
    EXPECT_EQ(running.detail, "d1");

    running = Status(ERROR, "second", 105, "d2");
    EXPECT_EQ(running.message, "second");
    // Only the message moved on; the detail stays with the category it came with.
    EXPECT_EQ(running.category, 108u);
    EXPECT_EQ(running.detail, "d1");

    InstallerStatus message = MakeInstallerError("m");
    // Assignment does not compare severity: the code drops from ERROR to WARNING, while category
    // 111 remains.
    message = Status(WARNING, "w", 100);
    EXPECT_EQ(message.category, 111u);
    EXPECT_EQ(message.code, WARNING);

    // Copy construction takes everything.
    const InstallerStatus copy(running);
    EXPECT_EQ(copy.category, 108u);
    InstallerStatus copied(Status(ERROR, "x", 105, "d"));
    EXPECT_EQ(copied.category, 105u);
}

TEST(InstallerStatus, KeepingTheMostSevere)
{
    struct Case {
        uint32_t first;
        const char* firstMessage;
        uint32_t second;
        const char* secondMessage;
        const char* kept;
    } cases[] = {
        {WARNING, "w1", WARNING, "w2", "w2"},
        {WARNING, "w", MESSAGE, "m", "w"},
        {ERROR, "e", WARNING, "w", "e"},
        {WARNING, "w", CANCEL, "c", "c"},
    };
    for (const Case& c : cases) {
        InstallerStatus running;
        running.Keep(InstallerStatus(c.first, c.firstMessage, DefaultInstallerCategory()));
        running.Keep(InstallerStatus(c.second, c.secondMessage, DefaultInstallerCategory()));
        EXPECT_EQ(running.message, c.kept);
    }
}

TEST(InstallerStatus, NamesMakersAndLists)
{
    EXPECT_STREQ(InstallerStatusCodeName(0), "SUCCESS");
    EXPECT_STREQ(InstallerStatusCodeName(2), "WARNING");
    // Names shorter than seven characters are padded on the left, so all line up with "SUCCESS"
    // and "WARNING".
    EXPECT_STREQ(InstallerStatusCodeName(3), "  ERROR");
    EXPECT_STREQ(InstallerStatusCodeName(4), " CANCEL");
    EXPECT_EQ(InstallerStatus::CodeName(MakeInstallerWarning("careful")), "WARNING: careful");

    EXPECT_EQ(MakeInstallerError("e").category, 111u);
    EXPECT_EQ(MakeInstallerErrorFromText("e").category, 111u);
    EXPECT_EQ(MakeInstallerErrorWithDetail("e", {105, "12"}).detail, "12");
    EXPECT_EQ(MakeInstallerWarning("w").category, 100u);
    EXPECT_EQ(MakeInstallerCancel("c").code, CANCEL);

    InstallerStatusList list;
    AppendInstallerStatus(list, MakeInstallerWarning("w"));
    // The leading "::" is needed because the test class inherits a HasFailure from gtest that
    // would hide the free function.
    EXPECT_FALSE(::HasFailure(list));
    AppendInstallerStatus(list, MakeInstallerCancel("c"));
    EXPECT_TRUE(::HasFailure(list));
    EXPECT_EQ(WorstInstallerStatus(list).message, "c");
}

// The queue's TryPop assigns into its out value, so a status reused for every pop keeps the
// category of the first one; TakeInstallerStatus gives each popped status its own.
TEST(InstallerStatus, TakeFromTheQueueGivesFreshStatuses)
{
    InstallerStatusQueue queue;
    queue.Push(Status(ERROR, "read", 108, "a"));
    queue.Push(Status(ERROR, "space", 105, "b"));
    // Three entries: two go into the reused status below, and the third is left for
    // TakeInstallerStatus.
    queue.Push(Status(ERROR, "space", 105, "b"));

    InstallerStatus reused;
    ASSERT_TRUE(queue.TryPop(reused));
    ASSERT_TRUE(queue.TryPop(reused));
    // The second pop brought category 105, but the 108 from the first pop stayed.
    EXPECT_EQ(reused.category, 108u); // the sticky result the engine must not rely on

    const std::optional<InstallerStatus> taken = TakeInstallerStatus(queue);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->category, 105u);
    EXPECT_EQ(taken->detail, "b");
    // An empty queue gives no value rather than a default SUCCESS.
    EXPECT_FALSE(TakeInstallerStatus(queue).has_value());
}

} // namespace
