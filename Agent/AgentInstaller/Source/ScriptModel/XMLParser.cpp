/*
 * Drives expat over a document from a file, an archive or memory and turns its callbacks into the
 * virtual handlers. A load that passes its open and size checks resets expat, calls BeginParse,
 * feeds the document so that the handlers run, and calls EndParse if expat accepted it all.
 * Handler results gather in status_, which carries over from one load to the next.
 * SymbolTableParser uses these hooks to collect an element's text and pass it to the table at the
 * end tag.
 */
#include "ScriptModel/XMLParser.h"

#include "Packages/Tessar/SFile.h"
#include "Pipeline/InstallerFiles.h"
#include "ProductRules/DataSources.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/LineFiles.h"
#include "ScriptModel/SymbolTable.h"

#include <expat.h>

// The null encoding leaves the choice to the document's own declaration or byte order mark.
XMLParser::XMLParser() : parser_(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser()
{
    // Creation gives null when memory runs out, hence the test.
    if (parser_)
        XML_ParserFree(parser_);
}

unsigned XMLParser::CurrentLine() const
{
    return static_cast<unsigned>(XML_GetCurrentLineNumber(parser_));
}

void XMLParser::Reset()
{
    // The reset drops the handlers and the user pointer, so they are set again for every document.
    // WantsCharacterData is asked here and not in the constructor, where a subclass's override
    // would not be reached yet.
    XML_ParserReset(parser_, nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser_, WantsCharacterData() ? OnData : nullptr);
}

void XMLParser::OnStart(void* user, const char* name, const char** attributes)
{
    auto* self = static_cast<XMLParser*>(user);
    // A handler's error is kept but does not stop expat, so the handlers must cope with events
    // that follow their own failure.
    self->status_.Keep(self->StartElement(name, attributes));
}

void XMLParser::OnEnd(void* user, const char* name)
{
    auto* self = static_cast<XMLParser*>(user);
    self->status_.Keep(self->EndElement(name));
}

// The data is not null-terminated; only the length bounds it.
void XMLParser::OnData(void* user, const char* data, int length)
{
    auto* self = static_cast<XMLParser*>(user);
    self->status_.Keep(self->CharacterData(data, length));
}

// Size, read and expat failures return at once, so a subclass must not count on EndParse for
// cleanup after a failed document.
InstallerStatus XMLParser::InternalLoad(HSFile* file, const std::string& name)
{
    const std::string shown = ToPosixPath(name);
    const int64_t size = System_Tessar::IOUnit::GetSize(file);
    if (size < 0)
        return MakeInstallerError(FormatInstallerMessage("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)", 0, shown));
    if (static_cast<uint64_t>(size) > kXMLMaxDocumentSize)
        return MakeInstallerError(FormatInstallerMessage(
            "Document \"%s\" is larger than %u bytes. {ContactTechSupport} (XMLParser::InternalLoad)", shown,
            static_cast<unsigned>(kXMLMaxDocumentSize)));
    Reset();
    status_.Keep(BeginParse());
    uint64_t remaining = static_cast<uint64_t>(size);
    for (;;) {
        // The last chunk must be flagged so that expat checks the document is complete. 300000
        // bytes go as 131072, 131072 and 37856; exactly 131072 bytes go as one final chunk, with
        // no empty one after it.
        const bool final = remaining <= kXMLChunkSize;
        const uint32_t chunk = final ? static_cast<uint32_t>(remaining) : kXMLChunkSize;
        void* buffer = XML_GetBuffer(parser_, static_cast<int>(chunk));
        // An empty file still makes one pass with a zero-length final chunk, for which a null
        // buffer is allowed. Expat then rejects it as a document.
        if (!buffer && chunk > 0)
            return MakeInstallerError(FormatInstallerMessage(
                "Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                XML_ErrorString(XML_GetErrorCode(parser_)), static_cast<unsigned>(XML_GetCurrentLineNumber(parser_)),
                shown));
        if (chunk > 0 && !SFileReadFile(file, buffer, chunk, nullptr, 0))
            return MakeInstallerError(FormatInstallerMessage(
                "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)", 0, shown,
                GetMediaNameForPath(name)));
        if (XML_ParseBuffer(parser_, static_cast<int>(chunk), final) == XML_STATUS_ERROR)
            return MakeInstallerError(FormatInstallerMessage(
                "Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
                XML_ErrorString(XML_GetErrorCode(parser_)), static_cast<unsigned>(XML_GetCurrentLineNumber(parser_)),
                shown));
        if (final)
            break;
        remaining -= kXMLChunkSize;
    }
    status_.Keep(EndParse());
    return status_;
}

InstallerStatus XMLParser::LoadXMLFromFile(const std::string& path)
{
    InstallerFile file;
    status_.Keep(file.Open(path));
    // status_ may already hold an ERROR from an earlier load on this object; then the load ends
    // here even if the file opened.
    if (status_.code >= ERROR)
        return status_;
    return InternalLoad(file.FileHandle(), path);
}

InstallerStatus XMLParser::LoadXMLFromArchive(uint64_t archive, const std::string& name)
{
    TSRFile file;
    status_.Keep(TSRFile::Open(file, name, archive));
    if (status_.code >= ERROR)
        return status_;
    return InternalLoad(file.FileHandle(), name);
}

InstallerStatus XMLParser::LoadXMLFromDataSource(uint64_t archive, const std::string& name, bool optional)
{
    std::string member = GetProductDataFolder(archive, name);
    if (member.empty()) {
        // Not found and optional: the answer is a fresh SUCCESS, not the accumulated status_.
        if (optional)
            return InstallerStatus();
        // A required file is still tried under its plain name, so a missing one is reported by the
        // open.
        member = name;
    }
    TSRFile file;
    status_.Keep(TSRFile::Open(file, member, archive));
    if (status_.code >= ERROR)
        return status_;
    status_.Keep(InternalLoad(file.FileHandle(), member));
    return status_;
}

InstallerStatus XMLParser::LoadXMLFromMemory(const void* buffer, size_t count)
{
    // The limit also keeps the count within the int that XML_Parse takes.
    if (count > kXMLMaxDocumentSize)
        return MakeInstallerError(FormatInstallerMessage(
            "Document \"%s\" is larger than %u bytes. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)", "<memory>",
            static_cast<unsigned>(kXMLMaxDocumentSize)));
    Reset();
    status_.Keep(BeginParse());
    if (XML_Parse(parser_, static_cast<const char*>(buffer), static_cast<int>(count), 1) == XML_STATUS_ERROR)
        return MakeInstallerError(
            FormatInstallerMessage("Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                                   XML_ErrorString(XML_GetErrorCode(parser_)),
                                   static_cast<unsigned>(XML_GetCurrentLineNumber(parser_))));
    status_.Keep(EndParse());
    return status_;
}

// ---- SymbolTableParser

SymbolTableParser::SymbolTableParser(SymbolTable& table, const char* element, bool clearFirst)
    : table_(table), element_(element), clearFirst_(clearFirst)
{
    text_.reserve(4096);
}

InstallerStatus SymbolTableParser::BeginParse()
{
    // Clearing happens once parsing starts, so a file that fails to open or is too large leaves
    // the table as it was, while malformed XML leaves it cleared.
    if (clearFirst_)
        table_.Clear();
    collecting_ = false;
    text_.clear();
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**)
{
    // The error does not end the collecting. In an expected element holding a<b>c</b>d, both tags
    // of b report errors, yet the text becomes "acd".
    if (element_ != name)
        return MakeInstallerError(FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
    collecting_ = true;
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::CharacterData(const char* data, int length)
{
    // Expat may deliver one run of text in several calls, so the pieces are appended.
    if (collecting_ && length > 0)
        text_.append(data, static_cast<size_t>(length));
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name)
{
    if (element_ != name)
        return MakeInstallerError(FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
    LineReader reader;
    // The reader is given a pointer into text_, so the table must be read before the text is
    // cleared.
    reader.Attach(text_.data(), static_cast<uint32_t>(text_.size()));
    InstallerStatus status = table_.ReadTable(reader);
    text_.clear();
    collecting_ = false;
    return status;
}

InstallerStatus SymbolTableParser::EndParse()
{
    // Nothing is left to do, since the table was filled at the end tag.
    return InstallerStatus();
}
