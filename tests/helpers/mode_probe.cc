// mode_probe OUTDIR SETTINGS PROGRAM [ARG...]
//
// Runs PROGRAM on the terminal that is this probe's standard input and records, in OUTDIR:
//   before  the terminal's mode as `stty -g` prints it, after SETTINGS (stty words separated by
//           spaces, may be empty) were applied, just before PROGRAM starts;
//   pid     PROGRAM's process id, as soon as it is started;
//   status  how PROGRAM ended: "exit N" or "signal N";
//   after   the mode as `stty -g` prints it once PROGRAM has ended (written last, whole).
// The probe itself ignores the ending signals so that a ctrl-c typed on the terminal or a signal
// meant for PROGRAM never takes the probe with it; PROGRAM starts with every signal at default.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string out_dir;

std::string in_dir(const char* name) { return out_dir + "/" + name; }

// Runs stty with `words` on standard input; its output (if any) goes to `out_path`.
bool run_stty(const std::vector<std::string>& words, const std::string& out_path) {
  std::vector<char*> argv;
  std::string prog = "stty";
  argv.push_back(prog.data());
  std::vector<std::string> store = words;
  for (auto& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out_path.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "stty", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  std::string temp = path + ".part";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: mode_probe OUTDIR SETTINGS PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  out_dir = argv[1];
  std::vector<std::string> settings;
  std::istringstream words(argv[2]);
  for (std::string w; words >> w;) settings.push_back(w);
  if (!settings.empty() && !run_stty(settings, "")) return 3;
  if (!run_stty({"-g"}, in_dir("before.part")) ||
      std::rename(in_dir("before.part").c_str(), in_dir("before").c_str()) != 0)
    return 3;

  pid_t pid = fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "mode_probe: %s: %s\n", argv[3], std::strerror(errno));
    _exit(127);
  }
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(sig, SIG_IGN);
  write_text(in_dir("pid"), std::to_string(pid) + "\n");

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "exit " + std::to_string(WEXITSTATUS(status));
  write_text(in_dir("status"), how + "\n");
  if (!run_stty({"-g"}, in_dir("after.part")) ||
      std::rename(in_dir("after.part").c_str(), in_dir("after").c_str()) != 0)
    return 3;
  return 0;
}
