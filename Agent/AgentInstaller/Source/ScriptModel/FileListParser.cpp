/*
 * Turns the installer's XML file list into an OperationList by looking up each start and end tag
 * in a table of handlers. Most start tags append one operation, and container tags append a second
 * one when they close, so the list follows document order. The if, else and dataset tags steer
 * skipping, and replace changes a symbol at once, for the elements read after it. The install tag
 * and the deprecated tags are rewritten as other elements through RunStart and RunEnd, which use
 * the same tables.
 */
#include "ScriptModel/FileListParser.h"

#include "Operations/Operations.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/SymbolTable.h"

#include <map>
#include <vector>

namespace {

using Table = AttributeTable<FileListParser, const char**>;

// Accepts a tag that needs no operation. It still needs its table entry, since a name that isn't
// found is an error.
InstallerStatus Ignore(FileListParser&, const char**)
{
    return InstallerStatus();
}

// The handler of every element that creates an operation of the class.
template <class Op>
InstallerStatus CreateOp(FileListParser& parser, const char** attributes)
{
    // Checked before Create, so the attributes of a skipped element are not parsed and can't raise
    // errors. End tags come through here too and are skipped along with their start tags, as both
    // lie in the same block.
    if (parser.IsSkippingElement())
        return InstallerStatus();
    OperationPtr op;
    InstallerStatus status = Op::Create(op, attributes);
    // An operation can come with a warning or an error; it is added all the same and the status is
    // passed on. The list takes ownership.
    if (op) {
        parser.List().Add(std::move(op));
        return status;
    }
    // Without an operation, a warning or error from Create already explains why. Anything milder
    // would hide the lost element, so the general error below is added.
    if (status.code >= WARNING)
        return status;
    status.Keep(MakeInstallerError(FormatInstallerMessage(
        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", parser.Line())));
    return status;
}

// The six forwards below don't ask whether the parser is skipping: blocks inside a skipped part
// must still be pushed and popped, or a later end tag would close the wrong one.
InstallerStatus StartIf(FileListParser& parser, const char** attributes) { return parser.StartIf(attributes); }
InstallerStatus EndIf(FileListParser& parser, const char**) { return parser.EndIf(); }
InstallerStatus StartElse(FileListParser& parser, const char**) { return parser.StartElse(); }
InstallerStatus EndElse(FileListParser& parser, const char**) { return parser.EndElse(); }
InstallerStatus StartDataset(FileListParser& parser, const char** attributes) { return parser.StartDataset(attributes); }
InstallerStatus EndDataset(FileListParser& parser, const char**) { return parser.EndDataset(); }

InstallerStatus StartInstall(FileListParser& parser, const char** attributes)
{
    // One tag stands for two: the outer multipass_install and a first pass inside it, both given
    // the same attributes. A pass has no closing operation, so EndInstall finishes only the outer
    // one.
    InstallerStatus status = parser.RunStart("multipass_install", attributes);
    status.Keep(parser.RunStart("pass", attributes));
    return status;
}

InstallerStatus EndInstall(FileListParser& parser, const char**)
{
    InstallerStatus status;
    // The condition is tested while the script is read, not when the operations run. The uninstall
    // data must go into the list before the finishing operation, and inside a target of its own
    // that is opened and closed here.
    if (Conditions::TestCondition("Win32")) {
        const char* target[] = {"location", "uninstall", nullptr};
        status.Keep(parser.RunStart("target", target));
        const char* data[] = {"path", "Uninstall.xml", nullptr};
        // A product with BaseUninstallRegistryKey in its data updates uninstall data; one without
        // it creates them.
        status.Keep(parser.RunStart(
            ProductDataTable().HasSymbol("BaseUninstallRegistryKey") ? "update_uninstall_data" : "create_uninstall_data",
            data));
        status.Keep(parser.RunEnd("target"));
    }
    // Sent in either case and last, so that the operations added above still lie within the
    // install.
    status.Keep(parser.RunEnd("multipass_install"));
    return status;
}

// "replace": sets the symbol's current value while the script is read.
struct ReplaceAttributes {
    bool hasSymbol = false;
    std::string symbol;
    std::string with;
};

InstallerStatus ReplaceSymbol(ReplaceAttributes& r, const char* value)
{
    r.hasSymbol = true;
    r.symbol = value ? value : "";
    return InstallerStatus();
}

InstallerStatus ReplaceWith(ReplaceAttributes& r, const char* value)
{
    // Substituted right here, so the text uses the values that earlier replace tags have set. The
    // symbol's own name is taken literally.
    r.with = MainSymbols().Substitute(value ? value : "");
    return InstallerStatus();
}

InstallerStatus CreateSymbol(FileListParser& parser, const char** attributes)
{
    // A replace in a skipped block must not touch the symbols, because its effect is immediate and
    // not an operation that could be left out later.
    if (parser.IsSkippingElement())
        return InstallerStatus();
    static const AttributeTable<ReplaceAttributes> table{{"symbol", ReplaceSymbol}, {"with", ReplaceWith}};
    ReplaceAttributes r;
    const InstallerStatus status = ParseAllAttributes(table, r, attributes);
    // Only a failure stops here; a milder status still lets the symbol be set and is returned at
    // the end.
    if (status.IsFailure())
        return status;
    if (r.symbol.empty())
        return MakeInstallerError(FormatInstallerMessage(
            "A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n"));
    // For this product on MacOS an existing symbol with DiscTitle in its name keeps its value, for
    // example "DiscTitle1". If the table has no such symbol yet, it is set as usual.
    if (Conditions::TestCondition("MacOS") && GetProductTypeCode() == "KRV" &&
        r.symbol.find("DiscTitle") != std::string::npos && MainSymbols().HasSymbol(r.symbol))
        return status;
    MainSymbols().SetCurrentValue(r.symbol, r.with);
    return status;
}

// Patch and reuse archives come with their own Part; until then the element fails the load.
InstallerStatus PatchArchive(FileListParser& parser, const char**)
{
    // In a skipped block the tag is harmless, so a script can keep it behind a condition and still
    // load.
    if (parser.IsSkippingElement())
        return InstallerStatus();
    return OperationNotBuilt("patch_archive");
}

InstallerStatus ReuseArchive(FileListParser& parser, const char**)
{
    if (parser.IsSkippingElement())
        return InstallerStatus();
    return OperationNotBuilt("reuse_archive");
}

// An attribute array built by the rewriting of deprecated elements; empty values are left out.
class SyntheticAttributes {
public:
    void Add(const char* name, const std::string& value)
    {
        if (!value.empty())
            pairs_.emplace_back(name, value);
    }
    // The array points into the stored strings, so it is valid only until the next Add or Array
    // call and no longer than this object. Callers add everything first and then ask for it.
    const char** Array()
    {
        array_.clear();
        for (const auto& [name, value] : pairs_) {
            array_.push_back(name);
            array_.push_back(value.c_str());
        }
        array_.push_back(nullptr);
        return array_.data();
    }

private:
    std::vector<std::pair<const char*, std::string>> pairs_;
    std::vector<const char*> array_;
};

// Reads the attributes of a deprecated element: every known name substituted, a repeated role
// keeping the later value; an unknown name gives the handler's ERROR.
bool ReadDeprecated(const char** attributes, const KeywordTable& names, const char* where,
                    std::map<std::string, std::string>& values, InstallerStatus& result)
{
    for (const char** pair = attributes; pair && pair[0]; pair += 2) {
        int32_t role = 0;
        if (!names.Find(pair[0], role)) {
            // The callers return this error in place of their deprecation warning, and no
            // operation has been added by then.
            result = InstallerStatus(
                ERROR,
                FormatInstallerMessage(std::string("Unrecognized attribute \"%s\". {ContactTechSupport} (") + where + ")",
                                       pair[0]),
                MessageInstallerCategory());
            return false;
        }
        // Only role 0 is renamed, so "from" and "input0" share one slot; each other attribute is
        // stored under its own name. Both name tables must therefore give role 0 to the source
        // path and to nothing else.
        const char* key = role == 0 ? "from" : pair[0];
        values[key] = MainSymbols().Substitute(pair[1] ? pair[1] : "");
    }
    return true;
}

InstallerStatus SynthesizeCopyOp(FileListParser& parser, const char** attributes)
{
    // Prepared before anything else, so a use of the old tag is reported even when the rewriting
    // succeeds. Keep then lets a worse status from the new elements replace it.
    InstallerStatus result(WARNING,
                           FormatInstallerMessage("The <copy> and <extract> tags are deprecated. (Used on line %d of the "
                                                  "installer file list.) {ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
                                                  static_cast<int>(parser.Line())),
                           DefaultInstallerCategory());
    // A skipped tag adds no operations but still returns the deprecation warning.
    if (parser.IsSkippingElement())
        return result;
    static const KeywordEntry kNames[] = {{"from", 0}, {"input0", 0}, {"to", 1}, {"size", 2}, {"type_and_creator", 3},
                                          {"conflict", 4}, {"uninstall", 5}, {nullptr, 0}};
    static const KeywordTable names(kNames);
    std::map<std::string, std::string> values;
    InstallerStatus failed;
    if (!ReadDeprecated(attributes, names, "FileListParser::SynthesizeCopyOp", values, failed))
        return failed;
    // The reference stays valid although the lookups below may insert keys, because a std::map
    // doesn't move its elements.
    const std::string& typeAndCreator = values["type_and_creator"];
    SyntheticAttributes target;
    target.Add("type", "file");
    target.Add("conflict", values["conflict"]);
    target.Add("uninstall", values["uninstall"]);
    // A value "abc" becomes the option "type_and_creator/abc". An empty one must stay empty, as
    // the bare prefix would otherwise be passed on as an option.
    target.Add("options", typeAndCreator.empty() ? std::string() : FormatString("type_and_creator/%s", typeAndCreator.c_str()));
    SyntheticAttributes repack;
    repack.Add("input0", values["from"]);
    repack.Add("to", values["to"]);
    repack.Add("size", values["size"]);
    // The old tag's attributes are split: conflict, uninstall and options belong to the target,
    // the paths and the size to the repack. The repack has to lie between the opening and closing
    // of its target.
    result.Keep(parser.RunStart("repack_into", target.Array()));
    result.Keep(parser.RunStart("repack", repack.Array()));
    result.Keep(parser.RunEnd("repack_into"));
    return result;
}

InstallerStatus SynthesizeMoveOp(FileListParser& parser, const char** attributes)
{
    InstallerStatus result(WARNING,
                           FormatInstallerMessage("The <move> tag is deprecated. (Used on line %d of the installer file "
                                                  "list.) {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                                                  static_cast<int>(parser.Line())),
                           DefaultInstallerCategory());
    // As with copy, skipping suppresses the operations but not the warning.
    if (parser.IsSkippingElement())
        return result;
    static const KeywordEntry kNames[] = {{"from", 0}, {"to", 1}, {"optional", 2}, {nullptr, 0}};
    static const KeywordTable names(kNames);
    std::map<std::string, std::string> values;
    InstallerStatus failed;
    if (!ReadDeprecated(attributes, names, "FileListParser::SynthesizeMoveOp", values, failed))
        return failed;
    // The text goes to the delete unchanged, while this flag decides whether the repack is wrapped
    // below.
    const bool optional = InstallerAtoi(values["optional"].c_str()) != 0;
    // A move becomes a delete of the source plus a repack to the new place, so "from" is used
    // twice.
    SyntheticAttributes del;
    del.Add("type", "file");
    del.Add("path", values["from"]);
    del.Add("optional", values["optional"]);
    del.Add("__use_source_path__", "1");
    SyntheticAttributes target;
    target.Add("type", "file");
    SyntheticAttributes repack;
    repack.Add("input0", values["from"]);
    repack.Add("to", values["to"]);
    // The move tag has no size attribute, so this fixed text is passed on.
    repack.Add("size", "1?");
    // An array with nothing but its terminator, for an element without attributes.
    const char* none[] = {nullptr};
    result.Keep(parser.RunStart("delete", del.Array()));
    result.Keep(parser.RunStart("repack_into", target.Array()));
    // The delete carries the optional attribute itself; the repack is given none, so it gets a
    // nonfatal block around it instead. That block must open and close inside repack_into to keep
    // the nesting proper.
    if (optional)
        result.Keep(parser.RunStart("nonfatal", none));
    result.Keep(parser.RunStart("repack", repack.Array()));
    if (optional)
        result.Keep(parser.RunEnd("nonfatal"));
    result.Keep(parser.RunEnd("repack_into"));
    return result;
}

// Built on first use and shared by all parsers. Each name added here needs an entry in EndTable as
// well, or its closing tag gives an error. Names compare with case, and copy and extract share one
// handler.
const Table& StartTable()
{
    static const Table table{
        {"multipass_install", CreateOp<BeginInstall>},
        {"install", StartInstall},
        {"pass", CreateOp<OpenPass>},
        {"disc", CreateOp<RequestCD>},
        {"base", CreateOp<OpenBasePath>},
        {"target", CreateOp<OpenTargetPath>},
        {"source", CreateOp<OpenSourcePath>},
        {"archive", CreateOp<OpenArchive>},
        {"repack_into", CreateOp<OpenRepackTarget>},
        {"nonfatal", CreateOp<BeginNonfatal>},
        {"if", StartIf},
        {"then", Ignore},
        {"else", StartElse},
        {"dataset", StartDataset},
        {"repack", CreateOp<Repack>},
        {"create_folder", CreateOp<CreateFolder>},
        {"delete", CreateOp<DeleteFile>},
        {"must_exist", CreateOp<MustExist>},
        {"pad_install_size", CreateOp<PadInstallSize>},
        {"launch_on_shutdown", CreateOp<LaunchOnShutdown>},
        {"create_shortcut", CreateOp<CreateShortcut>},
        {"create_streaming_manifest", CreateOp<CreateStreamingManifest>},
        {"flunk", CreateOp<Flunk>},
        {"warn", CreateOp<Warn>},
        {"log", CreateOp<Installer::Log>},
        {"progress", CreateOp<ProgressMessage>},
        {"registry_key", CreateOp<CreateRegistryKey>},
        {"remove_registry_key", CreateOp<RemoveRegistryKey>},
        {"add_remove_programs", CreateOp<CreateAddRemoveProgramsEntry>},
        {"update_add_remove_programs_version", CreateOp<UpdateAddRemoveProgramsVersion>},
        {"rename_add_remove_programs_entry", CreateOp<RenameAddRemoveProgramsEntry>},
        {"register_file_association", CreateOp<RegisterFileAssociation>},
        {"register_games_explorer", CreateOp<RegisterInGamesExplorer>},
        {"play_task", CreateOp<GamesExplorerPlayTask>},
        {"support_task", CreateOp<GamesExplorerSupportTask>},
        {"windows_firewall_add_app", CreateOp<WindowsFirewallAddApp>},
        {"create_uninstall_data", CreateOp<CreateUninstallData>},
        {"update_uninstall_data", CreateOp<UpdateUninstallData>},
        {"replace", CreateSymbol},
        {"patch_archive", PatchArchive},
        {"reuse_archive", ReuseArchive},
        {"copy", SynthesizeCopyOp},
        {"extract", SynthesizeCopyOp},
        {"move", SynthesizeMoveOp},
        {"preallocate", Ignore},
    };
    return table;
}

// Containers such as target or archive append their closing operation here, which pairs with the
// one from the start tag. Elements that are complete after their start tag are ignored.
const Table& EndTable()
{
    static const Table table{
        {"multipass_install", CreateOp<FinishInstall>},
        {"install", EndInstall},
        {"pass", Ignore},
        {"disc", CreateOp<CloseCD>},
        {"base", CreateOp<CloseBasePath>},
        {"target", CreateOp<CloseTargetPath>},
        {"source", CreateOp<CloseSourcePath>},
        {"archive", CreateOp<CloseArchive>},
        {"repack_into", CreateOp<CloseRepackTarget>},
        {"nonfatal", CreateOp<EndNonfatal>},
        {"if", EndIf},
        {"then", Ignore},
        {"else", EndElse},
        {"dataset", EndDataset},
        {"repack", Ignore},
        {"create_folder", Ignore},
        {"delete", Ignore},
        {"must_exist", Ignore},
        {"pad_install_size", Ignore},
        {"launch_on_shutdown", Ignore},
        {"create_shortcut", Ignore},
        {"create_streaming_manifest", Ignore},
        {"flunk", Ignore},
        {"warn", Ignore},
        {"log", Ignore},
        {"progress", Ignore},
        {"registry_key", Ignore},
        {"remove_registry_key", Ignore},
        {"add_remove_programs", Ignore},
        {"update_add_remove_programs_version", Ignore},
        {"rename_add_remove_programs_entry", Ignore},
        {"register_file_association", Ignore},
        {"register_games_explorer", Ignore},
        {"play_task", Ignore},
        {"support_task", Ignore},
        {"windows_firewall_add_app", Ignore},
        {"create_uninstall_data", Ignore},
        {"update_uninstall_data", Ignore},
        {"replace", Ignore},
        {"patch_archive", Ignore},
        {"reuse_archive", Ignore},
        {"copy", Ignore},
        {"extract", Ignore},
        {"move", Ignore},
        {"preallocate", Ignore},
        {"install_directx", Ignore},
        {"uninstall_entire_folder", Ignore},
    };
    return table;
}

} // namespace

// A name missing from the table comes back as the unrecognized-attribute error, although it is an
// element here.
InstallerStatus FileListParser::StartElement(const char* name, const char** attributes)
{
    return StartTable().Parse(*this, name, attributes);
}

InstallerStatus FileListParser::EndElement(const char* name)
{
    // End tags have no attributes, so the handlers get null, and CreateOp hands that null on to
    // Create of the closing operations.
    return EndTable().Parse(*this, name, nullptr);
}

// Lets a handler issue elements that the XML doesn't contain. Skipping still applies, because the
// same handlers run. The handler must send the matching RunEnd itself, as nothing here checks the
// pairing.
InstallerStatus FileListParser::RunStart(const char* name, const char** attributes)
{
    return StartTable().Parse(*this, name, attributes);
}

InstallerStatus FileListParser::RunEnd(const char* name)
{
    return EndTable().Parse(*this, name, nullptr);
}

InstallerStatus LoadFileList(const std::string& path, OperationList& list)
{
    // Must come before parsing: replace tags change the current values while a script is read, and
    // a second load should not start from those of the first.
    MainSymbols().RevertToLoaded();
    // The parser appends to the caller's list. Nothing here empties it first or takes operations
    // back after a failure, so a caller must check the status before it uses the list.
    FileListParser parser(list);
    return parser.LoadXMLFromFile(path);
}

InstallerStatus LoadFileListFromArchive(uint64_t archive, const std::string& name, OperationList& list)
{
    // The same reset as for a loose file, so that both ways of loading begin with the same symbol
    // values.
    MainSymbols().RevertToLoaded();
    FileListParser parser(list);
    return parser.LoadXMLFromArchive(archive, name);
}
