/*
 * Wraps one epoll descriptor, which the object owns and closes. Create has to succeed before
 * descriptors are added; Wait then translates the kernel's event bits into plain readable and
 * writable flags for the caller.
 */
#include "System/Platform/EventQueue.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace Vantrell::Platform {

namespace {
uint32_t Interest(bool read, bool write) {
    return (read ? uint32_t(EPOLLIN) : 0u) | (write ? uint32_t(EPOLLOUT) : 0u);
}
} // namespace

EventQueue::~EventQueue() { Close(); }

bool EventQueue::Create() {
    // A second Create starts with an empty queue; earlier registrations go with the old
    // descriptor.
    Close();
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    return fd_ >= 0;
}

void EventQueue::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool EventQueue::Add(int fd, bool read, bool write) {
    epoll_event event{};
    event.events = Interest(read, write);
    event.data.fd = fd;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventQueue::Modify(int fd, bool read, bool write) {
    epoll_event event{};
    event.events = Interest(read, write);
    event.data.fd = fd;
    return epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

bool EventQueue::Remove(int fd) {
    epoll_event unused{};
    return epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &unused) == 0;
}

int EventQueue::Wait(QueueEvent* events, int capacity, int timeoutMs) {
    constexpr int kMax = 64;
    epoll_event got[kMax];
    // One call delivers at most 64 events even to a larger array; being level-triggered, the rest
    // are reported by later calls.
    if (capacity > kMax)
        capacity = kMax;
    int n = epoll_wait(fd_, got, capacity, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        uint32_t bits = got[i].events;
        events[i].fd = got[i].data.fd;
        // A hang-up counts as readable so that the owner reads and meets the end of stream. An
        // error sets both flags, whichever direction the owner is waiting for.
        events[i].readable = (bits & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
        events[i].writable = (bits & (EPOLLOUT | EPOLLERR)) != 0;
    }
    return n;
}

} // namespace Vantrell::Platform
