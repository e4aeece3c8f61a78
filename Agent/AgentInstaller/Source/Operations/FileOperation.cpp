/*
 * Turns the attribute text of script elements into operation fields, and builds the operations
 * that take no attributes or only a message. Most setters first run the value through the shared
 * main symbol table, so a field holds the result for the symbols as they stood at parse time. The
 * message operations store their text as a status during creation, and the inherited Validate
 * returns it later: a "flunk" element therefore parses successfully and fails only in the
 * validating pass. ProgressMessage keeps plain text instead and shows it in Execute.
 */
#include "Operations/Operations.h"

#include "ProductRules/InstallerProgress.h"
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/SymbolTable.h"

// Passes on the weight as it stands, which is 0 until something sets it.
void FileOperation::AdvanceProgress()
{
    InstallerProgress::Advance(weight);
}

InstallerStatus OperationNotBuilt(const char* name)
{
    return MakeInstallerError(FormatString("Operation %s is not built yet. (FileOperation)", name));
}

InstallerStatus SetTextAttribute(std::string& field, const char* value)
{
    field = MainSymbols().Substitute(value ? value : "");
    return InstallerStatus();
}

InstallerStatus SetFlagAttribute(bool& field, const char* value)
{
    // Any nonzero number counts as true, so "2" and "-1" set the flag, while "0", a null value or
    // a word such as "yes" clears it without an error.
    field = InstallerAtoi(MainSymbols().Substitute(value ? value : "").c_str()) != 0;
    return InstallerStatus();
}

InstallerStatus SetNumberAttribute(int32_t& field, const char* value)
{
    field = InstallerAtoi(MainSymbols().Substitute(value ? value : "").c_str());
    return InstallerStatus();
}

InstallerStatus SetKeywordAttribute(uint32_t& field, const KeywordTable& table, const char* value, const char* message)
{
    int32_t found = 0;
    // The word is matched without symbol substitution. A null value takes the error path, with an
    // empty word in the message.
    if (value && table.Find(value, found)) {
        field = static_cast<uint32_t>(found);
        return InstallerStatus();
    }
    return MakeInstallerError(FormatInstallerMessage(message, value ? value : ""));
}

InstallerStatus SetConflictAttribute(ConflictResolution& field, const char* value)
{
    // The substituted string is a temporary that lives until the end of this full expression, so
    // the pointer stays valid during Parse.
    return ConflictResolution::Parse(field, MainSymbols().Substitute(value ? value : "").c_str());
}

InstallerStatus SetUninstallAttribute(UninstallInfo& field, const char* value)
{
    return field.SetUninstallType(MainSymbols().Substitute(value ? value : "").c_str());
}

InstallerStatus CreateWithoutAttributes(OperationPtr& out, const char** attributes, OperationPtr made, const char* where)
{
    // A null array and one that starts with null both count as no attributes. On the error path
    // out keeps its old value, and the operation already made is destroyed with the by-value
    // parameter.
    if (attributes && attributes[0])
        return MakeInstallerError(
            FormatInstallerMessage(std::string("Unrecognized attribute. {ContactTechSupport} (") + where + ")"));
    out = std::move(made);
    return InstallerStatus();
}

InstallerStatus BeginInstall::Create(OperationPtr& out, const char** attributes)
{
    return CreateWithoutAttributes(out, attributes, std::make_unique<BeginInstall>(), "BeginInstall::Create");
}

InstallerStatus BeginNonfatal::Create(OperationPtr& out, const char** attributes)
{
    return CreateWithoutAttributes(out, attributes, std::make_unique<BeginNonfatal>(), "BeginNonfatal::Create");
}

// ---- Message operations

std::string Message::DescribeFields() const
{
    // A status that was never set gives no text, but a Warn with an empty message still prints
    // message="", because its code is not SUCCESS.
    return status.message.empty() && status.code == SUCCESS ? std::string() : "message=\"" + status.message + "\"";
}

namespace {

// Dispatches virtually, so one setter serves Flunk, Warn and Log, and each gives the text its own
// severity.
InstallerStatus CallSetMessage(Message& op, const char* value)
{
    return op.SetMessage(value);
}

template <class Op>
InstallerStatus CreateMessage(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<Message> table{{"message", CallSetMessage}};
    auto op = std::make_unique<Op>();
    // Taken before the move, which empties op. The reference stays valid because only ownership
    // passes to out, and out holds the operation even when parsing then fails.
    Message& message = *op;
    out = std::move(op);
    return ParseAllAttributes(table, message, attributes);
}

// The text is substituted once and never formatted: "%s" in it stays as written.
std::string MessageText(const char* text)
{
    return MainSymbols().Substitute(text ? text : "");
}

InstallerStatus SetProgressText(ProgressMessage& op, const char* value)
{
    return SetTextAttribute(op.message, value);
}

} // namespace

InstallerStatus Flunk::Create(OperationPtr& out, const char** attributes)
{
    return CreateMessage<Flunk>(out, attributes);
}

InstallerStatus Flunk::SetMessage(const char* text)
{
    // The error is stored, not returned; returning it here would report it while the attributes
    // are being parsed instead of in Validate.
    status = MakeInstallerError(MessageText(text));
    return InstallerStatus();
}

InstallerStatus Warn::Create(OperationPtr& out, const char** attributes)
{
    return CreateMessage<Warn>(out, attributes);
}

InstallerStatus Warn::SetMessage(const char* text)
{
    status = InstallerStatus(WARNING, MessageText(text), DefaultInstallerCategory());
    return InstallerStatus();
}

InstallerStatus Installer::Log::Create(OperationPtr& out, const char** attributes)
{
    return CreateMessage<Installer::Log>(out, attributes);
}

InstallerStatus Installer::Log::SetMessage(const char* text)
{
    status = InstallerStatus(MESSAGE, MessageText(text), DefaultInstallerCategory());
    return InstallerStatus();
}

InstallerStatus ProgressMessage::Create(OperationPtr& out, const char** attributes)
{
    // ProgressMessage does not derive from Message, so it needs a table of its own that writes
    // straight to the field.
    static const AttributeTable<ProgressMessage> table{{"message", SetProgressText}};
    auto op = std::make_unique<ProgressMessage>();
    ProgressMessage& progress = *op;
    out = std::move(op);
    return ParseAllAttributes(table, progress, attributes);
}

InstallerStatus ProgressMessage::Execute()
{
    SetInstallerProgressMessage(message);
    return InstallerStatus();
}

std::string ProgressMessage::DescribeFields() const
{
    return "message=\"" + message + "\"";
}
