/*
 * Builds the error for an unknown attribute name and carries a conflict policy from script text to
 * a decision. Parse splits the text into a kind and an optional message; ReplaceFile later turns
 * that pair, the path and the read-only state into a status for the file that is already there.
 */
#include "ScriptModel/AttributeParser.h"

#include "ProductRules/ProductTables.h"

InstallerStatus UnrecognizedAttribute(const char* name)
{
    return MakeInstallerError(FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name ? name : ""));
}

InstallerStatus ConflictResolution::Parse(ConflictResolution& resolution, const char* value)
{
    static const KeywordEntry kPolicies[] = {
        {"warn", Warn}, {"already_installed", AlreadyInstalled}, {"replace", Replace}, {"overlay_folders", OverlayFolders},
        {nullptr, 0}};
    static const KeywordTable policies(kPolicies);
    // For example "replace/Old copy" gives the policy "replace" and the message "Old copy";
    // without a slash the message is empty.
    const std::string policy = GetField(value, '/', 0);
    resolution.message = GetField(value, '/', 1);
    int32_t kind = Warn;
    const bool known = policies.Find(policy.c_str(), kind);
    resolution.kind = known ? static_cast<uint32_t>(kind) : Warn;
    if (known)
        return InstallerStatus();
    return MakeInstallerError(FormatInstallerMessage(
        "Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)", value ? value : ""));
}

InstallerStatus ConflictResolution::ReplaceFile(const ConflictResolution& resolution, const std::string& path,
                                                bool readOnly)
{
    // The order of the checks matters: these two policies fail whether or not the file is
    // read-only, while a read-only file fails even under Replace because that policy is tested
    // last.
    if (resolution.kind == AlreadyInstalled) {
        // A message from the script wins. Otherwise the product name becomes part of the
        // localization key, so "Installer" asks for {InstallerAlreadyInstalled}.
        const std::string text = !resolution.message.empty()
                                     ? resolution.message
                                     : FormatInstallerMessage("{%sAlreadyInstalled}",
                                                              ProductDataTable().Substitute("{DisplayProductName}"));
        return InstallerStatus(ERROR, text, InstallerCategory{108, {}});
    }
    if (resolution.kind == OverlayFolders)
        return MakeInstallerError(FormatInstallerMessage(
            "Folder-overlay isn't a valid file conflict resolution strategy. {ContactTechSupport} "
            "(ConflictResolution::ReplaceFile)"));
    if (readOnly)
        return InstallerStatus(ERROR, FormatInstallerMessage("{File%sIsReadOnly}", ToPosixPath(path)),
                               InstallerCategory{108, {}});
    if (resolution.kind == Replace)
        return InstallerStatus();
    const std::string text = !resolution.message.empty()
                                 ? resolution.message
                                 : FormatInstallerMessage("{File%sWillBeOverwritten}", ToPosixPath(path));
    // Warn ends up here: the overwrite is reported but isn't an error.
    return InstallerStatus(WARNING, text, DefaultInstallerCategory());
}

const ConflictResolution& ConflictResolution::ReplaceOwned()
{
    static const ConflictResolution resolution{Replace, {}};
    return resolution;
}
