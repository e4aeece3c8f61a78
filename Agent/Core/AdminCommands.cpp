/*
 * Holds what the administrator commands share and registers each of them by name. Run answers 0,
 * which is not kRunComplete, so Execute and Action::ExecuteFromJson answer false for them.
 */
#include "Agent/Core/AdminCommands.h"

namespace Agent::Admin {

int BaseRemoteCommand::Run(int)
{
    // The commands' work comes with the elevated agent; nothing is done, so nothing is
    // reported complete.
    return 0;
}

size_t RegisteredActionCount()
{
    // Counts distinct names: two classes with the same name would count once.
    return StaticStringMap::Instance().size();
}

bool BaseRemoteCommand::StoreParameters(const json::Object& parameters)
{
    parameters_ = parameters;
    return true;
}

} // namespace Agent::Admin

// Each line instantiates the template for one class and thereby runs its registration. They stand
// at global scope because an explicit instantiation must be in a namespace enclosing the
// template's own.
VANTRELL_REGISTER_ACTION(Agent::Admin::CreateFolderCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::CreateLinkCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::DeleteFileCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::DeleteFolderCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::AddFirewallExceptionCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::ExecuteBinaryCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::FixFileAttributesCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::FixFilePermissionsCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::FixFolderPermissionsCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::MovePathCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::KeepAdminAliveCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::PreallocateFileCommand);
VANTRELL_REGISTER_ACTION(Agent::Admin::SetProcessTokenCommand);
