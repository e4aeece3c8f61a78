/*
 * Implements the script operations that create and delete files and folders, pad the disk space
 * estimate, require an item to exist and name a program to launch at shutdown. Setters turn
 * attribute text into fields while Build fills a new operation, and Validate then checks or
 * completes those fields. ConflictCheck joins the path to the current source or target folder in
 * InstallerState and, for creation and deletion, hands it to ConflictManager under the current
 * pass. The path and pass operations must therefore have run before it. The launch request waits
 * until Postflight, when committed files can be hashed.
 */
#include "Engine/InstallerState.h"
#include "Operations/Operations.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/KeywordTable.h"
#include "Pipeline/InstallerFiles.h"
#include "ScriptModel/InstallerParameters.h"
#include "Transaction/TransactionFileSystem.h"
#include "System/Hash.h"
#include "Transaction/ConflictManager.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The setters share one shape, taking the operation and the raw attribute text and returning a
// status, so the attribute tables can call them alike.
InstallerStatus SetFolderConflict(CreateFolder& op, const char* value) { return SetConflictAttribute(op.conflict, value); }
InstallerStatus SetFolderPath(CreateFolder& op, const char* value) { return SetTextAttribute(op.path, value); }
InstallerStatus SetFolderUninstall(CreateFolder& op, const char* value) { return SetUninstallAttribute(op.uninstall, value); }
// The message is kept inside the uninstall settings, so it reaches ConflictManager along with them
// in ConflictCheck.
InstallerStatus SetFolderOptionMessage(CreateFolder& op, const char* value)
{
    return SetTextAttribute(op.uninstall.optionMessage, value);
}
InstallerStatus SetFolderGrant(CreateFolder& op, const char* value) { return SetFlagAttribute(op.grantEveryone, value); }
InstallerStatus SetFolderOptional(CreateFolder& op, const char* value) { return SetFlagAttribute(op.optional, value); }

InstallerStatus SetDeletePath(DeleteFile& op, const char* value) { return SetTextAttribute(op.path, value); }
// Stores the text as a ready-made WARNING status, which ConflictCheck later uses as its starting
// result. It is stored even if parsing fails, but the parse error is still returned.
InstallerStatus SetDeleteWarning(DeleteFile& op, const char* value)
{
    std::string text;
    const InstallerStatus status = SetTextAttribute(text, value);
    op.warning = InstallerStatus(WARNING, text, DefaultInstallerCategory());
    return status;
}
InstallerStatus SetDeleteOptional(DeleteFile& op, const char* value) { return SetFlagAttribute(op.optional, value); }
InstallerStatus SetDeleteSource(DeleteFile& op, const char* value) { return SetFlagAttribute(op.useSourcePath, value); }
// An unknown or null keyword is an error and leaves the type unchanged.
InstallerStatus SetDeleteType(DeleteFile& op, const char* value)
{
    static const KeywordEntry kEntries[] = {{"file", DeleteFile::File},
                                            {"folder", DeleteFile::Folder},
                                            {"recursive_folder", DeleteFile::RecursiveFolder},
                                            {nullptr, 0}};
    static const KeywordTable table(kEntries);
    int32_t found = 0;
    if (value && table.Find(value, found)) {
        op.type = static_cast<uint32_t>(found);
        return InstallerStatus();
    }
    return MakeInstallerError(FormatString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value ? value : ""));
}

// The number is parsed as signed and stored as unsigned. A negative value therefore becomes huge,
// -1 turning into 4294967295, and Validate rejects it through its upper limit.
InstallerStatus SetPadMegabytes(PadInstallSize& op, const char* value)
{
    int32_t number = 0;
    const InstallerStatus status = SetNumberAttribute(number, value);
    op.megabytes = static_cast<uint32_t>(number);
    return status;
}

InstallerStatus SetLaunchPath(LaunchOnShutdown& op, const char* value) { return SetTextAttribute(op.path, value); }

// The MD5 of a regular file as hex; empty when it cannot be read (links are not followed).
std::string FileMd5(const std::string& path)
{
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of any program started later.
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return std::string();
    Vantrell::Hash::MD5Context context;
    Vantrell::Hash::MD5Init(&context);
    char buffer[65536];
    ssize_t got = 0;
    // Hashes in blocks of up to 64 KiB, so file size does not affect memory use. The loop ends
    // with 0 at end of file or a negative value on a read error.
    while ((got = read(file, buffer, sizeof buffer)) > 0)
        Vantrell::Hash::MD5Update(&context, buffer, static_cast<size_t>(got));
    close(file);
    // A read error may come after some blocks were hashed; returning empty keeps the digest of a
    // partial file from passing as the real one.
    if (got < 0)
        return std::string();
    uint8_t digest[Vantrell::Hash::kMD5DigestSize];
    Vantrell::Hash::MD5Final(&context, digest);
    // Each byte becomes two lowercase digits with a leading zero where needed, so 0x0a gives "0a"
    // and the 16-byte digest gives 32 characters.
    std::string hex;
    for (uint8_t byte : digest)
        hex += FormatString("%02x", byte);
    return hex;
}

InstallerStatus SetMustPath(MustExist& op, const char* value) { return SetTextAttribute(op.path, value); }
InstallerStatus SetMustType(MustExist& op, const char* value)
{
    // Zero is left free to mean that no type was given, which Validate reports as an error.
    static const KeywordEntry kEntries[] = {{"file", 1}, {"folder", 2}, {nullptr, 0}};
    static const KeywordTable table(kEntries);
    int32_t found = 0;
    if (value && table.Find(value, found)) {
        op.itemType = static_cast<uint32_t>(found);
        return InstallerStatus();
    }
    return MakeInstallerError(FormatInstallerMessage(
        "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", value ? value : ""));
}
// Shares the failure field with SetMustError, so when a script gives both attributes the one
// parsed last decides how serious a missing item is.
InstallerStatus SetMustWarning(MustExist& op, const char* value)
{
    std::string text;
    const InstallerStatus status = SetTextAttribute(text, value);
    op.failure = InstallerStatus(WARNING, text, DefaultInstallerCategory());
    return status;
}
InstallerStatus SetMustError(MustExist& op, const char* value)
{
    std::string text;
    const InstallerStatus status = SetTextAttribute(text, value);
    op.failure = MakeInstallerError(text);
    return status;
}

// Creates the operation, hands it to out and then parses into it through a reference, which stays
// valid because the object itself does not move. If an attribute is bad, the caller gets the error
// and out holds a partly filled operation.
template <class Op>
InstallerStatus Build(OperationPtr& out, const char** attributes, const AttributeTable<Op>& table)
{
    auto op = std::make_unique<Op>();
    Op& built = *op;
    out = std::move(op);
    return ParseAllAttributes(table, built, attributes);
}

} // namespace

InstallerStatus CreateFolder::Create(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<CreateFolder> table{{"conflict", SetFolderConflict},
                                                    {"path", SetFolderPath},
                                                    {"uninstall", SetFolderUninstall},
                                                    {"option_message", SetFolderOptionMessage},
                                                    {"grant_everyone", SetFolderGrant},
                                                    {"optional", SetFolderOptional}};
    return Build(out, attributes, table);
}

// Registers the folder under the current pass, using the target path in force at this moment. The
// uninstall settings are passed by address.
InstallerStatus CreateFolder::ConflictCheck()
{
    const InstallerState& state = InstallerState::Instance();
    const InstallerStatus result = ConflictManager::AddFolder(state.passNumber, state.targetPath + path, &uninstall, conflict,
                                                              false, grantEveryone);
    // For an optional folder, a warning or anything worse is turned into plain success, so the
    // script carries on without it.
    if (optional && result.code >= WARNING)
        return InstallerStatus(SUCCESS, std::string(), DefaultInstallerCategory());
    return result;
}

InstallerStatus DeleteFile::Create(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<DeleteFile> table{{"path", SetDeletePath},
                                                  {"warning", SetDeleteWarning},
                                                  {"optional", SetDeleteOptional},
                                                  {"__use_source_path__", SetDeleteSource},
                                                  {"type", SetDeleteType}};
    return Build(out, attributes, table);
}

// An empty path is refused for a file but allowed for both folder types, where it means the
// current source or target folder itself.
InstallerStatus DeleteFile::Validate()
{
    if (path.empty() && type == File)
        return MakeInstallerError("Path not specified. {ContactTechSupport} (DeleteFile::Validate)");
    return InstallerStatus();
}

// Deleting needs no additional space, but a fixed weight still gives the step a share of the
// estimated duration.
InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration()
{
    diskSpace = 0;
    weight = 1024.0f;
    return InstallerStatus();
}

// Starts from the configured warning and merges each ConflictManager status into it with Keep. A
// plain folder must be empty after the current pass, while a recursive one goes straight to
// deletion. Optional operations return clean success when there is nothing suitable to delete.
InstallerStatus DeleteFile::ConflictCheck()
{
    const InstallerState& state = InstallerState::Instance();
    const uint32_t pass = state.passNumber;
    InstallerStatus result = warning;
    const std::string full = (useSourcePath ? state.sourcePath : state.targetPath) + path;
    if (type == File) {
        // The object is looked up as it will stand after this pass, so a file that earlier
        // operations added or removed is judged by their outcome rather than by what is on disk
        // now.
        if (optional && ConflictManager::GetObjectTypeAfterPass(pass, full) != 1)
            return InstallerStatus();
        result.Keep(ConflictManager::DeleteFile(pass, full));
        return result;
    }
    if (type == Folder) {
        // Starts as true so that a query which fails without setting it can be told apart from a
        // folder that really has contents.
        bool empty = true;
        result.Keep(ConflictManager::IsFolderEmptyAfterPass(pass, full, empty));
        // The comparison must stay strictly above WARNING: result may already carry the script's
        // own warning, and that alone must not stop the deletion.
        if (result.code > WARNING || !empty) {
            if (optional)
                return InstallerStatus();
            // Still true here means the query itself failed, so its status is returned instead of
            // the "not empty" error below.
            if (empty)
                return result;
            return InstallerStatus(ERROR,
                                   FormatInstallerMessage("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                          "(DeleteFile::ConflictCheck/not empty)",
                                                          ToPosixPath(full)),
                                   InstallerCategory{103, std::string()});
        }
    }
    // Reached by recursive folders and by plain ones found empty. An optional deletion ends
    // quietly if no folder will exist there after this pass.
    if (optional && ConflictManager::GetObjectTypeAfterPass(pass, full) != 2)
        return InstallerStatus();
    result.Keep(ConflictManager::DeleteFolder(pass, full));
    return result;
}

InstallerStatus PadInstallSize::Create(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<PadInstallSize> table{{"megabytes", SetPadMegabytes}};
    return Build(out, attributes, table);
}

// The limit is inclusive: 4000 passes and 4001 is refused. It also catches negative input, which
// the setter has turned into a very large number.
InstallerStatus PadInstallSize::Validate()
{
    if (megabytes > 4000)
        return MakeInstallerError("Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)");
    return InstallerStatus();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration()
{
    // Widened to 64 bits before multiplying. The maximum of 4000 gives 4194304000 bytes, just
    // below the 32-bit limit; with a cap of 4096 the product would wrap to 0 without the cast.
    diskSpace = static_cast<uint64_t>(megabytes) * 1048576u;
    // Padding adds to the space estimate but does no work, so it takes no share of the duration.
    weight = 0;
    return InstallerStatus();
}

// Flags appear only when they differ from granting access and being required, so a required folder
// open to everyone prints just its path.
std::string CreateFolder::DescribeFields() const
{
    std::string text = FormatString("path=\"%s\"", path.c_str());
    if (!grantEveryone)
        text += " grant_everyone=\"0\"";
    if (optional)
        text += " optional=\"1\"";
    return text;
}

std::string DeleteFile::DescribeFields() const
{
    // Indexed by the type value, so the names must stay in the order of the enumerators, with
    // RecursiveFolder last; a larger value prints "?".
    static const char* const kTypes[] = {"file", "folder", "recursive_folder"};
    std::string text = FormatString("type=\"%s\" path=\"%s\"", type <= RecursiveFolder ? kTypes[type] : "?", path.c_str());
    if (optional)
        text += " optional=\"1\"";
    if (useSourcePath)
        text += " __use_source_path__=\"1\"";
    return text;
}

InstallerStatus LaunchOnShutdown::Create(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<LaunchOnShutdown> table{{"path", SetLaunchPath}};
    return Build(out, attributes, table);
}

InstallerStatus LaunchOnShutdown::Validate()
{
    if (path.empty())
        return MakeInstallerError("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)");
    // Decided once here and remembered for Postflight: any non-empty value of this parameter
    // suppresses the launch.
    skip = !GetInstallerParameter(18).empty();
    return InstallerStatus();
}

// Nothing is started here. The method records the program's path and MD5 in the installer state,
// and on the warning path it leaves both untouched.
InstallerStatus LaunchOnShutdown::Postflight()
{
    if (skip)
        return InstallerStatus();
    InstallerState& state = InstallerState::Instance();
    const std::string full = state.targetPath + path;
    // The file is hashed only if it was committed beneath the install path. An empty result thus
    // covers both a file that was not and one that cannot be read or is a link, and both end in
    // the same warning.
    const std::string md5 = ConflictManager::IsCommittedFileBeneathInstallPath(full) ? FileMd5(ToPosixPath(full)) : std::string();
    if (md5.empty())
        return InstallerStatus(WARNING,
                               FormatInstallerMessage("Program %s was not installed by this run and will not be started. "
                                                      "(LaunchOnShutdown::Postflight)",
                                                      ToPosixPath(full)),
                               DefaultInstallerCategory());
    state.SetPatchFilePath(full.c_str());
    state.patchFileMd5 = md5;
    return InstallerStatus();
}

InstallerStatus MustExist::Create(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<MustExist> table{
        {"path", SetMustPath}, {"type", SetMustType}, {"warning", SetMustWarning}, {"error", SetMustError}};
    return Build(out, attributes, table);
}

// Besides checking the fields, this completes the failure status that ConflictCheck returns as it
// stands, so it has to run first.
InstallerStatus MustExist::Validate()
{
    if (path.empty())
        return MakeInstallerError("Path not specified. {ContactTechSupport} (MustExist::Validate)");
    if (itemType == 0)
        return MakeInstallerError("Type not specified. {ContactTechSupport} (MustExist::Validate)");
    // A code below WARNING means the script supplied neither a warning nor an error text, so a
    // missing item becomes a standard error worded for a file or a folder.
    if (failure.code < WARNING)
        failure = InstallerStatus(ERROR,
                                  FormatInstallerMessage(itemType == 1 ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}",
                                                         ToPosixPath(path)),
                                  InstallerCategory{108, std::string()});
    return InstallerStatus();
}

InstallerStatus MustExist::ConflictCheck()
{
    // ".." never reaches outside the folder the path is given in.
    const std::string posix = ToPosixPath(path);
    // Matches ".." only as a whole path component: "..", "../a", "a/.." and "a/../b" are refused,
    // while a name such as "a..b" passes.
    if (posix == ".." || posix.starts_with("../") || posix.ends_with("/..") || posix.find("/../") != std::string::npos)
        return MakeInstallerError(FormatInstallerMessage(
            "Path \"%s\" lies outside the install folders. {ContactTechSupport} (MustExist::ConflictCheck)", posix));
    InstallerState& state = InstallerState::Instance();
    {
        // Held from the check for open archives until the lookup has finished, so the archive list
        // cannot change in between under code that takes the same lock.
        std::lock_guard<std::recursive_mutex> lock(state.Lock());
        // With an archive open on channel 0, the item is sought there by its own path, without the
        // target folder in front. Otherwise the file system check below decides.
        if (!state.GetArchivesForChannel(0).empty()) {
            if (itemType == 2)
                return MakeInstallerError("Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)");
            TSRFile holder;
            // Opening the entry serves as the existence test, and any result of WARNING or worse
            // counts as missing. The holder is closed in either case and the status of closing is
            // ignored.
            const InstallerStatus open = TSRFile::Open(holder, path, 0);
            (void)TSRFile::Close(holder);
            return open.code >= WARNING ? failure : InstallerStatus();
        }
    }
    // Asks the current transaction's file system for the type, which must match exactly: a folder
    // found where a file is required counts as missing.
    const Transaction::ObjectType type = Transaction::CurrentFileSystem().Type(ToPosixPath(state.targetPath + path));
    const bool present = itemType == 1 ? type == Transaction::ObjectType::File : type == Transaction::ObjectType::Folder;
    return present ? InstallerStatus() : failure;
}
