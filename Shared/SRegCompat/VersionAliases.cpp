/*
 * Registers an adapter through which component locators load alias paths from the preference
 * store.
 */
#include "Shared/SRegCompat/VersionAliases.h"

#include "Packages/Version/ComponentLocator.h"
#include "Shared/SRegCompat/SRegCompat.h"

namespace SRegCompat {
namespace {

bool ReadAlias(const char* key, const char* valueName, int32_t root, char* buffer, size_t size)
{
    // Every root other than 2 reads the current user's values.
    const uint32_t flags = root == 2 ? kFlagLocalMachine : kFlagCurrentUser;
    return LoadAlias(key, valueName, flags, buffer, size);
}

} // namespace

void InstallVersionAliasReader() { Version::SetAliasReader(&ReadAlias); }

} // namespace SRegCompat
