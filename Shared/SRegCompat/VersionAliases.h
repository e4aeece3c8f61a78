#pragma once
// Connects the component locators of the core library to the preference store: install
// folders are read as alias values (plain paths) of the current user (root 1) or the
// machine-wide preferences (root 2).
namespace SRegCompat {

// Sets the locators' alias reader to LoadAlias; call once at start-up.
void InstallVersionAliasReader();

} // namespace SRegCompat
