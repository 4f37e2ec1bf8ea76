/* bench_stamp ... OUT FILE: appends the moment it started (CLOCK_REALTIME, ns) to OUT, then
 * removes FILE; earlier arguments are ignored (a direct launch passes the program's own name
 * again first). Started as a detection's first command, so it is kept to the least a program
 * can do before its first instruction: plain C, linked statically, no loader work. */
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (argc < 3) return 2;
  const char* out = argv[argc - 2];
  const char* file = argv[argc - 1];
  char line[32];
  int n = snprintf(line, sizeof line, "%lld\n",
                   (long long)now.tv_sec * 1000000000LL + (long long)now.tv_nsec);
  int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  int ok = write(fd, line, (size_t)n) == n;
  close(fd);
  unlink(file);
  return ok ? 0 : 1;
}
