#pragma once
// The product rules' own symbol tables (the product definitions and the product data) and the
// product type code read from them.
#include "ScriptModel/SymbolTable.h"

// Product definitions ("product_defs"): missing keys stay in braces.
class InstallerProductDefs : public SymbolTable {};

// Product data ("product_data"): a missing "DisplayProductName" reads as "Installer", any
// other missing key as the empty text.
class InstallerProductData : public SymbolTable {
public:
    std::string LookupMissing(std::string_view key) const override;
};

InstallerProductDefs& ProductDefsTable();
InstallerProductData& ProductDataTable();

// "{ProductTypeCode}" of the product definitions; when that is missing or empty "{ProductCode}"
// of the main table; when that is empty "{ProductCode}" of the product definitions.
std::string GetProductTypeCode();
