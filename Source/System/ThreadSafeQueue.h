#pragma once
// Double-ended queue guarded by its own recursive mutex. Every operation holds the mutex for
// its whole duration, so producers and consumers on different threads may share one queue.
#include "System/Lock.h"

#include <cstddef>
#include <deque>
#include <utility>

namespace Vantrell::Util {

template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() { Lock::MutexInit(&mutex_); }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual ~ThreadSafeQueue()
    {
        Clear();
        Lock::MutexDestroy(&mutex_);
    }

    // Appends a copy at the back.
    virtual void Push(const T& item)
    {
        Guard guard(&mutex_);
        items_.push_back(item);
    }

    // Address of the first element; null when the queue is empty. The element stays valid
    // while nobody else removes it (pushes at the back do not move it).
    virtual T* Front()
    {
        Guard guard(&mutex_);
        return items_.empty() ? nullptr : &items_.front();
    }

    // Copies the first element into out by assignment and removes it. False, with out
    // untouched, when the queue is empty.
    virtual bool TryPop(T& out)
    {
        Guard guard(&mutex_);
        if (items_.empty())
            return false;
        out = items_.front();
        items_.pop_front();
        return true;
    }

    // Removes the first element; false when the queue is empty.
    virtual bool PopFront()
    {
        Guard guard(&mutex_);
        if (items_.empty())
            return false;
        items_.pop_front();
        return true;
    }

    // Empties the queue. The removed elements are destroyed after the mutex is let go, so an
    // element whose destructor uses this queue cannot corrupt it.
    void Clear()
    {
        std::deque<T> removed;
        {
            Guard guard(&mutex_);
            removed.swap(items_);
        }
    }

    size_t Size()
    {
        Guard guard(&mutex_);
        return items_.size();
    }

    bool IsEmpty()
    {
        Guard guard(&mutex_);
        return items_.empty();
    }

private:
    struct Guard {
        explicit Guard(Lock::Mutex* mutex) : mutex(mutex) { Lock::MutexLock(mutex); }
        ~Guard() { Lock::MutexUnlock(mutex); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Lock::Mutex* mutex;
    };

    Lock::Mutex mutex_;
    std::deque<T> items_;
};

} // namespace Vantrell::Util
