#ifndef INTERNAL_PLATFORM_LOOP_H_
#define INTERNAL_PLATFORM_LOOP_H_

// An event loop over epoll, one per serving thread: descriptors registered once and
// reported to the object watching them, tasks handed over from other threads, and a few
// timers, all run on the loop's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// Pollable is what a loop reports a watched descriptor's readiness to.
class Pollable {
 public:
  // OnEvents is called on the loop's thread with the epoll events that came.
  virtual void OnEvents(std::uint32_t events) = 0;

 protected:
  ~Pollable() = default;
};

// LoopTimer is a one-shot timer of one loop. It is armed with EventLoop::Arm, and runs
// on the loop's thread once its time has come, unless it was disarmed before.
struct LoopTimer {
  explicit LoopTimer(std::function<void()> f) : fire(std::move(f)) {}
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  std::function<void()> fire;
  Clock::time_point when{};
  bool armed = false;
};

// EventLoop waits for the descriptors it watches, the tasks posted to it and its timers,
// and calls what belongs to each. Everything but Post and Wake runs on the loop's thread.
class EventLoop {
 public:
  // New makes a loop; it fails like "epoll: too many open files".
  static std::expected<std::unique_ptr<EventLoop>, tessel::Error> New();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watch registers fd for events, reported to p until fd is closed. It is meant to be
  // done once per descriptor, with edge-triggered events.
  tessel::Error Watch(int fd, std::uint32_t events, Pollable& p);

  // Post runs task on the loop's thread, soon, in the order posted. It may be called from
  // any thread; tasks posted before Run are run by it. It reports false when the task
  // could not be queued, for want of memory.
  bool Post(std::function<void()> task);

  // Arm sets t to fire at when, rearming it if it was armed; Disarm cancels it.
  void Arm(LoopTimer& t, Clock::time_point when);
  void Disarm(LoopTimer& t);

  // Run dispatches events, tasks and timers until Stop. It returns a failure of the wait
  // itself, which ends the loop.
  tessel::Error Run();
  // RunPosted runs the tasks posted so far, for an owner that has stopped the loop and
  // finishes what was handed to it.
  void RunPosted() { runTasks(); }

  // Stop makes Run return once the current dispatch is done. It may be called from any
  // thread, and needs no memory.
  void Stop();

 private:
  EventLoop(int epollFd, int wakeFd) : epfd(epollFd), wakefd(wakeFd) {}
  void wake();
  void runTasks();
  void runTimers(Clock::time_point now);
  int timeoutMillis(Clock::time_point now) const;

  const int epfd;
  const int wakefd;
  std::atomic<bool> stopping{false};
  std::vector<LoopTimer*> timers;

  std::mutex mu;
  std::vector<std::function<void()>> posted;  // guarded by mu
  bool woken = false;                         // guarded by mu: a wake-up is pending
  std::vector<std::function<void()>> running;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_LOOP_H_
