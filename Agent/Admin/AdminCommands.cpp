#include "Agent/Admin/AdminCommands.h"

#include <atomic>

namespace Agent::Admin {
namespace {

std::atomic<int> gResult{kResultDisabled};
std::atomic<uint32_t> gCount{0};

int Answer()
{
    gCount.fetch_add(1, std::memory_order_relaxed);
    return gResult.load(std::memory_order_relaxed);
}

} // namespace

int CreateFolder(const std::string&) { return Answer(); }
int DeleteFolder(const std::string&) { return Answer(); }
int MovePath(const std::string&, const std::string&) { return Answer(); }
int FixFilePermissions(const std::string&) { return Answer(); }
int FixFolderPermissions(const std::string&) { return Answer(); }
int PreallocateFile(const std::string&, uint64_t, int) { return Answer(); }
int CreateLink(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&)
{
    return Answer();
}
void PingAdminAgent() {}

void SetCommandResult(int result) { gResult.store(result, std::memory_order_relaxed); }
int GetCommandResult() { return gResult.load(std::memory_order_relaxed); }
uint32_t GetCommandCount() { return gCount.load(std::memory_order_relaxed); }
void ResetCommandCount() { gCount.store(0, std::memory_order_relaxed); }

} // namespace Agent::Admin
