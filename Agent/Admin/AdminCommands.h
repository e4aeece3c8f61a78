#pragma once
// Administrator commands that the installer asks of the elevated agent.
//
// Until the elevated agent exists these answer one configured result and touch nothing:
// 3 done, 4 failed, 1 the user declined the elevation, 2 the elevated service is disabled
// (the default). docs/placeholders.md has the row.
#include <cstdint>
#include <string>
#include <vector>

namespace Agent::Admin {

inline constexpr int kResultCanceled = 1;
inline constexpr int kResultDisabled = 2;
inline constexpr int kResultDone = 3;
inline constexpr int kResultFailed = 4;

int CreateFolder(const std::string& path);
int DeleteFolder(const std::string& path);
int MovePath(const std::string& from, const std::string& to);
int FixFilePermissions(const std::string& path);
int FixFolderPermissions(const std::string& path);
int PreallocateFile(const std::string& path, uint64_t size, int mode);
int CreateLink(const std::string& target, const std::string& link, const std::string& arguments,
               const std::string& workingFolder, const std::string& description, const std::string& applicationId);
void PingAdminAgent();
// Runs the program with the arguments and waits for it. Until the elevated agent exists it
// runs as the agent's own user: 3 when the program exits with 0, otherwise 4 when the agent
// runs as root and 0 when it does not (no elevated agent can be started).
int ExecuteBinary(const std::string& path, const std::vector<std::string>& arguments, bool wait, bool elevateIfNeeded);

// The answer every command gives (default 2), and how many commands were asked since the last
// reset; for the installer harness and tests.
void SetCommandResult(int result);
int GetCommandResult();
uint32_t GetCommandCount();
void ResetCommandCount();

} // namespace Agent::Admin
