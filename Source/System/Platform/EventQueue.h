#pragma once
// A kernel queue of descriptor readiness events (epoll), in the shape the servers of the
// library use: register a descriptor for reading and/or writing, wait for what is ready.
// Level-triggered: a descriptor stays reported while it is ready.
#include <cstdint>

namespace Vantrell::Platform {

struct QueueEvent {
    int fd;
    bool readable; // data, a pending connection, end of stream or an error
    bool writable;
};

class EventQueue {
public:
    EventQueue() = default;
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    bool Create(); // false (errno set) when the kernel refuses
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Adds fd with the given interest; false (errno set) on failure.
    bool Add(int fd, bool read, bool write);
    // Changes the interest of a registered descriptor; no interest keeps it registered but silent.
    bool Modify(int fd, bool read, bool write);
    // Forgets fd; call before closing it.
    bool Remove(int fd);

    // Waits up to timeoutMs (negative: no limit) and stores at most capacity events.
    // Returns their count, 0 on time-out, -1 on failure (errno set; EINTR counts as 0).
    int Wait(QueueEvent* events, int capacity, int timeoutMs);

private:
    int fd_ = -1;
};

} // namespace Vantrell::Platform
