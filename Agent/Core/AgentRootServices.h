#pragma once
// What "/agent" asks of components that are not built yet: the agent's self-update task and
// the repair of the data folder's permissions through the elevated agent. Each call does
// the least that is true until its component exists and never reports work it did not do
// (docs/placeholders.md).
#include <string>

namespace Agent {

class AgentProduct;
class IAsyncHandler;

namespace SelfUpdateService {
// A new, not yet started self-update task ("Agent Self Update") for the agent's product,
// count 0 (the caller takes the first reference); null when there is none to make.
IAsyncHandler* CreateSelfUpdateTask(AgentProduct* product);
} // namespace SelfUpdateService

namespace AdminService {
// Repairs the permissions and attributes of the folder and everything in it; false when
// nothing was repaired.
bool RepairPermissions(const std::string& path, bool repair);
// True when the folder exists on the local disk and every folder in it (recursive: the
// whole tree, links not followed) is readable, writable and searchable and every file
// readable and writable for the agent. Changes nothing.
bool CheckPermissions(const std::string& path, bool recursive);
// Replaces both answers (tests stand in for the elevated agent); null restores them.
using PermissionCall = bool (*)(const std::string& path, bool recursive);
void SetPermissionCalls(PermissionCall check, PermissionCall repair);
} // namespace AdminService

} // namespace Agent
