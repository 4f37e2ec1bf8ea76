#include "platform/posix/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

launch_end last_end;

// Keeps how a launch ended for last_launch(): `error` from the spawn, else the wait status.
void remember_launch(int error, int wait_status) {
  last_end = launch_end{};
  last_end.started = error == 0;
  last_end.error = error;
  if (error != 0) return;
  last_end.signaled = WIFSIGNALED(wait_status);
  if (last_end.signaled) last_end.signal = WTERMSIG(wait_status);
  if (WIFEXITED(wait_status)) last_end.status = WEXITSTATUS(wait_status);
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

// Starts `file` with `argv`; an executable file without "#!" or any other format the kernel
// knows runs through /bin/sh, as execvp does. 0 or the error number.
int start(pid_t* pid, const std::string& file, const std::vector<char*>& argv,
          const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
          bool as_script) {
  int error = posix_spawn(pid, file.c_str(), actions, attr, argv.data(), environ);
  if (error != ENOEXEC || !as_script) return error;
  std::vector<char*> shell_argv{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
  shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
  return posix_spawn(pid, "/bin/sh", actions, attr, shell_argv.data(), environ);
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
// runner has it, and waits for it. The wait status, or -1 with `error` set when it could not be
// started.
int launch(const std::string& program, const std::vector<std::string>& args, bool search_path,
           terminal_mode* terminal, std::span<const int> claims, int& error) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::string file = search_path ? find_program(program) : program;
  if (file.empty()) {
    error = ENOENT;
    return -1;
  }

  // The runner's messages come before anything the program writes.
  std::fflush(stdout);
  if (terminal) terminal->lend();
  int status = -1;
  {
    child_running guard;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults = guard.child_defaults();
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The command has the terminal from its first instruction on.
    const bool hand_over = terminal != nullptr && terminal->owns_foreground();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    const bool handed_by_child = hand_over;
    if (handed_by_child) posix_spawn_file_actions_addtcsetpgrp_np(&actions, terminal->fd());
#else
    const bool handed_by_child = false;
#endif
    pid_t pid = 0;
    reap_adopted();
    {
      ending_held hold_ending;
      claims_inherited pass_claims(claims);
      error = start(&pid, file, argv, &actions, &attr, search_path);
      if (error == 0) {
        bool has_terminal = handed_by_child;
        if (hand_over && !handed_by_child) has_terminal = terminal->hand_foreground_to(pid);
        signals::set_command_group(pid, has_terminal);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error == 0) {
      status = wait_for(pid, terminal);
      signals::set_command_group(0, false);
      reap_adopted();
    }
    remember_launch(error, status < 0 ? 0 : status);
  }
  if (terminal) terminal->take_back();
  return status;
}

}  // namespace

launch_end last_launch() { return last_end; }

int spawnlp(const std::string& name, const std::vector<std::string>& list, terminal_mode* terminal,
            std::span<const int> claims) {
  if (name.empty()) {
    remember_launch(ENOENT, 0);
    return -1;
  }
  std::vector<std::string> args;
  for (const auto& slot : list) {
    if (slot.empty()) break;  // an empty slot ends the argument list
    args.push_back(slot);
  }
  if (args.empty()) args.push_back(name);  // a program always gets at least its own name
  int error = 0;
  int status = launch(name, args, true, terminal, claims, error);
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

std::string interpreter() {
  const char* comspec = std::getenv("COMSPEC");
  return comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh";
}

int system(const std::string& line, terminal_mode* terminal, int* error,
           std::span<const int> claims) {
  const std::string shell = interpreter();
  int failure = 0;
  int status = launch(shell, {shell, "-c", line}, false, terminal, claims, failure);
  if (error) *error = status < 0 ? failure : 0;
  return status < 0 ? -1 : 0;
}

}  // namespace platform::posix
