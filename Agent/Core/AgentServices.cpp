#include "Agent/Core/AgentServices.h"

#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceDatabaseFile.h"
#include "System/File.h"
#include "System/Platform/BundleLocation.h"

namespace Agent {

// ---- Crash handling

uint32_t MakeProjectNumber(uint32_t project, uint32_t subProject)
{
    return ((((project % 100) + 1900) * 100 + subProject % 10) * 10 + 1) * 10 + 1;
}

std::string LocateCrashReporter(const std::vector<std::string>& names, const std::string& folder)
{
    for (const std::string& name : names) {
        std::string bundle = folder;
        if (!bundle.empty() && bundle.back() != '/')
            bundle += '/';
        bundle += name;
        if (Vantrell::File::GetFileType(bundle.c_str()) != Vantrell::File::kTypeDirectory)
            continue;
        const std::string executable = Vantrell::Platform::BundleExecutablePath(bundle);
        if (!executable.empty() && Vantrell::File::GetFileType(executable.c_str()) != Vantrell::File::kTypeMissing)
            return executable;
    }
    return {};
}

bool InstallCrashHandlers(const CrashConfig&)
{
    // The crash facility is not built yet: no handler is installed.
    return false;
}

// ---- Resource database

namespace ResourceDatabaseService {

void Shutdown()
{
    // Without a database there is nothing to abort or save, but the long operations are
    // still waited for.
    if (!ResourceDatabase::Instance())
        ConcurrencyGuard::WaitForIdle();
    ResourceDatabase::Shutdown();
}

bool Save() { return SaveResourceDatabase(); }

} // namespace ResourceDatabaseService

} // namespace Agent
