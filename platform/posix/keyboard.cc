#include "platform/posix/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace platform::posix {

namespace {

using clock = std::chrono::steady_clock;

int ms_until(clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

keyboard::keyboard(int fd, const key_decoder& decoder)
    : fd_(fd), decoder_(decoder), wait_ms_(sequence_wait_ms()) {}

// Reads what arrives within `timeout_ms` (-1: as long as it takes). True when bytes came or the
// input ended.
bool keyboard::fill(int timeout_ms) {
  if (eof_) return false;
  std::optional<clock::time_point> deadline;
  if (timeout_ms > 0) deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait = timeout_ms;
  // A resize or a continue interrupts the wait (the interrupt hook redraws). One that comes
  // between the hook's last look and the wait would not: the two are held back until the wait
  // itself lets them through, and the hook looks once more before it.
  sigset_t wakes, outside;
  sigemptyset(&wakes);
  sigaddset(&wakes, SIGWINCH);
  sigaddset(&wakes, SIGCONT);
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    sigprocmask(SIG_BLOCK, &wakes, &outside);
    if (interrupt_hook_) interrupt_hook_();
    timespec span{wait / 1000, (wait % 1000) * 1000000L};
    int n = ::ppoll(&ready, 1, wait < 0 ? nullptr : &span, &outside);
    const int poll_errno = errno;
    sigprocmask(SIG_SETMASK, &outside, nullptr);
    errno = poll_errno;
    if (n < 0) {
      if (errno != EINTR) break;
      if (interrupt_hook_) interrupt_hook_();
      if (deadline) wait = ms_until(*deadline);
      continue;
    }
    if (n == 0) return false;
    unsigned char chunk[256];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) {
        if (interrupt_hook_) interrupt_hook_();
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      break;
    }
    if (got == 0) break;
    bytes_.insert(bytes_.end(), chunk, chunk + got);
    return true;
  }
  // End of input, or an error that will not go away (the terminal hung up).
  eof_ = true;
  return true;
}

// Turns the whole keys at the front of the byte buffer into key events. With `flush` the bytes
// are final: a lone ESC is ESC and a cut sequence is dropped.
bool keyboard::decode_pending(bool flush) {
  std::size_t used = 0;
  while (used < bytes_.size()) {
    decode_result r = decoder_.decode(std::span(bytes_).subspan(used), flush);
    if (r.status != decode_status::complete) break;
    used += r.length;
    if (r.key.code >= 0)
      keys_.push_back(r.key);
    else if (r.key.code == key_refused && refuse_hook_)
      refuse_hook_();  // unknown sequences end here
  }
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(used));
  return used > 0;
}

// Brings a key into the queue if one can be had: without `block` only from what has arrived
// (and the rest of a begun sequence, for at most the lone-ESC wait), with it waiting for input.
bool keyboard::settle(bool block) {
  std::optional<clock::time_point> sequence_deadline;
  for (;;) {
    if (!keys_.empty()) return true;
    if (eof_) {
      decode_pending(true);
      bytes_.clear();
      return !keys_.empty();
    }
    if (!bytes_.empty()) {
      // A sequence has begun: give its rest a short time to arrive, then take it as it stands.
      if (!sequence_deadline || block)
        sequence_deadline = clock::now() + std::chrono::milliseconds(wait_ms_);
      while (keys_.empty() && !bytes_.empty() && !eof_) {
        int left = ms_until(*sequence_deadline);
        if (left == 0 || !fill(left)) break;
        decode_pending(false);
      }
      if (keys_.empty() && !bytes_.empty() && !eof_) decode_pending(true);
      continue;
    }
    if (!fill(block ? -1 : 0)) return false;
    decode_pending(false);
  }
}

bool keyboard::key_waiting() { return settle(false); }

key_event keyboard::peek_key() { return keys_.empty() ? key_event{} : keys_.front(); }

key_event keyboard::read_key() {
  if (!settle(true)) return key_event{};
  key_event k = keys_.front();
  keys_.pop_front();
  return k;
}

}  // namespace platform::posix
