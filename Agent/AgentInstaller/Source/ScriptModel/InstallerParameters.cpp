/*
 * Keeps the parameter texts in one function-local static table shared by the setter, the getters
 * and the clear. The getters return references into it, so a later set or clear changes what an
 * earlier caller still holds.
 */
#include "ScriptModel/InstallerParameters.h"

#include <array>

namespace {

struct ParameterTable {
    std::array<std::string, kInstallerParameterCount> values;
    std::vector<std::string> list;
};

ParameterTable& Table()
{
    static ParameterTable table;
    return table;
}

constexpr int kListIndex = 20;

} // namespace

void SetInstallerParameter(const char* value, int index)
{
    if (index < 0 || index >= kInstallerParameterCount)
        return;
    ParameterTable& table = Table();
    table.values[index] = value ? value : "";
    // The slot keeps the latest text while the list gathers them: setting a, then b leaves b in
    // the slot and a, b in the list.
    if (index == kListIndex)
        table.list.push_back(table.values[index]);
}

const std::string& GetInstallerParameter(int index)
{
    static const std::string empty;
    if (index < 0 || index >= kInstallerParameterCount)
        return empty;
    return Table().values[index];
}

const std::vector<std::string>& GetInstallerParameterList()
{
    return Table().list;
}

void ClearInstallerParameters()
{
    ParameterTable& table = Table();
    for (std::string& value : table.values)
        value.clear();
    table.list.clear();
}
