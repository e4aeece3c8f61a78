#pragma once
// What the thread and thread pool tests share: a gate that entry functions wait on, and a
// poll for a condition that another thread makes true.
#include "System/Thread.h"

#include <atomic>

namespace Vantrell::ThreadTestSupport {

// A one-shot gate that entry functions wait on.
struct Gate {
    std::atomic<bool> isOpen{false};
    void Open()
    {
        isOpen.store(true);
        isOpen.notify_all();
    }
    void Wait()
    {
        while (!isOpen.load())
            isOpen.wait(false);
    }
};

// Polls the condition every millisecond for up to 10 s.
template <class Condition>
bool Eventually(Condition condition)
{
    for (int i = 0; i < 10000; ++i) {
        if (condition())
            return true;
        Thread::Sleep(1);
    }
    return condition();
}

} // namespace Vantrell::ThreadTestSupport
