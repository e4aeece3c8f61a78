#pragma once
// The base of every operation of an installer script, the family bases, the attribute setter
// forms every operation class uses, and the stand-in for classes that are not built yet.
//
// The script parser calls a class's static Create with the element's attribute array (name,
// value, ..., null); the passes then call the same virtual operation on every operation of the
// list, in order, once per pass.
#include "Operations/UninstallInfo.h"
#include "ScriptModel/AttributeParser.h"
#include "ScriptModel/InstallerStatus.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FileOperation {
public:
    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    virtual InstallerStatus Validate() = 0;
    virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
    virtual InstallerStatus ConflictCheck() { return InstallerStatus(); }
    virtual InstallerStatus Preflight() { return InstallerStatus(); }
    virtual InstallerStatus Preload() { return InstallerStatus(); }
    // Advances the run's progress by the operation's normalised weight.
    virtual void AdvanceProgress();
    virtual InstallerStatus Execute() = 0;
    virtual InstallerStatus Postflight() { return InstallerStatus(); }
    // 2: wait for every pending installer job before this operation executes.
    virtual uint32_t GetJobWaitFlags() const { return 2; }

    // For dumps only (installer-run parse): the class's name and its fields as name="value".
    virtual const char* ClassName() const = 0;
    virtual std::string DescribeFields() const { return {}; }

    float weight = 0;
    uint64_t diskSpace = 0;
};

using OperationPtr = std::unique_ptr<FileOperation>;

// "Operation %s is not built yet. (FileOperation)".
InstallerStatus OperationNotBuilt(const char* name);

// ---- Setter forms of the attribute tables
// text: one substitution pass with the main symbol table.
InstallerStatus SetTextAttribute(std::string& field, const char* value);
// flag and number: substituted, then read as atoi reads (clamped to 32 bits).
InstallerStatus SetFlagAttribute(bool& field, const char* value);
InstallerStatus SetNumberAttribute(int32_t& field, const char* value);
// keyword: the raw value looked up; an unknown word leaves the field and gives ERROR with the
// class's message (a format with one "%s" for the word).
InstallerStatus SetKeywordAttribute(uint32_t& field, const KeywordTable& table, const char* value, const char* message);
InstallerStatus SetConflictAttribute(ConflictResolution& field, const char* value);
InstallerStatus SetUninstallAttribute(UninstallInfo& field, const char* value);

// ---- Families

class Message : public FileOperation {
public:
    InstallerStatus Validate() override { return status; }
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Builds the status the validating pass reports from the attribute text.
    virtual InstallerStatus SetMessage(const char* text) = 0;
    std::string DescribeFields() const override;

    InstallerStatus status;
};

class CloseSourceOrTargetPath : public FileOperation {
public:
    virtual InstallerStatus ClearCurrentPath() = 0;
};

class OpenSourceOrTargetPath : public FileOperation {
public:
    virtual void SetCurrentPath(const std::string& folder) = 0;
};

class GamesExplorerTask : public FileOperation {
public:
    virtual InstallerStatus AddTask() = 0;
};

// ---- Classes whose own Part is not built yet: they keep their attribute pairs as given and
// fail Validate and Execute, so that no run can succeed over them.
template <class Base>
class PendingOperation : public Base {
public:
    InstallerStatus Validate() override { return OperationNotBuilt(this->ClassName()); }
    InstallerStatus Execute() override { return OperationNotBuilt(this->ClassName()); }
    std::string DescribeFields() const override
    {
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            if (!text.empty())
                text += ' ';
            text += Name(i);
            text += "=\"";
            text += Value(i);
            text += '"';
        }
        return text;
    }

    // The pairs as given, kept in one block (name, NUL, value, NUL, ...): inside the object when
    // they fit, so that most operations of a script cost one allocation.
    void Keep(const char** attributes)
    {
        size_t size = 0;
        for (const char** pair = attributes; pair && pair[0]; pair += 2)
            size += std::strlen(pair[0]) + std::strlen(pair[1] ? pair[1] : "") + 2;
        char* block = inline_;
        if (size > sizeof inline_) {
            heap_ = std::make_unique<char[]>(size);
            block = heap_.get();
        }
        data_ = block;
        for (const char** pair = attributes; pair && pair[0]; pair += 2) {
            for (const char* text : {pair[0], pair[1] ? pair[1] : ""}) {
                const size_t length = std::strlen(text) + 1;
                std::memcpy(block, text, length);
                block += length;
            }
            ++count;
        }
    }
    const char* Name(size_t index) const { return Field(index * 2); }
    const char* Value(size_t index) const { return Field(index * 2 + 1); }

    size_t count = 0;

private:
    const char* Field(size_t field) const
    {
        const char* p = data_;
        for (; field > 0; --field)
            p += std::strlen(p) + 1;
        return p;
    }

    const char* data_ = inline_;
    std::unique_ptr<char[]> heap_;
    char inline_[96];
};

// The factory forms.
// Classes with attributes not built yet: the operation keeps every pair; SUCCESS.
template <class Op>
InstallerStatus CreatePending(OperationPtr& out, const char** attributes)
{
    auto op = std::make_unique<Op>();
    op->Keep(attributes);
    out = std::move(op);
    return InstallerStatus();
}

// End-tag classes: always an operation; the attributes are not looked at.
template <class Op>
InstallerStatus CreateAtEnd(OperationPtr& out, const char**)
{
    out = std::make_unique<Op>();
    return InstallerStatus();
}

// Classes without attributes: any attribute is an ERROR and no operation.
InstallerStatus CreateWithoutAttributes(OperationPtr& out, const char** attributes, OperationPtr made, const char* where);
