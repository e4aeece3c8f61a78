/*
 * Holds how the uninstaller is to treat a file or folder: parses the keyword, checks that it suits
 * the kind of object, and writes it out as attribute text. Parsing cannot tell files from folders,
 * so the owning operation has to call the matching Validate method once type and option message
 * are both set.
 */
#include "Operations/UninstallInfo.h"

#include "ScriptModel/InstallerText.h"
#include "ScriptModel/KeywordTable.h"

InstallerStatus UninstallInfo::SetUninstallType(const char* word)
{
    // The null entry ends the list, so new keywords go before it.
    static const KeywordEntry kTypes[] = {{"normal", Normal},       {"skip", Skip},
                                          {"defer", Defer},         {"recursive", Recursive},
                                          {"force_recursive", ForceRecursive}, {nullptr, 0}};
    static const KeywordTable types(kTypes);
    int32_t value = Normal;
    if (word && types.Find(word, value)) {
        type = static_cast<uint32_t>(value);
        return InstallerStatus();
    }
    // Drops any earlier type too: after "defer", a failed call with "abc" leaves Normal, not
    // Defer.
    type = Normal;
    return MakeInstallerError(FormatInstallerMessage(
        "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)", word ? word : ""));
}

InstallerStatus UninstallInfo::ValidateForFile() const
{
    // Tested before the message, so a file with both a recursive type and a message gets the error
    // about the type.
    if (type == Recursive || type == ForceRecursive)
        return MakeInstallerError(FormatInstallerMessage(
            "You can only use recursive uninstallation on folders. {ContactTechSupport} (UninstallInfo::ValidateForFile)"));
    if (!optionMessage.empty())
        return MakeInstallerError(FormatInstallerMessage(
            "You can only assign a message (such as \"%s\") to a recursively uninstalled folder. {ContactTechSupport} "
            "(UninstallInfo::ValidateForFile)",
            optionMessage));
    return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFolder() const
{
    // A message with "defer" is refused, one with "recursive" passes, and without a message every
    // type passes.
    if (!optionMessage.empty() && type != Recursive && type != ForceRecursive)
        return MakeInstallerError(FormatInstallerMessage(
            "You can only assign a message (such as \"%s\") to a recursively uninstalled folder. {ContactTechSupport} "
            "(UninstallInfo::ValidateForFolder)",
            optionMessage));
    return InstallerStatus();
}

std::string UninstallInfo::FormatAttributes() const
{
    switch (type) {
    case Defer:
        return "type=\"defer\"";
    case Recursive:
        if (optionMessage.empty())
            return "type=\"recursive\"";
        return "type=\"recursive\" option_message=\"" + InstallerXmlEscape(optionMessage) + "\"";
    case ForceRecursive:
        return "type=\"force_recursive\"";
    // Normal and Skip both end here and add no attributes, so the two look the same in the result.
    default:
        return {};
    }
}

// Built on the first call and shared by all callers; the reference stays valid until static
// objects are destroyed at exit.
const UninstallInfo& UninstallInfo::NormalRecord()
{
    static const UninstallInfo record{Normal, {}};
    return record;
}

const UninstallInfo& UninstallInfo::DeferRecord()
{
    static const UninstallInfo record{Defer, {}};
    return record;
}
