// The DOS services on a POSIX host: standard input as the keyboard, standard output as the
// screen, and the directory search, claims and program launching of search.cc / claim.cc /
// process.cc.
#include "platform/dos.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/key_decode.h"
#include "platform/keys.h"
#include "platform/posix/kept_search.h"
#include "platform/posix/keyboard.h"
#include "platform/posix/linux/claim.h"
#include "platform/posix/linux/safe_path.h"
#include "platform/posix/process.h"
#include "platform/posix/search.h"
#include "platform/posix/signals.h"
#include "platform/posix/terminal.h"
#include "platform/posix/terminfo.h"
#include "platform/posix/waits.h"

namespace platform::posix {

namespace {

file_stamp stamp_of(const std::string& path) {
  file_stamp stamp;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.size = st.st_size;
  stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  stamp.device = static_cast<unsigned long long>(st.st_dev);
  stamp.inode = static_cast<unsigned long long>(st.st_ino);
  return stamp;
}

wall_time wall_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<long long>(now.tv_sec), static_cast<int>(now.tv_nsec)};
}

bool change_directory(const std::string& dir, std::string* err) {
  // Under the rule on links, as every path kov trusts: kov.cfg is read from there.
  std::string refusal;
  const int fd = open_directory(dir, &refusal, true);
  if (fd >= 0 && ::fchdir(fd) == 0) {
    ::close(fd);
    return true;
  }
  const int e = errno;
  if (fd >= 0) ::close(fd);
  *err = dir + ": " + (refusal.empty() ? std::strerror(e) : refusal);
  return false;
}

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
      load_terminfo_keys(decoder_);
      terminal_.keys_mode();
    }
  }

  ~posix_dos() override {
    output_.flush();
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
    // A real wait hands buffered output on, so a write error there is said before the wait.
    if (seconds > 0) output_.flush();
    waits_.sleep(seconds);
  }

  void pause(unsigned short seconds) override {
    if (seconds > 0) output_.flush();
    // The pause between polls also wakes for a matching file and for ESC (kept_search.h).
    posix::host_search().pause(seconds, waits_);
  }

  int findfirst(const char* pattern, ffblk& blk, int attrib) override {
    claims_.begin_pass();
    return posix::host_search().findfirst(pattern, blk, attrib);
  }
  int findnext(ffblk& blk) override { return posix::host_search().findnext(blk); }
  std::string take_full_reads_reason() override {
    return posix::host_search().take_full_reads_reason();
  }

  claim_answer claim(const ffblk& found) override {
    claim_answer answer = claims_.claim(posix::pass_directory(found), found.ff_dir, found.ff_name);
    // What the watch makes of the pass: a file passed over is not one found. One held, or
    // refused for the lock file's sake, may be taken later without any change to the directory.
    if (answer.status != claim_status::claimed && answer.status != claim_status::unclaimed)
      posix::host_search().not_taken(answer.status != claim_status::gone);
    return answer;
  }

  launch_end launch(const launch_plan& plan) override {
    output_.flush();
    return posix::launch(plan, &terminal_, claims_.descriptors());
  }

  std::string interpreter() override { return posix::interpreter(); }
  file_stamp stat_file(const std::string& path) override { return stamp_of(path); }
  wall_time now() override { return wall_clock(); }
  bool chdir(const std::string& dir, std::string* err) override {
    return change_directory(dir, err);
  }
  std::string output_problem() override { return output_.problem(); }
  void note_ending_signals(void (*note)(int)) override { signals::note_ending(note); }

  void clrscr() override {
    // Redirected output gets no control sequences, and a terminal whose description has no
    // clear string (TERM=dumb, or no description) gets none either.
    if (!screen_is_terminal_) return;
    print(terminfo_string("clear"));
  }

  void print(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    output_.check();
    if (screen_is_terminal_ && !text.empty()) {
      line_open_ = text.back() != '\n';
      signals::set_open_line(line_open_ ? STDOUT_FILENO : -1);
    }
  }

  [[noreturn]] void exit(int status) override {
    // The shell's prompt starts on a line of its own, not after the dots.
    if (line_open_) print("\n");
    output_.flush();
    terminal_.restore();
    std::exit(status);
  }

 private:
  // ESC's code when it is among the keys waiting (those before it are taken), else -1.
  int esc_waiting() {
    const bool esc =
        esc_among_waiting_keys([this] { return keys_.key_waiting() ? keys_.peek_key().code : -1; },
                               [this] { keys_.read_key(); });
    return esc ? key_esc : -1;
  }

  terminal_mode terminal_;
  key_decoder decoder_;
  keyboard keys_;
  bool screen_is_terminal_;
  bool line_open_ = false;  // the terminal's cursor stands after text of a line kov began
  output_check output_;
  // The waits ESC ends, on the terminal when there is one.
  posix::key_waits waits_{terminal_.is_terminal()
                              ? posix::key_wake{STDIN_FILENO, [this] { return esc_waiting(); }}
                              : posix::key_wake{}};
  posix::runner_claims claims_;  // the claims held now, which the commands inherit
};

}  // namespace

}  // namespace platform::posix

namespace platform {

dos_services& host_services() {
  static posix::posix_dos services;
  return services;
}

}  // namespace platform
