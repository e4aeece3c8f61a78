#pragma once
// Line-oriented text: LineReader is a cursor over bytes already in memory that hands out lines
// and blank-separated tokens; LineWriter is an InstallerFile with a 4096-byte write buffer that
// writes "\r\n"-terminated lines, appending to an existing file.
#include "Pipeline/InstallerFiles.h"
#include "ScriptModel/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

class LineReader {
public:
    // The bytes belong to the caller and must outlive the reader.
    InstallerStatus Attach(const void* text, uint32_t length);
    bool AtEnd() const { return position_ >= length_; }
    // Steps over spaces, tabs and NUL bytes.
    void SkipBlanks();
    // The bytes up to the next CR or LF (or the end), then one line ending: CR LF, CR or LF.
    std::string ReadLine();
    // The bytes up to the next NUL or white-space byte, then the spaces, tabs and NUL bytes
    // after it (not line endings).
    std::string ReadToken();
    // One "key value" line of a symbol-table text: blanks, the key token, the rest of the line
    // as the value, cut before its first '#'.
    void ReadKeyValue(std::string& key, std::string& value);
    uint32_t Position() const { return position_; }

private:
    const char* text_ = nullptr;
    uint32_t length_ = 0;
    uint32_t position_ = 0;
};

class LineWriter : public InstallerFile {
public:
    LineWriter();
    ~LineWriter() override;

    // Opens an existing file and moves to its end.
    InstallerStatus Open(const std::string& path);
    // Buffers the text; at 4096 buffered bytes or more the whole buffer is written at once.
    InstallerStatus Write(const std::string& text);
    InstallerStatus WriteLine(const std::string& text);
    // Writes the buffer when a file is open (the buffer is emptied whatever the outcome);
    // without a file the bytes stay buffered.
    InstallerStatus Flush();
    InstallerStatus Close();

    size_t Buffered() const { return buffer_.size(); }

private:
    std::vector<char> buffer_;
};
