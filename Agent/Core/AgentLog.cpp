#include "Agent/Core/AgentLog.h"

#include "System/Lock.h"
#include "System/Memory.h"
#include "System/Log.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char g_runStamp[kRunStampSize];
Vantrell::Lock::OnceFlag g_runStampOnce;

void MakeRunStamp(void*)
{
    using namespace Vantrell;
    Memory::Fill(g_runStamp, sizeof g_runStamp, 0);
    Time::Calendar calendar{};
    Time::ToCalendarUTC(Time::ToLocal(Time::GetTimestamp()), &calendar);
    String::Format(g_runStamp, sizeof g_runStamp, "%04d%02d%02d-%02d%02d%02d%03d", calendar.year, calendar.month,
                   calendar.day, calendar.hour, calendar.minute, calendar.second, calendar.nanosecond / 1000000);
}

} // namespace

const char* GetRunStamp()
{
    // The run-once record's own check is the fast path once the stamp exists; reading the
    // buffer before it would race with the first call's writing.
    Vantrell::Lock::CallOnce(&g_runStampOnce, MakeRunStamp, nullptr);
    return g_runStamp;
}

void BuildLogFileName(const char* fileName, char* out, size_t size)
{
    using namespace Vantrell;
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (fileName == nullptr)
        fileName = "";
    const char* dot = String::FindLastChar(fileName, '.');
    if (dot != nullptr) {
        // The part before the dot: Copy takes at most size - 1 bytes, so a limit of the
        // part's length + 1 copies exactly the part.
        const size_t partLength = static_cast<size_t>(dot - fileName);
        String::Copy(out, fileName, partLength + 1 < size ? partLength + 1 : size);
        String::Append(out, "-", size);
        String::Append(out, GetRunStamp(), size);
        String::Append(out, dot, size);
    } else {
        String::Copy(out, fileName, size);
        String::Append(out, "-", size);
        String::Append(out, GetRunStamp(), size);
    }
}

void LogV(const char* fileName, int32_t channel, const char* format, va_list args)
{
    char name[kAgentLogNameSize];
    BuildLogFileName(fileName, name, sizeof name);
    Vantrell::Log::Write(channel, name, format, args);
}

void Log(const char* fileName, int32_t channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(fileName, channel, format, args);
    va_end(args);
}

namespace {

// Standard output that shows nothing (closed, or the null device): no echo is written.
bool CheckEchoDiscarded()
{
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) != 0)
        return true;
    static const dev_t nullDevice = [] {
        struct stat null {};
        return stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) ? null.st_rdev : dev_t(-1);
    }();
    return S_ISCHR(out.st_mode) && out.st_rdev == nullDevice;
}

// The answer is kept for a second: standard output is only ever redirected at start or by a
// test, and a busy server logs several entries a request.
constexpr uint32_t kEchoCheckMs = 1000;
constexpr uint64_t kEchoChecked = uint64_t(1) << 33;
constexpr uint64_t kEchoDiscarded = uint64_t(1) << 32;
std::atomic<uint64_t> g_echoCheck{0}; // the tick of the last check, with the two flags above

bool EchoDiscarded()
{
    const uint32_t now = Vantrell::Time::GetTickCount();
    const uint64_t last = g_echoCheck.load(std::memory_order_relaxed);
    if ((last & kEchoChecked) && Vantrell::Time::TickDelta(uint32_t(last), now) < kEchoCheckMs)
        return (last & kEchoDiscarded) != 0;
    const bool discarded = CheckEchoDiscarded();
    g_echoCheck.store(kEchoChecked | (discarded ? kEchoDiscarded : 0) | now, std::memory_order_relaxed);
    return discarded;
}

} // namespace

void LogAndPrint(const char* fileName, int32_t channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (EchoDiscarded()) {
        LogV(fileName, channel, format, args);
        va_end(args);
        return;
    }
    // Formatted once for the file and the echo; the echo leaves in one piece, since
    // line-buffered stdio would otherwise write each line on its own.
    char small[4096];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string large;
    const char* text = small;
    if (size_t(length) >= sizeof small) {
        large.resize(size_t(length) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        text = large.c_str();
    }
    va_end(again);
    Log(fileName, channel, "%s", text);
    std::fwrite(text, 1, size_t(length), stdout);
}

void FlushAgentLogs()
{
    Vantrell::Log::CloseFiles(0);
}


namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool ContainsNoCase(std::string_view text, std::string_view word)
{
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && Lower(text[i + k]) == word[k])
            ++k;
        if (k == word.size())
            return true;
    }
    return false;
}

} // namespace

std::string LoggableBody(const char* body, size_t length)
{
    if (!body)
        return std::string();
    std::string text(body, std::min(length, kLoggedBodyBytes));
    // Values of secret members: a quoted name holding "authorization" or "token", then ':'
    // and a quoted value.
    for (size_t at = 0; (at = text.find('"', at)) != std::string::npos;) {
        const size_t nameEnd = text.find('"', at + 1);
        if (nameEnd == std::string::npos)
            break;
        const std::string_view name(text.data() + at + 1, nameEnd - at - 1);
        size_t next = nameEnd + 1;
        if (ContainsNoCase(name, "authorization") || ContainsNoCase(name, "token")) {
            size_t i = next;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            if (i < text.size() && text[i] == ':') {
                ++i;
                while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                    ++i;
                if (i < text.size() && text[i] == '"') {
                    size_t k = i + 1;
                    for (; k < text.size() && text[k] != '"'; ++k)
                        text[k] = '*';
                    next = k + 1;
                }
            }
        }
        at = next;
    }
    // Anything that looks like a token.
    for (size_t i = 0; i < text.size();) {
        size_t k = i;
        while (k < text.size() && IsHexDigit(text[k]))
            ++k;
        if (k - i >= 32)
            std::fill(text.begin() + std::ptrdiff_t(i), text.begin() + std::ptrdiff_t(k), '*');
        i = k == i ? i + 1 : k;
    }
    if (length > kLoggedBodyBytes)
        text += "... (" + std::to_string(length) + " bytes)";
    return text;
}

