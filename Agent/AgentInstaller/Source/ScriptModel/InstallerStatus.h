#pragma once
// The outcome of every installer step: a severity code, a message made of localization keys in
// braces, a failure category and a detail text for that category.
//
// Assignment is not a plain copy: once a status holds a category other than 100, later
// assignments change its code and message but keep its category and detail, so the first
// categorised failure that reaches a running status decides its category. Copy construction
// copies everything. Containers that shift elements by assignment would therefore corrupt
// categories: keep statuses in InstallerStatusList, which only appends.
#include "System/ThreadSafeQueue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum InstallerStatusCode : uint32_t {
    SUCCESS = 0,
    MESSAGE = 1,
    WARNING = 2,
    ERROR = 3,
    CANCEL = 4,
};

inline constexpr uint32_t kInstallerNoCategory = 100;
inline constexpr uint32_t kInstallerCategoryMessage = 111;

// A category number with the detail text that belongs to it.
struct InstallerCategory {
    uint32_t category = kInstallerNoCategory;
    std::string detail;
};

// The shared pairs: category 100 with no detail, and category 111 with no detail.
const InstallerCategory& DefaultInstallerCategory();
const InstallerCategory& MessageInstallerCategory();

class InstallerStatus {
public:
    InstallerStatus() = default;
    explicit InstallerStatus(uint32_t code) : code(code) {}
    InstallerStatus(uint32_t code, std::string message, const InstallerCategory& category)
        : code(code), message(std::move(message)), category(category.category), detail(category.detail)
    {
    }
    InstallerStatus(const InstallerStatus&) = default;
    // Takes code and message; category and detail only while this status has none (100).
    InstallerStatus& operator=(const InstallerStatus& other);

    bool IsFailure() const { return code > WARNING; }
    // The status line "%s: %s" of the code name and the message.
    static std::string CodeName(const InstallerStatus& status);
    // Keeps the more severe of the two: the other status is assigned when its code is at
    // least this one's (the later of two equal codes wins).
    void Keep(const InstallerStatus& other)
    {
        if (other.code >= code)
            *this = other;
    }

    uint32_t code = SUCCESS;
    std::string message;
    uint32_t category = kInstallerNoCategory;
    std::string detail;
};

// "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"; "UNKNOWN" for other codes.
const char* InstallerStatusCodeName(uint32_t code);

InstallerStatus MakeInstallerError(const std::string& message);
InstallerStatus MakeInstallerErrorFromText(const char* text);
InstallerStatus MakeInstallerErrorWithDetail(const char* text, const InstallerCategory& category);
InstallerStatus MakeInstallerWarning(const char* text);
InstallerStatus MakeInstallerCancel(const char* text);

// An ordered list of statuses that only grows at its end, so no element is ever assigned over.
class InstallerStatusList {
public:
    void Append(const InstallerStatus& status) { items_.push_back(status); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const InstallerStatus& operator[](size_t index) const { return items_[index]; }
    std::vector<InstallerStatus>::const_iterator begin() const { return items_.begin(); }
    std::vector<InstallerStatus>::const_iterator end() const { return items_.end(); }
    void clear() { items_.clear(); }

private:
    std::vector<InstallerStatus> items_;
};

void AppendInstallerStatus(InstallerStatusList& list, const InstallerStatus& status);
bool HasFailure(const InstallerStatusList& list);
// The worst status of the list under the keeping rule; SUCCESS for an empty list.
InstallerStatus WorstInstallerStatus(const InstallerStatusList& list);

using InstallerStatusQueue = Vantrell::Util::ThreadSafeQueue<InstallerStatus>;
// Takes the front of the queue as a new status (copy construction, so its category is its
// own, never one left behind by an earlier status); nothing when the queue is empty.
std::optional<InstallerStatus> TakeInstallerStatus(InstallerStatusQueue& queue);
