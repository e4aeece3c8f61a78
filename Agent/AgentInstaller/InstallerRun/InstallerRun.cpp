// installer-run: drives the installer's pieces from the command line for tests and by hand.
// docs/installer-run.md describes the configuration, the options and the verbs.
#include "Agent/Admin/AdminCommands.h"
#include "Pipeline/InstallerFiles.h"
#include "ProductRules/DataSources.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/LineFiles.h"
#include "ScriptModel/SymbolTable.h"
#include "ScriptModel/XMLParser.h"
#include "ScriptModel/Conditions.h"
#include "ScriptModel/FileListParser.h"
#include "Operations/FileOperation.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "ProductRules/ProductSpecific.h"
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/Volumes.h"
#include "Transaction/ConflictManager.h"
#include "Transaction/TransactionFileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Exit code for a bad command line, kept apart from the 0, 1 and 2 that Finish and Install return.
constexpr int kUsage = 64;

// What the configuration and the command line gather before a verb runs. Conditions and options
// add up when given more than once, while each string keeps the last value given.
struct Settings {
    std::vector<std::string> conditions;
    std::vector<std::string> options;
    std::string script;
    std::string installFolder;
    std::string application;
};

Settings gSettings;
// Loaders and verbs append here instead of stopping at once; Finish prints the list and turns its
// worst entry into the exit code.
InstallerStatusList gStatuses;

// Returns the exit code so that a caller can report and leave in one statement. The text goes to
// stderr, which keeps stdout for the results of the verbs.
int Usage(const char* why)
{
    std::fprintf(stderr, "installer-run: %s\n", why);
    std::fprintf(stderr,
                 "usage: installer-run [--config FILE] [--param N=TEXT] [--symbol K=V] [--loc FILE] VERB ...\n"
                 "  subst [--table main|loc|product_data] TEXT\n"
                 "  subst --format FORMAT ARG...\n"
                 "  table [--element NAME] FILE [--write OUT]\n"
                 "  parse [--cond NAME] [--option NAME] [--builtin] [--count] [SCRIPT]\n"
                 "  install [--cond NAME] [--option NAME] [--trace] [--hold-at F]\n"
                 "  recover\n"
                 "  volume TITLE CHECKFILE\n");
    return kUsage;
}

bool ParseIndex(const std::string& text, int* index)
{
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would refuse a good number. Empty text needs its own test below, because it would otherwise
    // pass as 0. "12x" is refused since the end pointer stops at the x.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || value < 0 || value >= kInstallerParameterCount)
        return false;
    *index = static_cast<int>(value);
    return true;
}

// A document when the name ends in ".xml" or its first byte after blanks and a byte-order mark
// is '<'; anything else is a table text.
bool LooksLikeDocument(const std::string& path)
{
    // The length test comes first because the pointer is moved back four bytes from the end. The
    // comparison ignores case, so "A.XML" also counts.
    if (path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".xml") == 0)
        return true;
    // A file that is empty or cannot be read is answered as a table text, so LoadTableFile opens
    // it again and gathers the status there.
    InstallerFile file;
    uint32_t size = 0;
    if (file.Open(path).IsFailure() || file.GetFileSize(size).code != SUCCESS)
        return false;
    // Only the first 256 bytes are looked at. A file that holds nothing but blanks that far is
    // taken for a table text.
    unsigned char head[256];
    const uint32_t count = size < sizeof head ? size : sizeof head;
    if (count == 0 || file.Read(count, head).IsFailure())
        return false;
    // With the bytes EF BB BF, a line feed and '<', the index starts at 3, the loop moves it to 4
    // and the answer is true. The count test keeps a file of one or two bytes from being compared
    // with unread memory.
    uint32_t i = count >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF ? 3 : 0;
    while (i < count && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        ++i;
    return i < count && head[i] == '<';
}

// Loads a table file (document or table text) into the table; the statuses go to the list.
void LoadTableFile(SymbolTable& table, const std::string& path, const char* element, bool clearFirst)
{
    if (LooksLikeDocument(path)) {
        // The element name matters in this branch alone; a table text is read without it.
        SymbolTableParser parser(table, element, clearFirst);
        gStatuses.Append(parser.LoadXMLFromFile(path));
        return;
    }
    // This first open just learns the size, so that a file over the limit is refused before
    // ReadWholeFile loads it into memory.
    InstallerFile file;
    uint32_t size = 0;
    InstallerStatus status = file.Open(path);
    if (!status.IsFailure())
        status.Keep(file.GetFileSize(size));
    file.Close();
    if (status.code == SUCCESS && size > kXMLMaxDocumentSize)
        status = MakeInstallerError(FormatInstallerMessage("Table \"%s\" is larger than %u bytes. (installer-run)",
                                                           path, static_cast<unsigned>(kXMLMaxDocumentSize)));
    ByteBuffer data;
    if (!status.IsFailure())
        status.Keep(ReadWholeFile(path, data));
    // Any status above success is gathered, but only a failure ends the load; with a lesser one
    // the table is still read.
    if (status.code > SUCCESS) {
        gStatuses.Append(status);
        if (status.IsFailure())
            return;
    }
    // Clearing waits until the text is in memory, so a file that cannot be read leaves the old
    // entries in place.
    if (clearFirst)
        table.Clear();
    LineReader reader;
    reader.Attach(data.data, static_cast<uint32_t>(data.size));
    gStatuses.Append(table.ReadTable(reader));
}

bool SplitPair(const std::string& text, std::string* key, std::string* value)
{
    // The split is at the first '=', so "a=b=c" gives "a" and "b=c". The value may be empty but
    // the key may not: "a=" is taken and "=b" is refused.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    *key = text.substr(0, equals);
    *value = text.substr(equals + 1);
    return true;
}

// One "key value" line of the configuration.
bool ApplySetting(const std::string& key, const std::string& value)
{
    int index = 0;
    // rfind with position 0 tests for a prefix. "param.5" hands "5" to ParseIndex; a bad index
    // such as "param.x" matches no later branch either and ends in the false at the bottom, like
    // an unknown key.
    if (key.rfind("param.", 0) == 0 && ParseIndex(key.substr(6), &index)) {
        SetInstallerParameter(value.c_str(), index);
    } else if (key.rfind("symbol.", 0) == 0 && key.size() > 7) {
        // The prefix is 7 characters long, so a bare "symbol." with no name after it is refused.
        MainSymbols().SetSymbol(key.substr(7), value);
    } else if (key == "condition") {
        gSettings.conditions.push_back(value);
    } else if (key == "option") {
        gSettings.options.push_back(value);
    } else if (key == "localization") {
        // Table settings clear before they load, so a later line for the same table replaces the
        // earlier one instead of adding to it. A failed load only leaves a status; the setting
        // still counts as applied and the configuration is read on.
        LoadTableFile(InstallerLocalizationTable(), value, "localization", true);
    } else if (key == "page_localization") {
        LoadTableFile(PageLocalizationTable(), value, "localization", true);
    } else if (key == "metrics") {
        LoadTableFile(PageVisualsTable(), value, "metrics", true);
    } else if (key == "product_defs") {
        LoadTableFile(ProductDefsTable(), value, "product_defs", true);
    } else if (key == "product_data") {
        LoadTableFile(ProductDataTable(), value, "product_data", true);
    } else if (key == "source") {
        SetInstallerDataSource(value);
    } else if (key == "script") {
        gSettings.script = value;
    } else if (key == "install_folder") {
        gSettings.installFolder = value;
    } else if (key == "application") {
        gSettings.application = value;
    } else if (key == "state_folder") {
        ConflictManager::SetJournalFolder(value);
    } else if (key == "install_log") {
        InstallLog::Instance().SetFileName(value);
    } else if (key == "admin_result") {
        char* end = nullptr;
        const long result = std::strtol(value.c_str(), &end, 10);
        // The whole value must be a number: "3x" or an empty value makes LoadConfig stop with its
        // message. The range is not limited to the four result constants.
        if (value.empty() || *end)
            return false;
        Agent::Admin::SetCommandResult(static_cast<int>(result));
    } else {
        return false;
    }
    return true;
}

// On false the caller must stop. An unreadable file leaves a status, while a refused setting
// leaves just a message on stderr, which is why main answers kUsage when the list is empty.
// Settings applied before the refused line stay in force.
bool LoadConfig(const std::string& path)
{
    ByteBuffer data;
    const InstallerStatus status = ReadWholeFile(path, data);
    if (status.IsFailure()) {
        gStatuses.Append(status);
        return false;
    }
    LineReader reader;
    reader.Attach(data.data, static_cast<uint32_t>(data.size));
    // The same rules as a symbol-table text: blanks before the key, the value to the line end
    // and cut before a '#'.
    while (!reader.AtEnd()) {
        std::string key, value;
        reader.ReadKeyValue(key, value);
        // The line has already been consumed at this point, so skipping a blank or comment line
        // still moves the loop forward.
        if (key.empty() || key[0] == '#')
            continue;
        if (!ApplySetting(key, value)) {
            std::fprintf(stderr, "installer-run: unknown setting \"%s\" in %s\n", key.c_str(), path.c_str());
            return false;
        }
    }
    return true;
}

// Prints the statuses gathered and answers the exit code of the worst one.
int Finish()
{
    const std::string text = FormatInstallerStatusList(gStatuses);
    // Text made up of nothing but line ends is held back, so such a list adds no blank line to
    // stderr.
    if (!text.empty() && text.find_first_not_of("\r\n") != std::string::npos)
        std::fprintf(stderr, "%s\n", text.c_str());
    const InstallerStatus worst = WorstInstallerStatus(gStatuses);
    // Success and warnings exit with 0, ERROR with 1 and any higher code with 2.
    return worst.code <= WARNING ? 0 : worst.code == ERROR ? 1 : 2;
}

// Converts each argument to what its directive consumes; false on a mismatch.
bool TypedArguments(const std::vector<FormatArgType>& types, const std::vector<std::string>& texts,
                    std::vector<FormatArg>* args)
{
    // The counts must match exactly: a missing argument would leave a directive with nothing to
    // read, and a surplus one is taken for a mistake.
    if (types.size() != texts.size())
        return false;
    for (size_t i = 0; i < types.size(); ++i) {
        const char* text = texts[i].c_str();
        char* end = nullptr;
        errno = 0;
        switch (types[i]) {
        case FormatArgType::Int:
        case FormatArgType::Long:
        case FormatArgType::LongLong:
        case FormatArgType::Size: {
            // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16.
            const long long value = std::strtoll(text, &end, 0);
            if (!*text || *end || errno)
                return false;
            FormatArg arg(value);
            // All four integer types are parsed as long long, then marked with the type that the
            // directive asked for.
            arg.type = types[i];
            args->push_back(arg);
            break;
        }
        case FormatArgType::Double: {
            const double value = std::strtod(text, &end);
            if (!*text || *end || errno)
                return false;
            args->push_back(FormatArg(value));
            break;
        }
        case FormatArgType::String:
            args->push_back(FormatArg(text));
            break;
        case FormatArgType::Pointer:
            // No text can stand for a pointer, so a format with such a directive is turned down as
            // a mismatch.
            return false;
        }
    }
    return true;
}

// Has two forms. With --format the remaining words fill the directives of a format; otherwise
// exactly one text is substituted from the chosen table, which is the main one unless --table
// names another.
int Subst(const std::vector<std::string>& words)
{
    size_t i = 0;
    const SymbolTable* table = &MainSymbols();
    if (i < words.size() && words[i] == "--format") {
        if (words.size() < 2)
            return Usage("subst --format needs a format");
        std::vector<FormatArgType> types;
        // The directives are worked out and checked against the words before anything is
        // formatted. For "%d %s" the words 7 and abc fit, while abc and 7 end in the usage text
        // because abc is no number.
        if (!InstallerFormatSignature(words[1], &types))
            return Usage("the format holds a refused directive");
        // The texts stay alive while the arguments point into them.
        const std::vector<std::string> texts(words.begin() + 2, words.end());
        std::vector<FormatArg> args;
        if (!TypedArguments(types, texts, &args))
            return Usage("the arguments do not match the format's directives");
        std::printf("%s\n", FormatMessageWithLocalization(words[1], args.data(), args.size()).c_str());
        return Finish();
    }
    if (i < words.size() && words[i] == "--table") {
        if (i + 1 >= words.size())
            return Usage("--table needs a name");
        const std::string& name = words[i + 1];
        if (name == "main")
            table = &MainSymbols();
        else if (name == "loc")
            table = &InstallerLocalizationTable();
        else if (name == "product_data")
            table = &ProductDataTable();
        else
            return Usage("unknown table");
        i += 2;
    }
    // One word must be left. After "--table loc TEXT" the index is 2 and the size 3, which passes;
    // with no words at all 0 + 1 differs from 0, so the access below stays in range.
    if (i + 1 != words.size())
        return Usage("subst takes one text");
    std::printf("%s\n", table->Substitute(words[i]).c_str());
    return Finish();
}

// Works on a table of its own, so the installer's shared tables keep their content. The result
// goes to the file named by --write or, sorted by key, to stdout.
int Table(const std::vector<std::string>& words)
{
    std::string element = "localization";
    std::string file;
    std::string output;
    for (size_t i = 0; i < words.size(); ++i) {
        // An option without a value after it fails this test and cannot pass as the file name
        // either, because that branch refuses a leading "--". It therefore ends in the usage text,
        // as does a second file name.
        if (words[i] == "--element" && i + 1 < words.size())
            element = words[++i];
        else if (words[i] == "--write" && i + 1 < words.size())
            output = words[++i];
        else if (file.empty() && words[i].rfind("--", 0) != 0)
            file = words[i];
        else
            return Usage("bad table arguments");
    }
    if (file.empty())
        return Usage("table needs a file");
    SymbolTable table;
    LoadTableFile(table, file, element.c_str(), true);
    if (!output.empty()) {
        LineWriter writer;
        InstallerStatus status = writer.Create(output);
        // The close status is kept along with the write status, so an error that shows only on
        // closing still reaches the exit code.
        if (!status.IsFailure()) {
            status.Keep(table.WriteTable(writer));
            status.Keep(writer.Close());
        }
        gStatuses.Append(status);
    } else {
        // Pointers are sorted instead of copies of the entries, which makes the output order
        // depend on the keys alone. They stay valid because the table is not changed while they
        // are in use.
        std::vector<const SymbolTable::Map::value_type*> entries;
        for (const auto& entry : table.Current())
            entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        // Keys are padded to 49 columns after escaping; a longer key is printed whole and moves
        // its value to the right.
        for (const auto* entry : entries)
            std::printf("%s\n", FormatString("%-49s %s", InstallerXmlEscape(entry->first).c_str(),
                                             InstallerXmlEscape(entry->second).c_str())
                                    .c_str());
    }
    return Finish();
}

// Loads the script (or the configured tome's) and lists the operations.
int Parse(const std::vector<std::string>& words)
{
    // The configured script is the default; a name among the words replaces it, and the last one
    // given wins.
    std::string script = gSettings.script;
    bool builtin = false;
    bool count = false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--cond" && i + 1 < words.size())
            gSettings.conditions.push_back(words[++i]);
        else if (words[i] == "--option" && i + 1 < words.size())
            gSettings.options.push_back(words[++i]);
        else if (words[i] == "--builtin")
            builtin = true;
        else if (words[i] == "--count")
            count = true;
        else if (words[i].rfind("--", 0) != 0)
            script = words[i];
        else
            return Usage("bad parse arguments");
    }
    // Conditions and options are set before the list is loaded, so that they are in force while it
    // is read.
    for (const std::string& name : gSettings.conditions)
        Conditions::SetCondition(name, true);
    for (const std::string& name : gSettings.options)
        Conditions::SetOption(name, true);
    if (builtin)
        Conditions::SetBuiltInConditions();

    OperationList list;
    if (!script.empty()) {
        gStatuses.Append(LoadFileList(script, list));
    } else {
        TSRArchive tome;
        InstallerStatus status = ResolveDataSourcePath(tome, 2, 0);
        // Success alone is not enough, since the tome may still not be open. In that case a
        // message of its own is added, so that the run does not end as a success.
        if (status.IsFailure() || !tome.IsOpen()) {
            gStatuses.Append(status.IsFailure() ? status : MakeInstallerError("No script and no tome to read it from. (installer-run)"));
            return Finish();
        }
        gStatuses.Append(LoadFileListFromArchive(tome.Handle(), GetInstallerFileListPath(), list));
    }
    if (count) {
        std::printf("%zu\n", list.Size());
    } else {
        for (size_t i = 0; i < list.Size(); ++i) {
            // The separating blank is printed only when there are fields, so an operation without
            // them leaves no blank at the line end.
            const std::string fields = list[i].DescribeFields();
            std::printf("%zu %s%s%s\n", i, list[i].ClassName(), fields.empty() ? "" : " ", fields.c_str());
        }
    }
    return Finish();
}

// ---- install: one run of the engine, as the product rules run it.

int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write is one of them, while taking a mutex
// or cancelling the engine here could deadlock.
void OnSignal(int)
{
    const char byte = 'c';
    // write can change errno, and the interrupted code may be about to read its own value, so that
    // is put back before returning.
    const int saved = errno;
    (void)!write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

// Passes a cancel on to the engine. It is registered before the signal handlers are installed and
// removed after the watcher has ended.
void CancelListener(void*)
{
    InstallerEngine::Instance().SetCanceled();
}

// Holds the install thread at the first progress report of at least the mark until a signal
// has been handled, so that a test cancels at a known point.
struct Hold {
    // Guards the flag that the watcher sets and the progress callback waits for.
    std::mutex mutex;
    std::condition_variable changed;
    // Stays true once set, so a signal that arrives before the mark lets the later wait return at
    // once.
    bool released = false;
    // Set at the first hold, so that later reports beyond the mark do not stop the run again.
    bool held = false;
    // A negative value means that no hold was asked for; Install refuses a negative --hold-at.
    double at = -1;
};

// Prints its own results and does not go through Finish. The exit code is 0 for success, 2 when
// the engine has both failed and been cancelled, and 1 for any other outcome.
int Install(const std::vector<std::string>& words)
{
    bool trace = false;
    // Shared ownership, because the watcher and the progress callback each keep a copy and run on
    // other schedules than this function.
    auto hold = std::make_shared<Hold>();
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--cond" && i + 1 < words.size())
            gSettings.conditions.push_back(words[++i]);
        else if (words[i] == "--option" && i + 1 < words.size())
            gSettings.options.push_back(words[++i]);
        else if (words[i] == "--trace")
            trace = true;
        else if (words[i] == "--hold-at" && i + 1 < words.size()) {
            char* end = nullptr;
            hold->at = std::strtod(words[++i].c_str(), &end);
            if (*end || hold->at < 0)
                return Usage("--hold-at takes a fraction");
        } else
            return Usage("bad install arguments");
    }
    for (const std::string& name : gSettings.conditions)
        Conditions::SetCondition(name, true);
    for (const std::string& name : gSettings.options)
        Conditions::SetOption(name, true);
    auto rules = std::make_unique<BaseProductSpecific>();
    rules->SetApplicationName(gSettings.application);
    SetCurrentProductRules(std::move(rules));
    SetRequestedInstallPath(gSettings.installFolder);
    SetInstallerReportListener([](const std::string& text) { std::printf("status: %s\n", text.c_str()); });

    // The built-in conditions are set on every install and after the named ones, unlike in Parse,
    // where --builtin asks for them.
    Conditions::SetBuiltInConditions();
    // This return comes before the pipe, the handlers and the watcher exist, so there is no thread
    // to stop.
    if (!CheckSystemRequirements()) {
        std::printf("error code %d\n", GetInstallerErrorCode());
        return 1;
    }
    // The check can pass and still leave a code, which is printed here before the run goes on.
    if (GetInstallerErrorCode() != 0)
        std::printf("error code %d\n", GetInstallerErrorCode());

    RegisterInstallerCancelListener(CancelListener, nullptr);
    // The pipe has to exist before the handlers are installed, since OnSignal writes to it.
    // O_CLOEXEC keeps its ends from programs that the run executes.
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0)
        return 1;
    // The braces zero the flags, so SA_RESTART is not set and a blocking call can return with
    // EINTR. The read loop of the watcher allows for that.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // The handler only writes a byte; this thread makes the call and then lets a held run go.
    std::thread watcher([hold] {
        char byte = 0;
        while (read(gSignalPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // A 'c' comes from the handler and a 'q' from the end of Install. One byte is read in all,
        // so a second signal does not cancel again.
        if (byte == 'c')
            CancelInstaller();
        // Setting the flag under the mutex closes the gap between the test of the waiting thread
        // and its sleep; without the lock the notification could fall into it and be lost.
        std::lock_guard<std::mutex> lock(hold->mutex);
        hold->released = true;
        hold->changed.notify_all();
    });
    SetInstallerProgressCallback([trace, hold](double value) {
        if (trace)
            std::printf("progress %.4f %s\n", value, GetInstallerMessage(3).c_str());
        std::unique_lock<std::mutex> lock(hold->mutex);
        // With --hold-at 0.5 and reports of 0.3, 0.52 and 0.6, the run stops at 0.52 and does not
        // stop again at 0.6.
        if (hold->at >= 0 && !hold->held && value >= hold->at) {
            hold->held = true;
            std::printf("held at %.4f\n", value);
            // Output to a pipe is buffered, so without this flush a test would not see the line
            // and would not send the signal that ends the wait.
            std::fflush(stdout);
            // The wait gives up the mutex while it sleeps, which lets the watcher take it and set
            // the flag.
            hold->changed.wait(lock, [&] { return hold->released; });
        }
        std::fflush(stdout);
    });

    InstallerEngine& engine = InstallerEngine::Instance();
    int result = 1;
    // When the preparation is refused, the result stays 1 and there is no install thread to wait
    // for.
    if (engine.PrepareInstall(GetInstallerParameter(5))) {
        engine.WaitForInstallThread();
        engine.ReleaseInstallThread();
        // Success is tested first, so a cancel that came too late to stop the run still gives 0.
        result = engine.succeeded ? 0 : engine.IsFailed() && engine.IsCanceled() ? 2 : 1;
    }
    std::printf("error code %d\n", GetInstallerErrorCode());
    ResetInstallerGlobals();
    // Wakes the watcher when no signal came; without this byte its read would block and the join
    // would not return. After a signal the byte just stays in the pipe.
    const char stop = 'q';
    (void)!write(gSignalPipe[1], &stop, 1);
    // The join comes before the listener is removed because the watcher may still be in the middle
    // of a cancel.
    watcher.join();
    SetInstallerProgressCallback(nullptr);
    UnregisterInstallerCancelListener(CancelListener);
    SetInstallerReportListener(nullptr);
    std::fflush(stdout);
    return result;
}

} // namespace

// Works in three steps: load each configuration, apply the options in order, then hand the words
// after the verb to its function. Options that stand after the verb are for the verb to parse.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // The configuration first, so that options on the command line override it.
    for (size_t j = 0; j + 1 < args.size(); ++j)
        if (args[j] == "--config" && !LoadConfig(args[j + 1]))
            return gStatuses.empty() ? kUsage : Finish();
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The first pass has loaded this file already, so here the option and its value are just
        // stepped over.
        if (a == "--config" && i + 1 < args.size()) {
            ++i;
        } else if (a == "--param" && i + 1 < args.size()) {
            std::string key, value;
            int index = 0;
            // "5=Hello" sets parameter 5 to "Hello"; "x=Hello" splits well but fails as an index.
            if (!SplitPair(args[++i], &key, &value) || !ParseIndex(key, &index))
                return Usage("--param takes N=TEXT with N from 0 to 42");
            SetInstallerParameter(value.c_str(), index);
        } else if (a == "--symbol" && i + 1 < args.size()) {
            std::string key, value;
            if (!SplitPair(args[++i], &key, &value))
                return Usage("--symbol takes KEY=VALUE");
            MainSymbols().SetSymbol(key, value);
        } else if (a == "--cond" && i + 1 < args.size()) {
            // Added to the conditions from the configuration, not put in their place.
            gSettings.conditions.push_back(args[++i]);
        } else if (a == "--option" && i + 1 < args.size()) {
            gSettings.options.push_back(args[++i]);
        } else if (a == "--fail-move" && i + 1 < args.size()) {
            // Every move of the transaction whose source or target matches the glob fails.
            auto failing = std::make_shared<Transaction::FailingFileSystem>(std::make_shared<Transaction::FileSystem>());
            failing->failMoveGlob = args[++i];
            failing->virtualTime = true;
            Transaction::SetFileSystem(failing);
        } else if (a == "--volumes" && i + 1 < args.size()) {
            // The removable volumes are the mount points listed in the file, read at every walk.
            SetVolumeProvider(std::make_shared<ListedVolumeProvider>(args[++i]));
        } else if (a == "--loc" && i + 1 < args.size()) {
            LoadTableFile(InstallerLocalizationTable(), args[++i], "localization", true);
        } else {
            // The first word that is no known option, or an option that lacks its value, is taken
            // as the verb. A misspelt option is therefore reported as an unknown verb.
            break;
        }
    }
    if (i >= args.size())
        return Usage("no verb");
    const std::string verb = args[i];
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (verb == "subst")
        return Subst(rest);
    if (verb == "table")
        return Table(rest);
    if (verb == "parse")
        return Parse(rest);
    if (verb == "install")
        return Install(rest);
    if (verb == "volume") {
        if (rest.size() != 2)
            return Usage("volume takes a title and a check file");
        std::printf("%s\n", FindRemovableVolume(rest[0], rest[1]).c_str());
        return Finish();
    }
    if (verb == "recover") {
        if (!rest.empty())
            return Usage("recover takes no arguments");
        gStatuses.Append(ConflictManager::RecoverInterruptedCommit());
        return Finish();
    }
    return Usage("unknown verb");
}
