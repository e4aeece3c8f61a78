#pragma once
// The version XML: one line that lists a program's component records for the version
// service,
//   <version program="P"><record program="p" component="c" version="v" />...</version>
// with no declaration and no white space between elements. Attribute values have "&", "<",
// ">" and '"' written as entities; every other byte goes out as it is.
#include "Packages/Version/ComponentRecord.h"

#include <string>
#include <vector>

namespace Version {

// Replaces out with the version XML of the program and the records, in list order.
void FormatVersionXml(std::string& out, const char* programName, const std::vector<ComponentRecord>& records);

// Appends the text with "&", "<", ">" and '"' escaped for a double-quoted attribute value.
void AppendXmlAttribute(std::string& out, const std::string& text);

} // namespace Version
