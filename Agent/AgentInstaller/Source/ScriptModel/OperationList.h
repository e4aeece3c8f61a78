#pragma once
// The engine's ordered list of the loaded script's operations, which it owns until the next load.
#include "Operations/FileOperation.h"

#include <vector>

class OperationList {
public:
    void Add(OperationPtr operation)
    {
        diskSpace_ += operation->diskSpace;
        operations_.push_back(std::move(operation));
    }
    void Clear()
    {
        operations_.clear();
        diskSpace_ = 0;
    }
    bool IsEmpty() const { return operations_.empty(); }
    size_t Size() const { return operations_.size(); }
    FileOperation& operator[](size_t index) const { return *operations_[index]; }
    uint64_t TotalDiskSpace() const { return diskSpace_; }
    void SetTotalDiskSpace(uint64_t total) { diskSpace_ = total; }

private:
    std::vector<OperationPtr> operations_;
    uint64_t diskSpace_ = 0;
};
