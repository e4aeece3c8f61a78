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
} // namespace AdminService

} // namespace Agent
