// The agent's log test support, shared with the core's tests rather than copied.
#include "Agent/Core/tests/AgentLogTestSupport.cpp"
