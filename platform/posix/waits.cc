#include "platform/posix/waits.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::posix {

namespace {

constexpr int esc = 27;

timespec now_monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec plus_ms(timespec t, long long ms) {
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

// The time from now until `deadline`, never negative.
timespec until(const timespec& deadline) {
  timespec now = now_monotonic();
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_nsec += 1000000000L;
    --left.tv_sec;
  }
  if (left.tv_sec < 0) return {0, 0};
  return left;
}

bool passed(const timespec& deadline) {
  timespec left = until(deadline);
  return left.tv_sec == 0 && left.tv_nsec == 0;
}

// An absolute deadline: a signal that interrupts the wait does not lengthen it.
void sleep_until(const timespec& deadline) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// Reading a terminal of which this process is in the background would stop it (SIGTTIN).
bool keyboard_usable(int fd) {
  if (fd < 0) return false;
  pid_t owner = tcgetpgrp(fd);
  return owner < 0 || owner == getpgrp();  // not the controlling terminal: reading is harmless
}

}  // namespace

long long now_ms() {
  const timespec t = now_monotonic();
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(long long ms) {
  if (ms > 0) sleep_until(plus_ms(now_monotonic(), ms));
}

void whole_sleep(unsigned short seconds) {
  if (seconds == 0) return;
  // A runner ended by a signal while it waits loses nothing it printed: a real pause is the
  // moment to hand buffered output on (a log or journal sees each poll), while a runner that
  // polls without pause keeps its output buffered.
  std::fflush(stdout);
  timespec deadline = now_monotonic();
  deadline.tv_sec += seconds;
  sleep_until(deadline);
}

// `seconds` in full, except that ESC waiting ends it at once, so that the runner can end (in
// the Enable Delay too).
void key_waits::sleep(unsigned short seconds) {
  const key_wake& keys = keys_;
  if (seconds == 0) return;
  if (keys.fd < 0 || !keys.waiting_key || keyboard_gone_) {
    whole_sleep(seconds);
    return;
  }
  std::fflush(stdout);
  timespec deadline = now_monotonic();
  deadline.tv_sec += seconds;
  while (!passed(deadline)) {
    const timespec left = until(deadline);
    const woke w = wait(left.tv_sec * 1000LL + left.tv_nsec / 1000000 + 1, -1);
    if (w == woke::esc) return;
    if (w == woke::failed || keyboard_gone_) break;
  }
  sleep_until(deadline);
}

key_waits::woke key_waits::wait(long long ms, int fd) {
  const key_wake& keys = keys_;
  const timespec deadline = plus_ms(now_monotonic(), ms < 0 ? 0 : ms);
  const bool have_keys = keys.fd >= 0 && keys.waiting_key && !keyboard_gone_;
  const bool with_keys = have_keys && keyboard_usable(keys.fd);
  // ESC ends the wait at once (the keys typed before it are taken by the look).
  if (with_keys && keys.waiting_key() == esc) return woke::esc;
  pollfd fds[2];
  nfds_t n = 0;
  if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  if (with_keys) fds[n++] = {keys.fd, POLLIN, 0};
  if (n == 0 && !have_keys) {
    sleep_until(deadline);
    return woke::timeout;
  }
  timespec left = until(deadline);
  if (have_keys && !with_keys && left.tv_sec >= 1) left = {1, 0};
  const int ready = ppoll(fds, n, &left, nullptr);
  if (ready < 0) return errno == EINTR ? woke::timeout : woke::failed;
  woke result = woke::timeout;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == fd) {
      result = woke::ready;
    } else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      keyboard_gone_ = true;  // no more keys will come; the wait goes on without them
    } else if (result == woke::timeout) {
      result = woke::key;
    }
  }
  return result;
}

}  // namespace platform::posix
