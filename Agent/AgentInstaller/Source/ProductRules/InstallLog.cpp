/*
 * Gathers log lines in memory from any thread and appends them to a text file on request. Statuses
 * are turned into text, split into lines and queued under the mutex; writing takes the whole queue
 * at once and works on its own copy. The file name is shared under the same mutex and can be set
 * after lines have been gathered, as long as that happens before they are written or flushed.
 */
#include "ProductRules/InstallLog.h"

#include "ScriptModel/InstallerText.h"
#include "ScriptModel/LineFiles.h"

InstallLog& InstallLog::Instance()
{
    static InstallLog log;
    return log;
}

void InstallLog::SetFileName(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fileName_ = path;
}

std::string InstallLog::GetFileName()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fileName_;
}

void InstallLog::AddStatus(const InstallerStatus& status)
{
    if (status.message.empty())
        return;
    if (status.code == WARNING)
        AddText(FormatInstallerMessage("{Warning}: %s", status.message));
    else if (status.code == ERROR)
        AddText(FormatInstallerMessage("{Error}: %s", status.message));
    else
        AddText(status.message);
}

void InstallLog::AddText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t start = 0;
    // The rest after the last CR LF is stored even when empty: "a\r\nb\r\n" gives "a", "b" and "",
    // and an empty text gives one empty line.
    for (;;) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines_.push_back(text.substr(start));
            break;
        }
        lines_.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

void InstallLog::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool InstallLog::IsEmpty()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.empty();
}

InstallerStatus InstallLog::Write()
{
    std::vector<std::string> lines;
    std::string path;
    {
        // The lock covers only the swap and the copy of the name, so other threads can keep
        // logging during the file work. Lines added meanwhile go to the emptied queue.
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(lines_);
        path = fileName_;
    }
    if (path.empty())
        return InstallerStatus();
    LineWriter writer;
    InstallerStatus status = writer.Open(path);
    // Opening comes first to keep an existing log's content; the file is created only when that
    // fails.
    if (status.IsFailure()) {
        const InstallerStatus created = writer.Create(path);
        if (created.IsFailure())
            return created;
        status = InstallerStatus(); // a fresh status: the failed open's category must not stay
    }
    for (const std::string& line : lines)
        status.Keep(writer.WriteLine(line));
    status.Keep(writer.Close());
    return status;
}

std::string FormatInstallerStatusList(const InstallerStatusList& list)
{
    std::string text;
    for (const InstallerStatus& status : list) {
        // The separator depends on the text so far, so leading statuses without a message add
        // nothing. The messages "", A, "", B give A, an empty line, then B.
        if (!text.empty())
            text += "\r\n";
        if (!status.message.empty())
            text += InstallerStatus::CodeName(status);
    }
    return text;
}

// Each call here takes the mutex itself. Holding it across them would deadlock, since std::mutex
// is not recursive.
void InstallLog::Flush()
{
    if (IsEmpty())
        return;
    if (!GetFileName().empty())
        (void)Write();
    Clear();
}
