// The DOS services on a POSIX host: standard input as the keyboard, standard output as the
// screen, and the directory search and program launching of posix_search.cc / posix_process.cc.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/key_decode.h"
#include "platform/keyboard.h"
#include "platform/posix_process.h"
#include "platform/posix_search.h"
#include "platform/terminal.h"
#include "platform/terminfo.h"

namespace platform {

namespace {

class posix_dos final : public dos_services {
 public:
  posix_dos()
      : terminal_(STDIN_FILENO),
        keys_(STDIN_FILENO, decoder_),
        screen_is_terminal_(isatty(STDOUT_FILENO) != 0) {
    // On a terminal each character shows at once; redirected, output is collected and flushed
    // before every launch and at exit.
    if (screen_is_terminal_)
      std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
      std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    if (terminal_.is_terminal()) {
      decoder_.load_terminfo();
      terminal_.keys_mode();
    }
  }

  ~posix_dos() override {
    flush_output();
    terminal_.restore();
  }

  int bioskey(int cmd) override {
    // Unattended (input not a terminal), or in the background: no key is waiting. Reading
    // the terminal from the background would stop the runner (SIGTTIN).
    if (!terminal_.keys_ready()) return 0;
    key_event k;
    if (cmd == 1) {
      if (!keys_.key_waiting()) return 0;
      k = keys_.peek_key();
    } else {
      k = keys_.read_key();
      if (k.code < 0) return 0;  // the terminal went away
    }
    return k.scan << 8 | k.code;
  }

  void sleep(unsigned short seconds) override {
    if (seconds == 0) return;
    // A runner ended by a signal while it waits loses nothing it printed: a real pause is the
    // moment to hand buffered output on (a log or journal sees each poll), while a runner that
    // polls without pause keeps its output buffered.
    flush_output();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    // An absolute deadline: a signal that interrupts the wait does not lengthen it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  int findfirst(const char* pattern, ffblk& blk, int attrib) override {
    return posix::findfirst(pattern, blk, attrib);
  }
  int findnext(ffblk& blk) override { return posix::findnext(blk); }

  int spawnlp(const std::string& name, const std::vector<std::string>& list) override {
    flush_output();
    return posix::spawnlp(name, list, &terminal_);
  }
  int system(const std::string& line) override {
    flush_output();
    int error = 0;
    const int result = posix::system(line, &terminal_, &error);
    // Kept for the end it causes: the runner's error message comes first, then the reason.
    interpreter_failure_.clear();
    if (result != 0) {
      const char* comspec = std::getenv("COMSPEC");
      interpreter_failure_ = std::string("kov: cannot start the command interpreter ") +
                             (comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh") + ": " +
                             std::strerror(error) + "\n";
    }
    return result;
  }

  void clrscr() override {
    // Redirected output gets no control sequences, and a terminal whose description has no
    // clear string (TERM=dumb, or no description) gets none either.
    if (!screen_is_terminal_) return;
    print(terminfo_string("clear"));
  }

  void print(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    check_output();
  }

  [[noreturn]] void exit(int status) override {
    flush_output();
    if (status != 0 && !interpreter_failure_.empty()) print_error(interpreter_failure_);
    terminal_.restore();
    std::exit(status);
  }

 private:
  void flush_output() {
    std::fflush(stdout);
    check_output();
  }

  // A failed write (a full disk, a closed terminal) is said once on standard error; the runner
  // goes on with its commands, and later output is tried again.
  void check_output() {
    if (!std::ferror(stdout)) return;
    const int error = errno;
    std::clearerr(stdout);
    if (output_failed_) return;
    output_failed_ = true;
    std::string text =
        std::string("kov: cannot write to standard output: ") + std::strerror(error) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  terminal_mode terminal_;
  key_decoder decoder_;
  keyboard keys_;
  bool screen_is_terminal_;
  bool output_failed_ = false;
  std::string interpreter_failure_;
};

}  // namespace

dos_services& host_services() {
  static posix_dos services;
  return services;
}

}  // namespace platform
