#pragma once
// The registry of named actions: an administrator command arrives as a JSON object whose
// first member names the action and holds its parameters ({"create_folder": {...}}); the
// registry turns it into an object of the action's class.
//
// Each action class T derives from RegisteredAction<T> and has a static text member kName.
// Its registration runs before main, once per class, through the explicit instantiation
// of RegisteredAction<T> (VANTRELL_REGISTER_ACTION); the registry is built on first use,
// so the order of static initialisation does not matter. After start-up it is only read,
// without a lock. Names compare case-sensitively; the first registration of a name wins.
#include "Packages/Json/Json.h"

#include <map>
#include <string>

namespace Agent {

class Action {
public:
    using Factory = Action* (*)();

    Action() = default;
    virtual ~Action() = default;
    virtual bool Execute() = 0;
    virtual bool FromJson(const json::Object& parameters) = 0;

    // Inserts the name unless it is there already; always true.
    static bool Register(const std::string& name, Factory factory);
    // The action named by the object's first member, given a copy of that member's object.
    // Null when the object is empty, the name is unknown, the factory gives nothing or the
    // member is not an object; `error` (when given) then says why. The caller deletes the
    // action.
    static Action* Create(const json::Object& object, std::string* error = nullptr);
    // Create, then run the command: true exactly when it ran to completion.
    static bool ExecuteFromJson(const json::Object& object, std::string* error = nullptr);

    bool registered = false;
};

// The process's action registry.
struct StaticStringMap {
    static std::map<std::string, Action::Factory>& Instance();
};

template <class T>
class RegisteredAction : public Action {
public:
    RegisteredAction() { registered = kRegistration; }
    static Action* CreateInstance() { return static_cast<Action*>(new T); }
    static const bool kRegistration;
};

template <class T>
const bool RegisteredAction<T>::kRegistration = Action::Register(T::kName, &RegisteredAction<T>::CreateInstance);

} // namespace Agent

// Registers the action class before main.
#define VANTRELL_REGISTER_ACTION(T) template class Agent::RegisteredAction<T>
