#pragma once
// Post-update actions: what a product's configuration ("on_update_events") asks the agent
// to do in the product's install folder once an update has been applied: a firewall
// exception for a program, a configuration file to write, files or folders to remove.
//
// The paths come from a downloaded document, so every relative path is checked before it is
// used: absolute paths, ".." and empty components, NUL bytes and paths whose full form does
// not fit 1023 bytes are refused (never shortened), and the path is opened one component
// at a time beneath the install folder without following a symbolic link, so nothing
// outside the folder is read, written or removed. '\\' counts as a separator.
#include "Agent/Core/Scoped.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"

#include <memory>
#include <string>
#include <vector>

namespace Agent {

namespace UpdateEvent {

// One action. Execute gets the product's install folder.
class Impl {
public:
    virtual ~Impl() = default;
    virtual bool FromJson(const json::Object& object) = 0;
    virtual bool Execute(const std::string& installFolder) = 0;
};

// On this platform a firewall has no per-program exceptions to add: the action only logs
// and succeeds.
class FirewallException final : public Impl {
public:
    bool FromJson(const json::Object& object) override;
    bool Execute(const std::string& installFolder) override;
    std::string relativePath;
    std::string description;
};

// Replaces the file atomically with the contents (temporary file, fsync, rename).
class WriteConfigFile final : public Impl {
public:
    bool FromJson(const json::Object& object) override;
    bool Execute(const std::string& installFolder) override;
    std::string relativePath;
    std::string contents;
};

// Deletes each path that is a file; folders and missing paths are skipped.
class RemoveFiles final : public Impl {
public:
    bool FromJson(const json::Object& object) override;
    bool Execute(const std::string& installFolder) override;
    std::vector<std::string> relativePaths;
};

// Deletes each path that is a folder, with everything inside; files and missing paths are
// skipped. Links inside the tree are removed, never followed.
class RemoveFolders final : public Impl {
public:
    bool FromJson(const json::Object& object) override;
    bool Execute(const std::string& installFolder) override;
    std::vector<std::string> relativePaths;
};

// The action of a "type" text (compared ignoring case), null for any other.
std::unique_ptr<Impl> Create(const std::string& type);

} // namespace UpdateEvent

class OnUpdateEvent : public Vantrell::Lock::RefCounted {
public:
    explicit OnUpdateEvent(std::unique_ptr<UpdateEvent::Impl> impl) : impl_(std::move(impl)) {}
    // False for a missing or unknown "type" or missing members; `out` is then unchanged.
    static bool FromJson(const json::Object& object, Scoped<OnUpdateEvent>& out);
    bool Execute(const std::string& installFolder) { return impl_->Execute(installFolder); }
    UpdateEvent::Impl* Get() const { return impl_.get(); }

private:
    std::unique_ptr<UpdateEvent::Impl> impl_;
};

// Reads the actions of an "on_update_events" array; elements that are no valid action are
// skipped.
std::vector<Scoped<OnUpdateEvent>> ReadOnUpdateEvents(const json::Array& array);
// Runs the actions in order and stops at the first that fails; true when all succeeded.
bool RunOnUpdateEvents(const std::vector<Scoped<OnUpdateEvent>>& events, const std::string& installFolder);

} // namespace Agent
