/*
 * Keeps the two product symbol tables as process-wide objects, created on first use, and picks the
 * product type code from them and the main table.
 */
#include "ProductRules/ProductTables.h"

std::string InstallerProductData::LookupMissing(std::string_view key) const
{
    return key == "DisplayProductName" ? std::string("Installer") : std::string();
}

InstallerProductDefs& ProductDefsTable()
{
    static InstallerProductDefs table;
    return table;
}

InstallerProductData& ProductDataTable()
{
    static InstallerProductData table;
    return table;
}

std::string GetProductTypeCode()
{
    InstallerProductDefs& defs = ProductDefsTable();
    // A missing key would come back as the literal "{ProductTypeCode}", which is not empty and
    // would pass for a code, so its presence is tested first.
    if (defs.HasSymbol("ProductTypeCode")) {
        std::string code = defs.Substitute("{ProductTypeCode}");
        if (!code.empty())
            return code;
    }
    std::string code = MainSymbols().Substitute("{ProductCode}");
    if (!code.empty())
        return code;
    return defs.Substitute("{ProductCode}");
}
