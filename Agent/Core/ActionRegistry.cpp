/*
 * Keeps a map from action names to factories and turns a JSON command into a heap-allocated
 * action. Create takes the name from the object's first member and hands that member's value to
 * the new action as parameters; ExecuteFromJson creates, runs and deletes in one call.
 */
#include "Agent/Core/ActionRegistry.h"

#include "Agent/Core/AdminCommands.h"

namespace Agent {

std::map<std::string, Action::Factory>& StaticStringMap::Instance()
{
    static std::map<std::string, Action::Factory> registry;
    return registry;
}

bool Action::Register(const std::string& name, Factory factory)
{
    StaticStringMap::Instance().emplace(name, factory);
    // The constant result serves as the initialiser of kRegistration, which is how the call comes
    // to run before main.
    return true;
}

Action* Action::Create(const json::Object& object, std::string* error)
{
    auto fail = [error](const std::string& why) -> Action* {
        if (error)
            *error = why;
        return nullptr;
    };
    if (object.Empty())
        return fail("no action named");
    const json::Object::Member& first = *object.begin();
    const auto& registry = StaticStringMap::Instance();
    const auto entry = registry.find(first.name);
    if (entry == registry.end())
        return fail("unknown action: " + first.name);
    // A command from a client must not end the worker that reads it: parameters of the
    // wrong kind are an error answer, not an escaping exception.
    json::Object parameters;
    try {
        parameters = first.element.AsObject();
    } catch (const json::Exception&) {
        return fail("parameters of " + first.name + " are not an object");
    }
    Action* action = entry->second();
    if (!action)
        return fail("action could not be created: " + first.name);
    action->FromJson(parameters);
    return action;
}

bool Action::ExecuteFromJson(const json::Object& object, std::string* error)
{
    Action* action = Create(object, error);
    if (!action)
        return false;
    // A cross-cast from Action to the sibling base BaseRemoteCommand. An action without that base
    // gives null and counts as not done, with `error` left unwritten.
    auto* command = dynamic_cast<Admin::BaseRemoteCommand*>(action);
    const bool done = command && command->Run(Admin::kRunComplete) == Admin::kRunComplete;
    delete action;
    return done;
}

} // namespace Agent
