#pragma once
// Reads an installer script into one flat list of operations, in document order. Conditional and
// dataset blocks are evaluated while reading (elements inside a skipped block create nothing),
// "replace" sets symbols at once, and the deprecated "copy", "extract" and "move" are rewritten
// into the elements that replace them. Nothing runs while the script is read.
#include "ScriptModel/Conditions.h"
#include "ScriptModel/OperationList.h"
#include "ScriptModel/XMLParser.h"

#include <string>

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
public:
    using Handler = InstallerStatus (*)(FileListParser&, const char**);

    explicit FileListParser(OperationList& list) : list_(list) {}

    // Runs the start or end handler of an element as if its tag had been read.
    InstallerStatus RunStart(const char* name, const char** attributes);
    InstallerStatus RunEnd(const char* name);

    bool IsSkippingElement() const { return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping(); }
    OperationList& List() { return list_; }
    unsigned Line() const { return CurrentLine(); }

protected:
    InstallerStatus BeginParse() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndParse() override { return InstallerStatus(); }
    bool WantsCharacterData() const override { return false; }

private:
    OperationList& list_;
};

// Reverts the main symbol table to its loaded values and reads the script into the list.
InstallerStatus LoadFileList(const std::string& path, OperationList& list);
InstallerStatus LoadFileListFromArchive(uint64_t archive, const std::string& name, OperationList& list);
