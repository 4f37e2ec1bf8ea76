// The DOS services on a POSIX host: standard input as the keyboard, standard output as the
// screen, and the directory search and program launching of posix_search.cc / posix_process.cc.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/dos.h"
#include "platform/key_decode.h"
#include "platform/keyboard.h"
#include "platform/posix_process.h"
#include "platform/posix_watch.h"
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
    std::fflush(stdout);
    terminal_.restore();
  }

  int bioskey(int cmd) override {
    // Unattended (input not a terminal): no key is ever waiting.
    if (!terminal_.is_terminal()) return 0;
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
    // The pause between polls also wakes for a matching file and for ESC (posix_watch.h).
    posix::key_wake keys;
    if (terminal_.is_terminal())
      keys = {STDIN_FILENO, [this] { return keys_.key_waiting() ? keys_.peek_key().code : -1; }};
    posix::host_search().sleep(seconds, keys);
  }

  int findfirst(const char* pattern, ffblk& blk, int attrib) override {
    return posix::host_search().findfirst(pattern, blk, attrib);
  }
  int findnext(ffblk& blk) override { return posix::host_search().findnext(blk); }

  int spawnlp(const std::string& name, const std::vector<std::string>& list) override {
    return posix::spawnlp(name, list, &terminal_);
  }
  int system(const std::string& line) override { return posix::system(line, &terminal_); }

  void clrscr() override {
    // Redirected output gets no control sequences.
    if (!screen_is_terminal_) return;
    std::string clear = terminfo_string("clear");
    if (clear.empty()) clear = "\x1b[H\x1b[2J";
    print(clear);
  }

  void print(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }

  [[noreturn]] void exit(int status) override {
    std::fflush(stdout);
    terminal_.restore();
    std::exit(status);
  }

 private:
  terminal_mode terminal_;
  key_decoder decoder_;
  keyboard keys_;
  bool screen_is_terminal_;
};

}  // namespace

dos_services& host_services() {
  static posix_dos services;
  return services;
}

}  // namespace platform
