#pragma once
// The administrator commands of the elevated agent, as the action registry knows them.
// Each class registers its name; what each command does comes with the elevated agent
// (docs/placeholders.md): until then a command keeps its parameters and does nothing.
#include "Agent/Core/ActionRegistry.h"
#include "System/Lock.h"

namespace Agent::Admin {

inline constexpr int kRunComplete = 3;

class BaseRemoteCommand : public Vantrell::Lock::RefCounted {
public:
    // Runs the command in a mode; answers the mode reached (kRunComplete when it ran to
    // completion).
    virtual int Run(int mode);
    const json::Object& Parameters() const { return parameters_; }

protected:
    bool StoreParameters(const json::Object& parameters);
    json::Object parameters_;
};

#define VANTRELL_ADMIN_COMMAND(Class, Name)                                                                           \
    class Class : public BaseRemoteCommand, public RegisteredAction<Class> {                                         \
    public:                                                                                                          \
        static constexpr const char* kName = Name;                                                                   \
        bool Execute() override { return Run(kRunComplete) == kRunComplete; }                                       \
        bool FromJson(const json::Object& parameters) override { return StoreParameters(parameters); }              \
    }

VANTRELL_ADMIN_COMMAND(CreateFolderCommand, "create_folder");
VANTRELL_ADMIN_COMMAND(CreateLinkCommand, "create_link");
VANTRELL_ADMIN_COMMAND(DeleteFileCommand, "delete_file");
VANTRELL_ADMIN_COMMAND(DeleteFolderCommand, "delete_folder");
VANTRELL_ADMIN_COMMAND(AddFirewallExceptionCommand, "disable_firewall");
VANTRELL_ADMIN_COMMAND(ExecuteBinaryCommand, "execute");
VANTRELL_ADMIN_COMMAND(FixFileAttributesCommand, "fix_file_attributes");
VANTRELL_ADMIN_COMMAND(FixFilePermissionsCommand, "fix_file_permissions");
VANTRELL_ADMIN_COMMAND(FixFolderPermissionsCommand, "fix_folder_permissions");
VANTRELL_ADMIN_COMMAND(MovePathCommand, "move_path");
VANTRELL_ADMIN_COMMAND(KeepAdminAliveCommand, "ping_task");
VANTRELL_ADMIN_COMMAND(PreallocateFileCommand, "preallocate_file");
VANTRELL_ADMIN_COMMAND(SetProcessTokenCommand, "set_process_token");

#undef VANTRELL_ADMIN_COMMAND

// The number of registered actions. Calling it from the program keeps these commands (and
// their registrations) linked in.
size_t RegisteredActionCount();

} // namespace Agent::Admin
