#include "internal/platform/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "internal/platform/text.h"

namespace platform {

using tessel::Error;

std::expected<std::unique_ptr<EventLoop>, Error> EventLoop::New() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return std::unexpected(sysError("epoll", errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(ep);
    return std::unexpected(sysError("eventfd", e));
  }
  // The wake-up descriptor is the one registered without an object.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    const int e = errno;
    ::close(wake);
    ::close(ep);
    return std::unexpected(sysError("epoll_ctl", e));
  }
  std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop(ep, wake));
  if (loop == nullptr) {
    ::close(wake);
    ::close(ep);
    return std::unexpected(sysError("event loop", ENOMEM));
  }
  // Arming a timer then never needs memory.
  try {
    loop->timers.reserve(8);
  } catch (const std::bad_alloc&) {
    return std::unexpected(sysError("event loop", ENOMEM));
  }
  return loop;
}

EventLoop::~EventLoop() {
  ::close(wakefd);
  ::close(epfd);
}

Error EventLoop::Watch(int fd, std::uint32_t events, Pollable& p) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &p;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return sysError("epoll_ctl", errno);
  return Error();
}

bool EventLoop::Post(std::function<void()> task) {
  bool wakeUp = false;
  try {
    std::lock_guard lock(mu);
    posted.push_back(std::move(task));
    wakeUp = !std::exchange(woken, true);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (wakeUp) wake();
  return true;
}

void EventLoop::Stop() {
  stopping.store(true);
  wake();
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses a write, which no number of wake-ups reaches.
  while (::write(wakefd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::Arm(LoopTimer& t, Clock::time_point when) {
  t.when = when;
  if (t.armed) return;
  t.armed = true;
  timers.push_back(&t);
}

void EventLoop::Disarm(LoopTimer& t) {
  if (!t.armed) return;
  t.armed = false;
  std::erase(timers, &t);
}

void EventLoop::runTasks() {
  std::uint64_t count = 0;
  while (::read(wakefd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    running.swap(posted);
    woken = false;
  }
  for (auto& task : running) task();
  running.clear();
}

void EventLoop::runTimers(Clock::time_point now) {
  // A timer that fires may arm or disarm others, so the due ones are taken out first.
  std::array<LoopTimer*, 8> due{};
  std::size_t n = 0;
  for (LoopTimer* t : timers) {
    if (t->when <= now && n < due.size()) due[n++] = t;
  }
  for (std::size_t i = 0; i < n; ++i) Disarm(*due[i]);
  for (std::size_t i = 0; i < n; ++i) due[i]->fire();
}

int EventLoop::timeoutMillis(Clock::time_point now) const {
  if (timers.empty()) return -1;
  Clock::time_point first = Clock::time_point::max();
  for (const LoopTimer* t : timers) first = std::min(first, t->when);
  if (first <= now) return 0;
  // Rounded up, so that the wait never ends before the timer is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

Error EventLoop::Run() {
  std::array<epoll_event, 256> events;
  while (!stopping.load(std::memory_order_relaxed)) {
    const int timeout = timeoutMillis(timers.empty() ? Clock::time_point() : Clock::now());
    const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("epoll_wait", errno);
    }
    // Tasks and timers run after the events of the wait: they may close connections,
    // whose events could still be further down the list.
    bool tasks = false;
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pollable*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (p == nullptr) {
        tasks = true;
      } else {
        p->OnEvents(events[static_cast<std::size_t>(i)].events);
      }
    }
    if (tasks) runTasks();
    if (!timers.empty()) runTimers(Clock::now());
  }
  return Error();
}

}  // namespace platform
