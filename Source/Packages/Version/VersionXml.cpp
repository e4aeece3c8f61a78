/*
 * Builds the version XML by plain string appends; every variable value passes through
 * AppendXmlAttribute, so that no name or version can end its attribute early.
 */
#include "Packages/Version/VersionXml.h"

namespace Version {

void AppendXmlAttribute(std::string& out, const std::string& text)
{
    // Each input byte is looked at once, so added entities are not escaped again, while "&amp;" in
    // the input becomes "&amp;amp;".
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
}

void FormatVersionXml(std::string& out, const char* programName, const std::vector<ComponentRecord>& records)
{
    // Cleared before programName is read, so that pointer must not point into out.
    out.clear();
    // Only an estimate, 168 bytes for two records; longer output still grows.
    out.reserve(40 + records.size() * 64);
    out += "<version program=\"";
    AppendXmlAttribute(out, programName ? programName : "");
    out += "\">";
    for (const ComponentRecord& record : records) {
        out += "<record program=\"";
        AppendXmlAttribute(out, record.program.ToString());
        out += "\" component=\"";
        AppendXmlAttribute(out, record.component.ToString());
        out += "\" version=\"";
        AppendXmlAttribute(out, record.version);
        out += "\" />";
    }
    out += "</version>";
}

} // namespace Version
