#include "platform/posix/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/posix/linux/calls.h"
#include "platform/posix/signals.h"

extern char** environ;

namespace platform::posix {

namespace {

// The runner's signal dispositions while a child runs: ctrl-c and ctrl-\ go to the child alone.
// SIGCHLD ignored (inherited from an odd parent) would make the wait lose the child's status.
class child_running {
 public:
  child_running() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old_chld_);
  }
  ~child_running() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
    sigaction(SIGCHLD, &old_chld_, nullptr);
  }
  child_running(const child_running&) = delete;
  child_running& operator=(const child_running&) = delete;

  // The signals the child gets in their default state: those the runner ignores only for the
  // child's run. One the runner itself was started with ignored stays ignored, as with system().
  sigset_t child_defaults() const {
    sigset_t set;
    sigemptyset(&set);
    if (old_int_.sa_handler != SIG_IGN) sigaddset(&set, SIGINT);
    if (old_quit_.sa_handler != SIG_IGN) sigaddset(&set, SIGQUIT);
    return set;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
  struct sigaction old_chld_ {};
};

// How a launch ended: `error` from the spawn, else the wait status.
launch_end ended(int error, int wait_status) {
  launch_end end;
  end.started = error == 0;
  end.error = error;
  if (error != 0) return end;
  end.signaled = WIFSIGNALED(wait_status);
  if (end.signaled) end.signal = WTERMSIG(wait_status);
  if (WIFEXITED(wait_status)) end.status = WEXITSTATUS(wait_status);
  return end;
}

// The ending signals wait while a command starts: their handlers must know its group.
class ending_held {
 public:
  ending_held() {
    const sigset_t ending = signals::ending_set();
    sigprocmask(SIG_BLOCK, &ending, &old_);
  }
  ~ending_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  ending_held(const ending_held&) = delete;
  ending_held& operator=(const ending_held&) = delete;

 private:
  sigset_t old_{};
};

// The claims held now reach the command being started (their descriptors are kept from every
// other program), so that a claim lasts until the command has ended even when the runner is
// killed outright meanwhile.
class claims_inherited {
 public:
  explicit claims_inherited(std::span<const int> claims) : claims_(claims) {
    for (const int fd : claims_) fcntl(fd, F_SETFD, 0);
  }
  ~claims_inherited() {
    for (const int fd : claims_) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  claims_inherited(const claims_inherited&) = delete;
  claims_inherited& operator=(const claims_inherited&) = delete;

 private:
  std::span<const int> claims_;
};

// The runner adopts what its commands leave behind (a program a command started in the
// background, once the command has ended), rather than the init process: an ending signal then
// finds the command's process group gone as soon as its members have ended, also where init
// reaps late or never. Reaped here around each command, while no command of the runner's own
// is running.
void reap_adopted() {
  if (!adopt_orphans()) return;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file a name stands for, as execvp finds it: a name with a '/' as it stands, any other in
// the first PATH entry that holds it as an executable file (an empty entry: the current
// directory). Empty when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs;
  if (path != nullptr) {
    dirs = path;
  } else {
    dirs.resize(confstr(_CS_PATH, nullptr, 0));
    confstr(_CS_PATH, dirs.data(), dirs.size());
    dirs.resize(std::strlen(dirs.c_str()));
  }
  for (std::size_t start = 0;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// What the new process does before it becomes the program: everything it needs is made
// beforehand, since it runs on the runner's memory, while the runner waits, until its exec.
struct child_start {
  const char* file = nullptr;
  char* const* argv = nullptr;
  char* const* shell_argv = nullptr;  // an executable file without "#!": through /bin/sh
  sigset_t to_default{};              // the signals the program gets in their default state
  int terminal = -1;                  // the terminal whose foreground it takes; -1: none
  int error = 0;                      // why it could not be started, written by the new process
};

// The new process: no signal can reach it until the handlers it shares with the runner are
// back to their defaults, as the program would find them after its exec.
__attribute__((no_sanitize("address"))) int become_program(void* arg) {
  auto* start = static_cast<child_start*>(arg);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&start->to_default, sig) == 1) sigaction(sig, &dfl, nullptr);
  int error = 0;
  if (setpgid(0, 0) != 0) error = errno;
  // The command has the terminal from its first instruction on (SIGTTOU is blocked here).
  if (error == 0 && start->terminal >= 0 && tcsetpgrp(start->terminal, getpid()) != 0)
    error = errno;
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(start->file, start->argv, environ);
    error = errno;
    if (error == ENOEXEC && start->shell_argv != nullptr) {
      execve("/bin/sh", start->shell_argv, environ);
      error = errno;
    }
  }
  start->error = error;
  _exit(127);
}

// Starts `file` with `argv` in a process group of its own, sharing the runner's memory until
// its exec (as vfork does: no copy of the runner's pages, and no signal setup beyond what it
// needs). 0 with `pid` set, or the error number.
int start(pid_t* pid, child_start& how) {
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  how.error = 0;
  const pid_t child = start_sharing_memory(become_program, &how);
  const int clone_error = child < 0 ? errno : 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return clone_error;
  if (how.error != 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return how.error;
  }
  *pid = child;
  return 0;
}

// The command stopped. Stopped for touching the terminal before the runner handed it over, it
// gets the terminal and goes on. Stopped by the user (ctrl-z reaches the command's group only),
// the runner stops with it, so that the shell sees its job stop and takes the terminal; once
// continued, the runner continues the command, with the terminal when in the foreground.
void pass_on_stop(pid_t group, int sig, terminal_mode& terminal) {
  if ((sig == SIGTTIN || sig == SIGTTOU) && terminal.hand_foreground_to(group)) {
    signals::set_command_group(group, true);
    kill(-group, SIGCONT);
    return;
  }
  // A runner started with SIGTSTP ignored cannot stop: the command stays stopped until
  // whoever stopped it continues it.
  struct sigaction stop_action {};
  sigaction(SIGTSTP, nullptr, &stop_action);
  if (stop_action.sa_handler == SIG_IGN) return;
  termios command_mode{};
  const bool have_mode = terminal.mode(command_mode);
  terminal.take_foreground_from(group);
  signals::set_command_group(group, false);
  raise(SIGTSTP);  // stopped here until continued
  if (terminal.owns_foreground()) {
    if (have_mode) terminal.set_mode(command_mode);
    signals::set_command_group(group, terminal.hand_foreground_to(group));
  } else if (sig == SIGTTIN || sig == SIGTTOU) {
    // Continued in the background, the command will stop again at once for the terminal; a
    // runner that cannot stop (a process group without a shell) must not spin on that.
    const timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(-group, SIGCONT);
}

// Waits for the command's end, passing its stops on when there is a terminal. The wait status.
int wait_for(pid_t pid, terminal_mode* terminal) {
  const bool job_control = terminal != nullptr && terminal->is_terminal();
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, job_control ? WUNTRACED : 0);
    if (got < 0 && errno == EINTR) continue;
    // Started but its status lost (cannot happen with SIGCHLD at its default): it ran.
    if (got != pid) return 0;
    if (!WIFSTOPPED(status)) return status;
    pass_on_stop(pid, WSTOPSIG(status), *terminal);
  }
}

// Starts the program in a process group of its own, with the terminal's foreground when the
// runner has it, and waits for it.
launch_end run(const std::string& program, const std::vector<std::string>& args, bool search_path,
               terminal_mode* terminal, std::span<const int> claims) {
  const std::string file = search_path ? find_program(program) : program;
  if (program.empty() || file.empty()) return ended(ENOENT, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // A program always gets at least its own name: one started with no argv[0] may take its
  // environment for its arguments.
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);

  // Through /bin/sh when the file is in no format the system knows, as execvp does.
  std::vector<char*> shell_argv;
  if (search_path) {
    shell_argv = {const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
  }

  // The runner's messages come before anything the program writes.
  std::fflush(stdout);
  if (terminal) terminal->lend();
  launch_end end;
  {
    child_running guard;
    child_start how;
    how.file = file.c_str();
    how.argv = argv.data();
    how.shell_argv = shell_argv.empty() ? nullptr : shell_argv.data();
    how.to_default = guard.child_defaults();
    const sigset_t caught = signals::caught_set();
    sigorset(&how.to_default, &how.to_default, &caught);
    const bool hand_over = terminal != nullptr && terminal->owns_foreground();
    if (hand_over) how.terminal = terminal->fd();
    pid_t pid = 0;
    reap_adopted();
    int error = 0;
    {
      ending_held hold_ending;
      claims_inherited pass_claims(claims);
      error = start(&pid, how);
      if (error == 0) signals::set_command_group(pid, hand_over);
    }
    int status = 0;
    if (error == 0) {
      status = wait_for(pid, terminal);
      signals::set_command_group(0, false);
      reap_adopted();
    }
    end = ended(error, status);
  }
  if (terminal) terminal->take_back();
  return end;
}

}  // namespace

std::string interpreter() {
  const char* comspec = std::getenv("COMSPEC");
  return comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh";
}

launch_end launch(const launch_plan& plan, terminal_mode* terminal, std::span<const int> claims) {
  switch (plan.kind) {
    case launch_plan::direct:
      return run(plan.program, plan.arguments, true, terminal, claims);
    case launch_plan::interpreter: {
      const std::string shell = interpreter();
      return run(shell, {shell, "-c", plan.line}, false, terminal, claims);
    }
    case launch_plan::nothing:
      break;
  }
  return {};
}

}  // namespace platform::posix
