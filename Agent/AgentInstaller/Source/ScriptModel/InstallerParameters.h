#pragma once
// The installer parameters: 43 process-wide texts, addressed by index 0 to 42, through which the
// agent's update components hand run options to the installer (docs/installer-parameters.md
// lists every index). Written before a run and read during it; no lock.
#include <string>
#include <vector>

inline constexpr int kInstallerParameterCount = 43;

// Stores a copy at the index; index 20 also appends the value to the parameter list. An index
// outside 0 to 42 does nothing.
void SetInstallerParameter(const char* value, int index);
// The text at the index; empty when unset or when the index is outside 0 to 42.
const std::string& GetInstallerParameter(int index);
const std::vector<std::string>& GetInstallerParameterList();
void ClearInstallerParameters();
