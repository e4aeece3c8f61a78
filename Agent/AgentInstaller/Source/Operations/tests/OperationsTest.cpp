/*
 * Checks the install script's operations and the attribute setters they rely on. Each test builds
 * its input from null-terminated name/value arrays or plain strings, calls a Create function or a
 * setter, and compares the returned status and the stored result. Operations are then driven
 * through Validate, the later passes and Execute. Symbols, localized texts and the installer's
 * message lines are process-wide, so the fixture empties them before each test and the tests add
 * the symbols they need.
 */
#include "Operations/Operations.h"
#include "Operations/UninstallInfo.h"
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

namespace {

class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Symbols set by one test, such as "Game" or "N", would otherwise be substituted in the
        // next.
        MainSymbols().Clear();
        // With no translations loaded, a message key shows up in angle brackets, as in
        // <ContactTechSupport>, which the expected texts below count on.
        InstallerLocalizationTable().Clear();
        ResetInstallerUIState();
    }
};

TEST_F(OperationsTest, UninstallInfo)
{
    UninstallInfo info;
    EXPECT_EQ(info.SetUninstallType("recursive").code, SUCCESS);
    EXPECT_EQ(info.type, UninstallInfo::Recursive);
    // Type names are matched with their case, so "Recursive" is refused although "recursive" was
    // accepted.
    const InstallerStatus bad = info.SetUninstallType("Recursive");
    EXPECT_EQ(bad.message, "Unrecognized uninstall type \"Recursive\". <ContactTechSupport> (UninstallInfo::SetUninstallType)");
    // A refused name does not keep the earlier Recursive value: the type falls back to Normal.
    EXPECT_EQ(info.type, UninstallInfo::Normal);

    // One record and what it should give: fileOk and folderOk are the outcomes of the two
    // validations, attributes is the text written back for the record.
    struct Case {
        uint32_t type;
        const char* message;
        bool fileOk;
        bool folderOk;
        const char* attributes;
    } cases[] = {
        {UninstallInfo::Normal, "", true, true, ""},
        {UninstallInfo::Defer, "", true, true, "type=\"defer\""},
        {UninstallInfo::Defer, "m", false, false, "type=\"defer\""},
        {UninstallInfo::Recursive, "", false, true, "type=\"recursive\""},
        {UninstallInfo::ForceRecursive, "m", false, true, "type=\"force_recursive\""},
        // The message is escaped: a quote in it cannot add an attribute.
        {UninstallInfo::Recursive, "a\" path=\"/\" x=\"<&>", false, true,
         "type=\"recursive\" option_message=\"a&quot; path=&quot;/&quot; x=&quot;&lt;&amp;&gt;\""},
    };
    for (const Case& c : cases) {
        UninstallInfo record{c.type, c.message};
        EXPECT_EQ(record.ValidateForFile().code == SUCCESS, c.fileOk) << c.type << c.message;
        EXPECT_EQ(record.ValidateForFolder().code == SUCCESS, c.folderOk) << c.type << c.message;
        // A message given with Defer or ForceRecursive does not show up in the text; with
        // Recursive it comes out as option_message.
        EXPECT_EQ(record.FormatAttributes(), c.attributes);
    }
    // A recursive file with a message reports the recursive error, not the message one.
    UninstallInfo both{UninstallInfo::Recursive, "m"};
    // The record breaks two rules for a file, so this pins down which of them is tested first.
    EXPECT_NE(both.ValidateForFile().message.find("recursive uninstallation on folders"), std::string::npos);
}

TEST_F(OperationsTest, FactoryForms)
{
    OperationPtr op;
    const char* none[] = {nullptr};
    const char* one[] = {"a", "1", nullptr};
    EXPECT_EQ(BeginInstall::Create(op, none).code, SUCCESS);
    ASSERT_TRUE(op);
    EXPECT_STREQ(op->ClassName(), "BeginInstall");
    // The pointer is emptied so that the refused creation below can be seen to leave it empty.
    op.reset();
    const InstallerStatus refused = BeginNonfatal::Create(op, one);
    EXPECT_EQ(refused.message, "Unrecognized attribute. <ContactTechSupport> (BeginNonfatal::Create)");
    EXPECT_EQ(refused.category, 111u);
    EXPECT_FALSE(op);
    EXPECT_EQ(CloseArchive::Create(op, one).code, SUCCESS); // end tags ignore attributes
    ASSERT_TRUE(op);

    // Two failing attributes: the later one's status; the operation exists anyway.
    const char* twoBad[] = {"x", "1", "message", "m", "y", "2", nullptr};
    const InstallerStatus status = Flunk::Create(op, twoBad);
    EXPECT_EQ(status.message, "Unrecognized attribute \"y\". (AttributeParser::Parse)");
    ASSERT_TRUE(op);
    // The valid pair between the two failing ones was still applied, so the parser does not stop
    // at the first error.
    EXPECT_EQ(op->Validate().message, "m");

    // Placeholders keep their pairs as given and fail the passes that would do work.
    EXPECT_EQ(RequestCD::Create(op, one).code, SUCCESS);
    EXPECT_EQ(op->DescribeFields(), "a=\"1\"");
    EXPECT_EQ(op->Validate().message, "Operation RequestCD is not built yet. (FileOperation)");
    EXPECT_EQ(op->Execute().code, ERROR);
    // A placeholder passes the conflict check, as it has no work to refuse there, while Validate
    // and Execute fail.
    EXPECT_EQ(op->ConflictCheck().code, SUCCESS);
    EXPECT_EQ(op->GetJobWaitFlags(), 2u);
}

TEST_F(OperationsTest, MessageOperationsAcrossThePasses)
{
    MainSymbols().SetSymbol("Game", "Tarn");
    // One message element with its factory and the status code and category its Validate should
    // report.
    struct Case {
        const char* element;
        InstallerStatus (*create)(OperationPtr&, const char**);
        uint32_t code;
        uint32_t category;
    } cases[] = {
        {"flunk", Flunk::Create, ERROR, 111},
        {"warn", Warn::Create, WARNING, 100},
        {"log", Installer::Log::Create, MESSAGE, 100},
    };
    for (const Case& c : cases) {
        OperationPtr op;
        // The text mixes a known symbol, an unknown one and printf directives. Only {Game} may
        // change; if the text were used as a format, %s and %n would read or write through
        // arguments that do not exist.
        const char* attributes[] = {"message", "{Game} %s {Missing} %n", nullptr};
        EXPECT_EQ(c.create(op, attributes).code, SUCCESS);
        const InstallerStatus validated = op->Validate();
        EXPECT_EQ(validated.code, c.code) << c.element;
        EXPECT_EQ(validated.category, c.category);
        EXPECT_EQ(validated.message, "Tarn %s {Missing} %n"); // substituted, never formatted
        // The message is reported by Validate alone; the later passes succeed even for flunk,
        // whose Validate gives ERROR.
        for (auto pass : {&FileOperation::CalculateDiskSpaceAndInstallDuration, &FileOperation::ConflictCheck,
                          &FileOperation::Preflight, &FileOperation::Execute, &FileOperation::Postflight})
            EXPECT_EQ(((*op).*pass)().code, SUCCESS);
        // A message takes no share of the progress estimate.
        EXPECT_EQ(op->weight, 0.0f);

        OperationPtr empty;
        const char* none[] = {nullptr};
        c.create(empty, none);
        EXPECT_EQ(empty->Validate().code, SUCCESS); // no message: nothing to report
    }

    OperationPtr progress;
    const char* attributes[] = {"message", "Copying {Game}", nullptr};
    EXPECT_EQ(ProgressMessage::Create(progress, attributes).code, SUCCESS);
    EXPECT_EQ(progress->Validate().code, SUCCESS);
    // Validate has succeeded by now but must not have touched the message line; Execute is what
    // sets it.
    EXPECT_EQ(GetInstallerMessage(3), "");
    EXPECT_EQ(progress->Execute().code, SUCCESS);
    EXPECT_EQ(GetInstallerMessage(3), "Copying Tarn");
    const char* none[] = {nullptr};
    // Create replaces the operation held in the pointer, and one without a message clears the line
    // on Execute.
    ProgressMessage::Create(progress, none);
    progress->Execute();
    EXPECT_EQ(GetInstallerMessage(3), "");
}

TEST_F(OperationsTest, SetterForms)
{
    MainSymbols().SetSymbol("N", "42");
    std::string text;
    EXPECT_EQ(SetTextAttribute(text, "{N}-{M}").code, SUCCESS);
    EXPECT_EQ(text, "42-{M}");
    bool flag = false;
    // Symbols are replaced before the flag is read: "{N}" becomes "42", a nonzero number and so
    // true, while "word" gives false.
    SetFlagAttribute(flag, "{N}");
    EXPECT_TRUE(flag);
    SetFlagAttribute(flag, "word");
    EXPECT_FALSE(flag);
    int32_t number = 0;
    // A number too large for 32 bits is clamped to the largest int32_t instead of wrapping around.
    SetNumberAttribute(number, "99999999999");
    EXPECT_EQ(number, 2147483647);
    // The entry with the null name ends the table.
    static const KeywordEntry kWords[] = {{"file", 1}, {"folder", 2}, {nullptr, 0}};
    static const KeywordTable words(kWords);
    // Starts at a value no keyword has, so the 2 below can come only from the "folder" entry.
    uint32_t kind = 7;
    EXPECT_EQ(SetKeywordAttribute(kind, words, "folder", "Bad type \"%s\".").code, SUCCESS);
    EXPECT_EQ(kind, 2u);
    // The error quotes the text as written, "{N}" and not "42", and the failed lookup leaves the
    // earlier 2 in place.
    EXPECT_EQ(SetKeywordAttribute(kind, words, "{N}", "Bad type \"%s\".").message, "Bad type \"{N}\".");
    EXPECT_EQ(kind, 2u);
    ConflictResolution conflict;
    MainSymbols().SetSymbol("Policy", "replace");
    // Unlike the keyword error above, the symbol is resolved here: "{Policy}" is read as
    // "replace".
    EXPECT_EQ(SetConflictAttribute(conflict, "{Policy}").code, SUCCESS);
    EXPECT_EQ(conflict.kind, ConflictResolution::Replace);
    UninstallInfo uninstall;
    EXPECT_EQ(SetUninstallAttribute(uninstall, "skip").code, SUCCESS);
    EXPECT_EQ(uninstall.type, UninstallInfo::Skip);
}

} // namespace
