/*
 * Reads lines and tokens from a caller's memory and writes lines to a file through a buffer. The
 * reader's methods share one position that only moves forward until the next Attach, so each call
 * continues where the last one stopped. The writer collects bytes until its threshold or an
 * explicit flush, and closing flushes first.
 */
#include "ScriptModel/LineFiles.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }
// White space of the "C" classification: space, tab, LF, VT, FF, CR.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr size_t kWriteBuffer = 4096;

} // namespace

InstallerStatus LineReader::Attach(const void* text, uint32_t length)
{
    text_ = static_cast<const char*>(text);
    // A null text becomes an empty one, so the length check guards every later access.
    length_ = text_ ? length : 0;
    position_ = 0;
    return InstallerStatus();
}

void LineReader::SkipBlanks()
{
    while (position_ < length_ && IsBlank(text_[position_]))
        ++position_;
}

std::string LineReader::ReadLine()
{
    const uint32_t start = position_;
    while (position_ < length_ && text_[position_] != '\r' && text_[position_] != '\n')
        ++position_;
    std::string line(text_ ? text_ + start : "", position_ - start);
    // The length is tested first, so a CR as the last byte is not followed by a read past the end;
    // it is then consumed alone below.
    if (length_ - position_ >= 2 && text_[position_] == '\r' && text_[position_ + 1] == '\n')
        position_ += 2;
    else if (position_ < length_)
        ++position_;
    return line;
}

std::string LineReader::ReadToken()
{
    const uint32_t start = position_;
    while (position_ < length_ && text_[position_] != '\0' && !IsSpace(text_[position_]))
        ++position_;
    std::string token(text_ ? text_ + start : "", position_ - start);
    SkipBlanks();
    return token;
}

void LineReader::ReadKeyValue(std::string& key, std::string& value)
{
    SkipBlanks();
    // "Name  Red # note" gives the key "Name" and the value "Red ", with its trailing space. After
    // a key alone on its line, ReadToken stops at the line ending, so ReadLine returns an empty
    // value and does not take the next line.
    key = ReadToken();
    value = ReadLine();
    const size_t comment = value.find('#');
    if (comment != std::string::npos)
        value.resize(comment);
}

LineWriter::LineWriter()
{
    buffer_.reserve(kWriteBuffer);
}

LineWriter::~LineWriter()
{
    Close();
}

InstallerStatus LineWriter::Open(const std::string& path)
{
    InstallerStatus status = InstallerFile::Open(path);
    if (!status.IsFailure())
        System_Tessar::IOUnit::Seek(FileHandle(), 0, 2);
    return status;
}

InstallerStatus LineWriter::Write(const std::string& text)
{
    buffer_.insert(buffer_.end(), text.begin(), text.end());
    if (buffer_.size() < kWriteBuffer)
        return InstallerStatus();
    return Flush();
}

InstallerStatus LineWriter::WriteLine(const std::string& text)
{
    // Joined first, so that the text and its line ending reach the buffer in one Write and no
    // flush falls between them.
    std::string line;
    line.reserve(text.size() + 2);
    line += text;
    line += "\r\n";
    return Write(line);
}

InstallerStatus LineWriter::Flush()
{
    if (!IsOpen() || buffer_.empty())
        return InstallerStatus();
    InstallerStatus status = InstallerFile::Overwrite(static_cast<uint32_t>(buffer_.size()), buffer_.data());
    buffer_.clear();
    return status;
}

InstallerStatus LineWriter::Close()
{
    // Must come before the file is closed, since Flush writes only while it is open.
    InstallerStatus status = Flush();
    status.Keep(InstallerFile::Close());
    // Flush leaves the bytes in place when no file is open; they are dropped here so they cannot
    // end up in a file opened later.
    if (!IsOpen())
        buffer_.clear();
    return status;
}
