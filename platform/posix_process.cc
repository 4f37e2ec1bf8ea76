#include "platform/posix_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

// Starts the program and waits for it. The wait status, or -1 when it could not be started.
int launch(const char* program, const std::vector<std::string>& args, bool search_path,
           terminal_mode* terminal) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int error = search_path ? posix_spawnp(&pid, program, nullptr, &attr, argv.data(), environ)
                            : posix_spawn(&pid, program, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (error == 0) {
      int wait_status = 0;
      pid_t got;
      do {
        got = waitpid(pid, &wait_status, 0);
      } while (got < 0 && errno == EINTR);
      // Started but its status lost (cannot happen with SIGCHLD at its default): it ran.
      status = got == pid ? wait_status : 0;
    }
    remember_launch(error, status < 0 ? 0 : status);
  }
  if (terminal) terminal->take_back();
  return status;
}

}  // namespace

launch_end last_launch() { return last_end; }

int spawnlp(const std::string& name, const std::vector<std::string>& list,
            terminal_mode* terminal) {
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
  int status = launch(name.c_str(), args, true, terminal);
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

int system(const std::string& line, terminal_mode* terminal) {
  const char* comspec = std::getenv("COMSPEC");
  std::string interpreter = comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh";
  int status = launch(interpreter.c_str(), {interpreter, "-c", line}, false, terminal);
  return status < 0 ? -1 : 0;
}

}  // namespace platform::posix
