/*
 * Implements the status assignment rule and the helpers that lean on it. The makers pair a code
 * with a category: plain errors carry 111 and so fix the category of an uncategorised status that
 * takes them, while warnings and cancels carry 100 and leave it open. The list and queue functions
 * then scan, reduce or hand over such statuses.
 */
#include "ScriptModel/InstallerStatus.h"

InstallerStatus& InstallerStatus::operator=(const InstallerStatus& other)
{
    if (this == &other)
        return *this;
    code = other.code;
    message = other.message;
    // Code and message are already replaced at this point, so a status of category 111 that takes
    // a cancel of category 100 ends with code 4, the cancel's message and still 111.
    if (category == kInstallerNoCategory) {
        category = other.category;
        detail = other.detail;
    }
    return *this;
}

const InstallerCategory& DefaultInstallerCategory()
{
    static const InstallerCategory pair{kInstallerNoCategory, {}};
    return pair;
}

const InstallerCategory& MessageInstallerCategory()
{
    static const InstallerCategory pair{kInstallerCategoryMessage, {}};
    return pair;
}

const char* InstallerStatusCodeName(uint32_t code)
{
    // Indexed by the code itself, so the order must follow the enum. The padding makes each name
    // seven characters wide.
    static const char* const kNames[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    return code < 5 ? kNames[code] : "UNKNOWN";
}

std::string InstallerStatus::CodeName(const InstallerStatus& status)
{
    std::string line = InstallerStatusCodeName(status.code);
    line += ": ";
    line += status.message;
    if (line.size() > 4095)
        line.resize(4095);
    return line;
}

InstallerStatus MakeInstallerError(const std::string& message)
{
    return InstallerStatus(ERROR, message, MessageInstallerCategory());
}

InstallerStatus MakeInstallerErrorFromText(const char* text)
{
    return InstallerStatus(ERROR, text ? text : "", MessageInstallerCategory());
}

InstallerStatus MakeInstallerErrorWithDetail(const char* text, const InstallerCategory& category)
{
    return InstallerStatus(ERROR, text ? text : "", category);
}

InstallerStatus MakeInstallerWarning(const char* text)
{
    return InstallerStatus(WARNING, text ? text : "", DefaultInstallerCategory());
}

InstallerStatus MakeInstallerCancel(const char* text)
{
    return InstallerStatus(CANCEL, text ? text : "", DefaultInstallerCategory());
}

void AppendInstallerStatus(InstallerStatusList& list, const InstallerStatus& status)
{
    list.Append(status);
}

bool HasFailure(const InstallerStatusList& list)
{
    for (const InstallerStatus& status : list)
        if (status.IsFailure())
            return true;
    return false;
}

InstallerStatus WorstInstallerStatus(const InstallerStatusList& list)
{
    InstallerStatus worst;
    // Given errors A and B, both categorised, the result has B's message but A's category and
    // detail, because Keep goes through the assignment operator.
    for (const InstallerStatus& status : list)
        worst.Keep(status);
    return worst;
}

std::optional<InstallerStatus> TakeInstallerStatus(InstallerStatusQueue& queue)
{
    // The engine's status queue has one consumer (the install thread), so the front stays
    // in place between the copy and the pop.
    InstallerStatus* front = queue.Front();
    if (!front)
        return std::nullopt;
    std::optional<InstallerStatus> taken(std::in_place, *front);
    queue.PopFront();
    return taken;
}
