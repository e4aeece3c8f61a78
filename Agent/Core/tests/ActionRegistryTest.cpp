// The action registry: the thirteen administrator commands are registered once each, names
// compare case-sensitively, and a malformed command is an error answer, never an exception.
#include "Agent/Core/ActionRegistry.h"
#include "Agent/Core/AdminCommands.h"
#include "Agent/Core/JsonHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace {

using namespace Agent;

json::Object Parse(const char* text)
{
    json::Object object;
    EXPECT_TRUE(ParseJSON(text, object)) << text;
    return object;
}

// Tells whether the registry's factory for the name makes a T. The factory is really called, so
// the result is a fresh object that the unique_ptr frees. The dynamic_cast tells the command
// classes apart, and it gives null for a null action too, which keeps the registered flag from
// being read through a null pointer.
template <class T>
bool Makes(const std::string& name)
{
    const auto& registry = StaticStringMap::Instance();
    const auto entry = registry.find(name);
    if (entry == registry.end())
        return false;
    std::unique_ptr<Action> action(entry->second());
    return dynamic_cast<T*>(action.get()) != nullptr && action->registered;
}

TEST(ActionRegistryTest, HoldsTheThirteenCommandsEachWithItsOwnClass)
{
    using namespace Admin;
    EXPECT_EQ(StaticStringMap::Instance().size(), 13u);
    EXPECT_TRUE(Makes<CreateFolderCommand>("create_folder"));
    EXPECT_TRUE(Makes<CreateLinkCommand>("create_link"));
    EXPECT_TRUE(Makes<DeleteFileCommand>("delete_file"));
    EXPECT_TRUE(Makes<DeleteFolderCommand>("delete_folder"));
    EXPECT_TRUE(Makes<AddFirewallExceptionCommand>("disable_firewall"));
    EXPECT_TRUE(Makes<ExecuteBinaryCommand>("execute"));
    EXPECT_TRUE(Makes<FixFileAttributesCommand>("fix_file_attributes"));
    EXPECT_TRUE(Makes<FixFilePermissionsCommand>("fix_file_permissions"));
    EXPECT_TRUE(Makes<FixFolderPermissionsCommand>("fix_folder_permissions"));
    EXPECT_TRUE(Makes<MovePathCommand>("move_path"));
    EXPECT_TRUE(Makes<KeepAdminAliveCommand>("ping_task"));
    EXPECT_TRUE(Makes<PreallocateFileCommand>("preallocate_file"));
    EXPECT_TRUE(Makes<SetProcessTokenCommand>("set_process_token"));
    // Differs from the registered name only in case, so a lookup that ignored case would find the
    // class and fail here.
    EXPECT_FALSE(Makes<CreateFolderCommand>("Create_Folder"));
}

TEST(ActionRegistryTest, TheFirstRegistrationOfANameWins)
{
    // Register answers true although the name is taken. Had the null factory replaced the first
    // one, Makes would get a null action and the next check would fail.
    EXPECT_TRUE(Action::Register("create_folder", [] { return static_cast<Action*>(nullptr); }));
    EXPECT_TRUE(Makes<Admin::CreateFolderCommand>("create_folder"));
}

TEST(ActionRegistryTest, CreateReadsTheFirstMemberAndAnswersErrorsForMalformedCommands)
{
    // The second member, x, holds a number instead of an object, which shows that Create leaves
    // the members after the first alone.
    std::unique_ptr<Action> action(Action::Create(Parse(R"({"move_path": {"from": "a", "to": "b"}, "x": 1})")));
    ASSERT_NE(action, nullptr);
    auto* command = dynamic_cast<Admin::MovePathCommand*>(action.get());
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->Parameters().Size(), 2u);

    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"move_path": "not an object"})", "parameters of move_path are not an object"},
        {R"({"move_path": [1, 2]})", "parameters of move_path are not an object"},
        {R"({"Move_Path": {}})", "unknown action: Move_Path"},
        {R"({})", "no action named"},
    };
    for (const Case& c : cases) {
        // Declared anew for each case, so that a message left by the case before cannot satisfy
        // the comparison.
        std::string error;
        Action* made = nullptr;
        EXPECT_NO_THROW(made = Action::Create(Parse(c.json), &error)) << c.json;
        EXPECT_EQ(made, nullptr) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
        // The same text goes through ExecuteFromJson without an error string; it has to answer
        // false and not throw.
        EXPECT_NO_THROW(EXPECT_FALSE(Action::ExecuteFromJson(Parse(c.json)))) << c.json;
    }
    // Until the elevated agent does the work, no command reports itself complete.
    EXPECT_FALSE(Action::ExecuteFromJson(Parse(R"({"ping_task": {}})")));
}

} // namespace
