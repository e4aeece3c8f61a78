// Where the product goes, and whether this system may run it.
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/Conditions.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/SymbolTable.h"
#include "System/Platform/OSVersion.h"

// Must be defined before pcre2.h is included: it maps the generic pcre2_ names to the functions
// for 8-bit code units, which suits the bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// The folders of the system itself: nothing is installed in or below them.
constexpr const char* kSystemFolders[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                          "/libx32", "/boot", "/dev", "/proc", "/sys", "/run"};

// Matches whole path components without regard to case. "/usr" and "/USR/share" match, while
// "/usrdata" does not, because the character after the prefix must be a slash or the end of the
// path.
bool IsInSystemFolder(const std::string& path)
{
    const std::string posix = ToPosixPath(path);
    for (const char* folder : kSystemFolders) {
        const size_t length = std::strlen(folder);
        if (posix.size() >= length && strncasecmp(posix.c_str(), folder, length) == 0 &&
            (posix.size() == length || posix[length] == '/'))
            return true;
    }
    return false;
}

// Decimal digits only, fitting in 64 bits.
bool ParseByteCount(const std::string& text, uint64_t& value)
{
    // The digits are checked first because strtoull by itself accepts leading blanks and a sign,
    // and would turn "-1" into a huge number.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // strtoull reports overflow only through errno, which it leaves alone on success, so an old
    // value has to be cleared first. 18446744073709551616, one more than the largest 64-bit value,
    // is refused this way.
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = parsed;
    return true;
}

} // namespace

// The product's RequiredSpace symbol takes precedence over the total computed from the loaded
// operations. A value that is not a plain byte count is logged as a warning and the computed total
// is used, so bad product data does not stop the install.
uint64_t InstallerEngine::GetRequiredSpace()
{
    InstallerProductData& data = ProductDataTable();
    if (!data.HasSymbol("RequiredSpace"))
        return GetOperationListDiskSpace(operations);
    const std::string text = data.Substitute("{RequiredSpace}");
    uint64_t value = 0;
    if (ParseByteCount(text, value))
        return value;
    InstallLog::Instance().AddStatus(InstallerStatus(
        WARNING,
        FormatString("\"RequiredSpace\" is \"%s\", not a number of bytes; the script's own total is used. "
                     "(InstallerEngine::GetRequiredSpace)",
                     text.c_str()),
        DefaultInstallerCategory()));
    return GetOperationListDiskSpace(operations);
}

// path is also an output: it is rewritten in POSIX form with a trailing separator even when the
// result is false. The folder may be reached through a link, but the application entry is examined
// with lstat, so a dangling link of that name counts as present.
bool HasApplicationAt(std::string& path, const std::string& name)
{
    path = ToPosixPath(EnsureTrailingChar(ToWindowsPath(path), '\\'));
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return lstat((path + name).c_str(), &info) == 0;
}

// An empty path passes with a default status; FindInstall turns empty paths away itself. The other
// checks run on the nearest existing ancestor, because the target folder may not have been created
// yet.
InstallerStatus InstallerCanInstallToPath(const std::string& path)
{
    if (path.empty())
        return InstallerStatus();
    if (IsInSystemFolder(path))
        return MakeInstallerError(FormatInstallerMessage("{CannotInstallInSystemDirectory}"));
    const std::string folder = FindExistingAncestor(path);
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0)
        return MakeInstallerError(FormatInstallerMessage(
            "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSPathMakeRef)", errno, folder));
    // lstat has already succeeded here, so this call fails mainly for a link whose target is
    // missing or out of reach.
    if (stat(folder.c_str(), &info) != 0)
        return MakeInstallerError(FormatInstallerMessage(
            "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/FSCatalogGetInfo)", errno, folder));
    // Only the success of the call counts; the volume figures themselves are not read.
    struct statvfs volume {};
    if (statvfs(folder.c_str(), &volume) != 0)
        return MakeInstallerError(FormatInstallerMessage(
            "{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/PBHGetVolParmsSync)", errno, folder));
    // Names are found without regard to case on every volume (docs/installer-engine.md), so no
    // volume counts as case-sensitive.
    return InstallerStatus();
}

// Checks free space and location, then records the install path in the state. When it returns
// false it has already called Finish, and reported the failures if there were any, so callers only
// have to stop. True does not always mean that a path was recorded: a search that finds no
// application returns true and leaves the state as it was.
bool InstallerEngine::FindInstall(const std::string& path, const char* subFolder)
{
    // The request to search applies to one call: it is read and then cleared before any return, so
    // a later call does not search again by accident.
    const bool findInstall = Conditions::TestCondition("FindInstall");
    Conditions::SetCondition("FindInstall", false);
    Conditions::SetOption("FindInstall", false);
    if (path.empty()) {
        Finish();
        return false;
    }
    InstallerState& state = InstallerState::Instance();
    InstallerStatusList errors;
    // Both checks add to the same list, so a full disk and a forbidden folder are reported
    // together. A rebaseline run skips the space check.
    if (!state.rebaseline) {
        const InstallerStatus space =
            CheckFreeDiskSpace(path, ProductDataTable().Substitute("{DisplayProductName}"),
                               "{CertainDiskHas%sButNeeds%sToInstall%s}", GetRequiredSpace());
        if (space.code > MESSAGE)
            errors.Append(space);
    }
    std::string target = path;
    if (subFolder)
        target = EnsureTrailingChar(target + ToWindowsPath(subFolder), '\\');
    const InstallerStatus allowed = InstallerCanInstallToPath(target);
    if (allowed.code > MESSAGE)
        errors.Append(allowed);
    if (HasFailure(errors)) {
        ReportFailures(errors);
        Finish();
        return false;
    }
    BaseProductSpecific& rules = ProductRules();
    if (findInstall) {
        // HasApplicationAt also rewrites target, so the path registered and stored below is the
        // POSIX form with its trailing separator.
        if (!HasApplicationAt(target, rules.GetApplicationName()))
            return true;
        rules.RegisterInstallPath(target);
        Conditions::SetCondition("OptionsChanged", true);
        MainSymbols().SetSymbol("OriginalInstallPath", target);
        RunProductInstallTypeCheck();
    }
    // The state is written only after the checks have passed, so a refused path never replaces an
    // earlier one.
    state.installPath = target;
    state.dataSubPath = rules.GetDataSubPath();
    return true;
}

// ---- Operating-system checks

int CompareOSVersion(const InstallerOSVersion& a, const InstallerOSVersion& b)
{
    // The fourth number is compared last, after both service pack fields. With the first three
    // equal, service pack 1 outranks service pack 0 whatever the fourth numbers are.
    for (int field : {0, 1, 2, 4, 5, 3}) {
        if (a.value[field] < b.value[field])
            return -1;
        if (a.value[field] > b.value[field])
            return 1;
    }
    return 0;
}

// Fills only the first three fields; the others keep the defaults of InstallerOSVersion.
InstallerOSVersion GetRunningOSVersion()
{
    const Vantrell::Platform::OSRelease release = Vantrell::Platform::ReadOSReleaseSetting();
    InstallerOSVersion version;
    version.value[0] = release.major;
    version.value[1] = release.minor;
    version.value[2] = release.patch;
    return version;
}

// Reads a colon-separated list of versions such as "10,5" or "6,1-SP2 text". An item with the
// major and minor number of the running system ends the search and stays in record; otherwise
// record receives the lowest version read. On 10.14 the list "10,5" has no such item, so record
// becomes 10,5.
bool ParseWindowsVersion(const std::string& text, InstallerOSVersion& record)
{
    static const char kPattern[] =
        "^(\\d+)(?:,(\\d+))?(?:,(\\d+))?(?:,(\\d+))?(?:-SP(\\d+)(?:,(\\d+))?)?(?:\\s+.*)?$";
    const InstallerOSVersion running = GetRunningOSVersion();
    InstallerOSVersion best;
    // Starts above real versions so that the first item read replaces it. If no item can be read,
    // 99,99 is what the caller gets, and a running system with a major number below 99 compares as
    // too old.
    best.value[0] = 99;
    best.value[1] = 99;
    bool matched = false;
    std::vector<std::string> items;
    SplitString(text, ':', items);
    for (const std::string& item : items) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                                         &error, &offset, nullptr);
        matched = false;
        if (!code)
            continue;
        pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
        const int groups = match ? pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(item.data()), item.size(), 0, 0, match, nullptr) : -1;
        if (groups > 0) {
            matched = true;
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
            static const int kField[] = {0, 1, 2, 3, 4, 5};
            // pcre2_match returns one more than the highest group that took part: "10,5" gives 3,
            // so groups 1 and 2 fill the first two fields.
            for (int group = 1; group < groups && group <= 6; ++group) {
                // A group in the middle can be unset: in "6,1-SP2" groups 3 and 4 are missing
                // while group 5 holds the 2.
                if (ovector[2 * group] == PCRE2_UNSET)
                    continue;
                const std::string number = item.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
                record.value[kField[group - 1]] = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));
            }
        }
        if (match)
            pcre2_match_data_free(match);
        pcre2_code_free(code);
        if (!matched)
            continue;
        if (CompareOSVersion(best, record) > 0)
            best = record;
        if (record.value[0] == running.value[0] && record.value[1] == running.value[1])
            return true;
    }
    record = best;
    return matched;
}

// The result of the parse is not needed, since an unreadable list leaves 99,99 in record and the
// comparison then fails.
bool CheckSupportedOS()
{
    InstallerOSVersion record;
    ParseWindowsVersion(ProductDataTable().Substitute("{MacOS_SupportedOS}"), record);
    return CompareOSVersion(GetRunningOSVersion(), record) >= 0;
}

// A product that names no recommended system has nothing to fall short of, so the check passes.
bool CheckRecommendedOS()
{
    InstallerProductData& data = ProductDataTable();
    if (!data.HasSymbol("MacOS_RecommendedOS"))
        return true;
    InstallerOSVersion record;
    ParseWindowsVersion(data.Substitute("{MacOS_RecommendedOS}"), record);
    return CompareOSVersion(GetRunningOSVersion(), record) >= 0;
}

// Only an unsupported system stops the install. Falling short of the recommendations leads to a
// report, and the result is still true.
bool CheckSystemRequirements()
{
    if (InstallerEngine::Instance().ProductRules().SkipsSystemRequirements())
        return true;
    if (!Conditions::TestCondition("SupportedOS")) {
        SetInstallerError(2511, "");
        return false;
    }
    if (Conditions::TestCondition("RecommendedOS") && Conditions::TestCondition("EnoughRAM") &&
        Conditions::TestCondition("EnoughCPU"))
        return true;
    ReportRecommendedRequirements();
    return true;
}

void ReportRecommendedRequirements()
{
    if (!Conditions::TestCondition("EnoughRAM"))
        SetInstallerError(2512, "");
}
