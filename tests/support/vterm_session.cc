/*
 * Runs a program on a pseudo-terminal, or with its streams on files, and lets a test watch and
 * drive it. Both kinds of start build arguments and environment before the fork, learn of a failed
 * exec through a close-on-exec pipe, and kill the child's process group at the end. On the
 * terminal, pump() moves output into a raw log and a libvterm screen and reaps the child; the
 * waiting calls repeat it until a condition holds. No background thread does this, so output and
 * exit are noticed only while a call pumps.
 */
#include "support/vterm_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace kov_e2e {
namespace {

using clock = std::chrono::steady_clock;

// How long one pump step may block waiting for output or an exit.
constexpr milliseconds pump_step{10};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Everything the child needs, built before fork so the child only calls async-signal-safe code.
struct prepared_launch {
  std::vector<std::string> arg_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string work_dir;
};

// For one variable, setup.env is strongest, then setup.env_unset, then defaults, then the
// inherited value. With a default of TERM=xterm-256color, env_unset {TERM} leaves TERM out, while
// env {TERM=dumb} gives dumb even if env_unset names it too.
prepared_launch prepare(const session_setup& setup,
                        const std::map<std::string, std::string>& defaults,
                        const std::vector<std::string>& default_unset) {
  if (setup.argv.empty()) throw std::runtime_error("session_setup: empty argv");
  prepared_launch p;
  p.arg_store = setup.argv;
  p.work_dir = setup.work_dir.string();

  // Unsetting takes out inherited values and defaults; what setup.env names is always set.
  std::map<std::string, std::string> add = defaults;
  for (const auto& k : setup.env_unset) add.erase(k);
  for (const auto& [k, v] : setup.env) add[k] = v;
  std::vector<std::string> drop = default_unset;
  drop.insert(drop.end(), setup.env_unset.begin(), setup.env_unset.end());

  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool skip = add.count(key) != 0;
    for (const auto& d : drop) skip = skip || d == key;
    if (!skip) p.env_store.push_back(entry);
  }
  for (const auto& [k, v] : add) p.env_store.push_back(k + "=" + v);

  // The pointers are taken only once both stores are complete, since a growing vector would move
  // its strings. Moving the struct keeps them valid; a copy's pointers would still lead into the
  // original.
  for (auto& a : p.arg_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// The child's half: fresh signal state, working directory, then exec. A failure is reported
// through `err_fd` as an errno value.
[[noreturn]] void exec_child(prepared_launch& p, int err_fd) {
  // A signal mask and ignored signals survive exec, so without this reset the child would inherit
  // the test runner's. SIGKILL and SIGSTOP cannot be changed and are passed over.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (!p.work_dir.empty() && chdir(p.work_dir.c_str()) != 0) {
    int e = errno;
    (void)!write(err_fd, &e, sizeof e);
    _exit(127);
  }
  // The directory has changed by now, so a relative program path with a slash starts from
  // work_dir; a bare name is looked up in the parent's PATH, not the one in envp.
  execvpe(p.argv[0], p.argv.data(), p.envp.data());
  int e = errno;
  (void)!write(err_fd, &e, sizeof e);
  _exit(127);
}

// Waits for the child's exec to succeed or report why it failed.
void check_exec(int err_read, pid_t pid, const std::string& program) {
  // The write end closes by itself when exec succeeds, so 0 bytes means the program was started,
  // and a whole int is the child's errno. The parent must have closed its own write end first, or
  // this read would not end.
  int e = 0;
  ssize_t n;
  do n = read(err_read, &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(err_read);
  if (n == static_cast<ssize_t>(sizeof e)) {
    // The failed child is reaped here, so callers must drop its pid. errno is set afterwards
    // because waitpid may overwrite it and fail() reads it.
    waitpid(pid, nullptr, 0);
    errno = e;
    fail("cannot start " + program);
  }
}

exit_status decode(int wstatus) {
  exit_status s;
  if (WIFSIGNALED(wstatus)) {
    s.signaled = true;
    s.signal = WTERMSIG(wstatus);
  } else {
    s.code = WEXITSTATUS(wstatus);
  }
  return s;
}

// An empty result means not ended yet when block is false, but also that waitpid failed, for
// example for a child that was already reaped.
std::optional<exit_status> try_reap(pid_t pid, bool block) {
  int wstatus = 0;
  pid_t r;
  do r = waitpid(pid, &wstatus, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid) return decode(wstatus);
  return std::nullopt;
}

// Kills the child and whatever it left in its process group, then reaps it.
void kill_and_reap(pid_t pid, std::optional<exit_status>& status) {
  // Such values would hit the wrong target: for a pid of 0 kill() would signal the caller's own
  // group, and -1 would turn into process 1.
  if (pid <= 0) return;
  // Both kinds of child lead their own session, so the group id equals pid. The group is signalled
  // even when status is known, as descendants can outlive the child.
  kill(-pid, SIGKILL);
  if (!status) {
    kill(pid, SIGKILL);
    status = try_reap(pid, true);
  }
}

// Each multi-byte branch puts the top bits in the lead byte and six bits in each following one:
// U+2500 takes the third branch and becomes E2 94 80.
void append_utf8(std::string& out, char32_t c) {
  auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

void vterm_output(const char* s, size_t len, void* user) {
  static_cast<vterm_session*>(user)->on_reply(s, len);
}

int vterm_movecursor(VTermPos pos, VTermPos, int visible, void* user) {
  static_cast<vterm_session*>(user)->on_cursor(pos.row, pos.col, visible);
  return 1;
}

int vterm_settermprop(VTermProp prop, VTermValue* val, void* user) {
  if (prop == VTERM_PROP_CURSORVISIBLE) {
    auto* s = static_cast<vterm_session*>(user);
    cursor_pos c = s->cursor();
    s->on_cursor(c.row, c.col, val->boolean);
  }
  return 1;
}

// The slots are positional, the third being movecursor and the fourth settermprop. The table has
// static lifetime because libvterm keeps the pointer.
const VTermScreenCallbacks screen_callbacks = {
    nullptr, nullptr, vterm_movecursor, vterm_settermprop, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

vterm_session::vterm_session(session_setup setup)
    : setup_(std::move(setup)), rows_(setup_.rows), cols_(setup_.cols) {
  // LINES and COLUMNS are dropped because curses programs prefer them to the terminal's real size.
  prepared_launch p = prepare(setup_, {{"TERM", "xterm-256color"}}, {"LINES", "COLUMNS"});

  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows_);
  ws.ws_col = static_cast<unsigned short>(cols_);
  int slave = -1;
  int err_pipe[2] = {-1, -1};
  // A failed start leaves nothing behind: no fd, no child, no screen.
  auto undo = [&] {
    for (int fd : {slave, err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    release();
  };
  try {
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) fail("openpty");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // read_master() reads until nothing is left, which on a blocking master would hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (tcgetattr(slave, &start_modes_) != 0) fail("tcgetattr");

    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, vterm_output, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_set_callbacks(screen_, &screen_callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);

    if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      close(err_pipe[0]);
      // New session with the pty as controlling terminal and as stdin/stdout/stderr.
      if (login_tty(slave) != 0) _exit(126);
      exec_child(p, err_pipe[1]);
    }
    // If the parent kept the slave open, the master would not report that the child's side had
    // closed, and master_eof_ would stay false.
    close(slave);
    slave = -1;
    close(err_pipe[1]);
    err_pipe[1] = -1;
    int err_read = err_pipe[0];
    err_pipe[0] = -1;
    check_exec(err_read, pid_, setup_.argv[0]);
  } catch (...) {
    pid_ = -1;  // either never started or already reaped by check_exec
    undo();
    throw;
  }
}

vterm_session::~vterm_session() { release(); }

void vterm_session::release() {
  kill_and_reap(pid_, status_);
  if (master_ >= 0) close(master_);
  master_ = -1;
  if (vt_) vterm_free(vt_);
  vt_ = nullptr;
}

void vterm_session::on_reply(const char* bytes, std::size_t len) {
  // Replies to the child's queries (cursor position, device attributes) go back as input.
  std::size_t done = 0;
  // A child that reads no input can leave the pty full, so after a second the rest of the reply is
  // dropped and the pump goes on.
  auto until = clock::now() + milliseconds(1000);
  while (done < len && clock::now() < until) {
    ssize_t n = write(master_, bytes + done, len - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      return;
  }
}

void vterm_session::on_cursor(int, int, int visible) { cursor_visible_ = visible != 0; }

// Drains all that is ready. Each chunk goes both to raw_, which wait_for_output() searches, and to
// libvterm, whose callbacks run inside that call and may write replies to the child.
bool vterm_session::read_master() {
  bool got = false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      raw_.append(buf, static_cast<std::size_t>(n));
      vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: no process holds the terminal's other side any more.
    if (n == 0 || (n < 0 && errno == EIO)) master_eof_ = true;
    break;
  }
  if (got) vterm_screen_flush_damage(screen_);
  return got;
}

void vterm_session::reap(bool block) {
  if (!status_ && pid_ > 0) status_ = try_reap(pid_, block);
}

// Output is read before the reap, so bytes written between the two steps are still unread when the
// status appears; wait_exit() pumps once more for them.
void vterm_session::pump() {
  if (!master_eof_) read_master();
  reap(false);
}

namespace {
// One bounded wait for output; sleeps instead once the terminal has no writer left.
void wait_step(int fd, bool eof, milliseconds step) {
  // poll() returns at once on a hung-up terminal, so polling here would make the waiting loops
  // spin.
  if (eof) {
    std::this_thread::sleep_for(step);
    return;
  }
  pollfd pfd{fd, POLLIN, 0};
  poll(&pfd, 1, static_cast<int>(step.count()));
}
}  // namespace

// The condition is tested after each pump and before the clock, so it gets at least one try even
// with a deadline of zero.
bool vterm_session::wait_until(const std::function<bool()>& pred, milliseconds deadline) {
  auto until = clock::now() + deadline;
  for (;;) {
    pump();
    if (pred()) return true;
    if (clock::now() >= until) return false;
    wait_step(master_, master_eof_, pump_step);
  }
}

// The text must stand within one row, since find_text() searches row by row.
bool vterm_session::wait_for_text(std::string_view text, milliseconds deadline) {
  return wait_until([&] { return find_text(text).has_value(); }, deadline);
}

bool vterm_session::wait_for_output(std::string_view bytes, milliseconds deadline) {
  return wait_until([&] { return raw_.find(bytes) != std::string::npos; }, deadline);
}

void vterm_session::send(std::string_view bytes) {
  std::size_t done = 0;
  auto until = clock::now() + default_deadline;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write to pty");
    if (clock::now() >= until) throw std::runtime_error("pty input full: the child reads no keys");
    // Taking in output here lets a child that is blocked on writing go on to read its input;
    // otherwise both sides could wait for each other.
    pump();
    wait_step(master_, master_eof_, pump_step);
  }
}

void vterm_session::resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) fail("TIOCSWINSZ");
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
}

cell_info vterm_session::cell(int row, int col) const {
  VTermScreenCell c{};
  cell_info out;
  if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &c)) return out;
  // 0 marks an empty cell and 0xFFFFFFFF the right half of a wide character; both keep the default
  // ch.
  if (c.chars[0] != 0 && c.chars[0] != 0xFFFFFFFFu) out.ch = static_cast<char32_t>(c.chars[0]);
  out.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
  out.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
  if (VTERM_COLOR_IS_INDEXED(&c.fg)) out.fg_index = c.fg.indexed.idx;
  if (VTERM_COLOR_IS_INDEXED(&c.bg)) out.bg_index = c.bg.indexed.idx;
  VTermColor fg = c.fg;
  VTermColor bg = c.bg;
  vterm_screen_convert_color_to_rgb(screen_, &fg);
  vterm_screen_convert_color_to_rgb(screen_, &bg);
  out.fg = {fg.rgb.red, fg.rgb.green, fg.rgb.blue};
  out.bg = {bg.rgb.red, bg.rgb.green, bg.rgb.blue};
  out.bold = c.attrs.bold != 0;
  out.reverse = c.attrs.reverse != 0;
  return out;
}

std::string vterm_session::row_text(int row) const {
  std::string out;
  for (int col = 0; col < cols_; ++col) {
    VTermScreenCell c{};
    if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &c)) break;
    if (c.chars[0] == 0xFFFFFFFFu) continue;  // right half of a wide character
    if (c.chars[0] == 0) {
      out.push_back(' ');
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) {
      append_utf8(out, static_cast<char32_t>(c.chars[i]));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string vterm_session::screen_text() const {
  std::string out;
  for (int row = 0; row < rows_; ++row) {
    if (row) out.push_back('\n');
    out += row_text(row);
  }
  return out;
}

std::optional<cursor_pos> vterm_session::find_text(std::string_view text) const {
  for (int row = 0; row < rows_; ++row) {
    std::string line = row_text(row);
    std::size_t at = line.find(text);
    if (at == std::string::npos) continue;
    // The match is a byte offset but a column is wanted, so UTF-8 continuation bytes (10xxxxxx)
    // are left out: in "│ OK" the text OK is at byte 4 and column 2.
    int col = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
    }
    return cursor_pos{row, col};
  }
  return std::nullopt;
}

cursor_pos vterm_session::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

void vterm_session::send_signal(int sig) {
  // After the reap the pid may belong to another process, so the signal is then skipped without an
  // error.
  if (!status_ && kill(pid_, sig) != 0) fail("kill");
}

std::optional<exit_status> vterm_session::wait_exit(milliseconds deadline) {
  wait_until([&] { return status_.has_value(); }, deadline);
  if (status_) pump();  // what it wrote just before ending
  return status_;
}

termios vterm_session::termios_now() const {
  termios t{};
  // On Linux the master reports the modes of the slave side, which is where the child sets them.
  if (tcgetattr(master_, &t) != 0) fail("tcgetattr on the master");
  return t;
}

plain_process::plain_process(plain_setup setup) {
  prepared_launch p = prepare(setup.launch, {}, {});
  auto open_or_null = [](const std::filesystem::path& path, int flags) {
    std::string name = path.empty() ? "/dev/null" : path.string();
    int fd = open(name.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + name);
    return fd;
  };
  // Every fd here is close-on-exec; the child's dup2 copies are what it keeps.
  std::vector<int> fds;
  auto close_all = [&] {
    for (int fd : fds) close(fd);
    fds.clear();
  };
  int err_read = -1;
  try {
    int in = open_or_null(setup.stdin_path, O_RDONLY);
    fds.push_back(in);
    int out = open_or_null(setup.stdout_path, O_WRONLY | O_CREAT | O_APPEND);
    fds.push_back(out);
    int err = setup.stderr_path == setup.stdout_path
                  ? fcntl(out, F_DUPFD_CLOEXEC, 0)
                  : open_or_null(setup.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
    if (err < 0) fail("dup");
    fds.push_back(err);
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe2");
    fds.push_back(err_pipe[1]);
    // Kept out of fds because it must outlast close_all(); check_exec() closes it.
    err_read = err_pipe[0];
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      // Its own process group, so the end of the test can take any leftovers with it; no
      // controlling terminal.
      setsid();
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      exec_child(p, err_pipe[1]);
    }
  } catch (...) {
    close_all();
    if (err_read >= 0) close(err_read);
    pid_ = -1;
    throw;
  }
  // Must come before check_exec(): its read sees the end of the pipe only when the parent's write
  // end is closed too.
  close_all();
  try {
    check_exec(err_read, pid_, setup.launch.argv[0]);
  } catch (...) {
    pid_ = -1;  // reaped by check_exec
    throw;
  }
}

plain_process::~plain_process() { kill_and_reap(pid_, status_); }

void plain_process::send_signal(int sig) {
  if (!status_ && kill(pid_, sig) != 0) fail("kill");
}

std::optional<exit_status> plain_process::wait_exit(milliseconds deadline) {
  eventually(
      [&] {
        if (!status_) status_ = try_reap(pid_, false);
        return status_.has_value();
      },
      deadline);
  return status_;
}

bool eventually(const std::function<bool()>& pred, milliseconds deadline) {
  auto until = clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (clock::now() >= until) return false;
    std::this_thread::sleep_for(pump_step);
  }
}

// Gives the first process found in group pgid whose name equals comm and which is not a zombie.
// The kernel cuts a program's name to 15 characters, so a longer one must be passed cut.
std::optional<pid_t> find_process(pid_t pgid, std::string_view comm) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/PID/stat: pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    std::string stat = read_file(entry.path() / "stat");
    std::size_t open = stat.find('(');
    // The last parenthesis ends the name: in "41 (a) b) S 7 40" the name is "a) b", the state S,
    // the parent 7 and the group 40.
    std::size_t close_paren = stat.rfind(')');
    if (open == std::string::npos || close_paren == std::string::npos) continue;
    if (std::string_view(stat).substr(open + 1, close_paren - open - 1) != comm) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
      continue;
    if (pgrp == pgid && state != 'Z') return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

}  // namespace kov_e2e
