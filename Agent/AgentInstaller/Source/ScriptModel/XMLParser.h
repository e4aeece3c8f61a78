#pragma once
// The installer's event-driven XML reader over expat. Subclasses give the five handlers their
// meaning; each returns a status, and the parser keeps the worst one over its whole life.
//
// Documents come from tomes and downloads, so the reader keeps expat's defaults that matter for
// hostile input: no external-entity handler (external entities are never fetched or expanded),
// expat's amplification limits on, and a document over 64 MiB is refused before it is parsed.
#include "ScriptModel/InstallerStatus.h"

#include <cstdint>
#include <string>

struct XML_ParserStruct;
class HSFile;

inline constexpr uint64_t kXMLMaxDocumentSize = 64ull * 1024 * 1024;
inline constexpr uint32_t kXMLChunkSize = 131072;

class XMLParser {
public:
    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    InstallerStatus LoadXMLFromFile(const std::string& path);
    InstallerStatus LoadXMLFromArchive(uint64_t archive, const std::string& name);
    // The data file among the product's data folders of the archive; with `optional`, a file
    // that is not there gives SUCCESS without parsing.
    InstallerStatus LoadXMLFromDataSource(uint64_t archive, const std::string& name, bool optional = false);
    InstallerStatus LoadXMLFromMemory(const void* buffer, size_t count);
    // Parses an open file in 128 KiB chunks; the name is used in messages.
    InstallerStatus InternalLoad(HSFile* file, const std::string& name);

    const InstallerStatus& Status() const { return status_; }

protected:
    // The 1-based line of the tag being handled.
    unsigned CurrentLine() const;

    virtual InstallerStatus BeginParse() = 0;
    virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
    virtual InstallerStatus CharacterData(const char* data, int length) = 0;
    virtual InstallerStatus EndElement(const char* name) = 0;
    virtual InstallerStatus EndParse() = 0;
    // False for parsers that ignore text: expat then reports none (less work per document).
    virtual bool WantsCharacterData() const { return true; }

private:
    void Reset();
    static void OnStart(void* user, const char* name, const char** attributes);
    static void OnEnd(void* user, const char* name);
    static void OnData(void* user, const char* data, int length);

    InstallerStatus status_;
    XML_ParserStruct* parser_;
};

// Reads one symbol-table document (a single element of the expected name whose text is a
// symbol-table text) into a table.
class SymbolTable;
class SymbolTableParser : public XMLParser {
public:
    SymbolTableParser(SymbolTable& table, const char* element, bool clearFirst);

protected:
    InstallerStatus BeginParse() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* data, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndParse() override;

private:
    SymbolTable& table_;
    std::string element_;
    bool clearFirst_;
    bool collecting_ = false;
    std::string text_;
};
