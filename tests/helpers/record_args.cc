// record_args: appends its argument vector to the file named by RECORD_ARGS_FILE, so tests can
// check exactly what a launched program received. One record per run: the count, then each
// argument, every item ended by a NUL byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("RECORD_ARGS_FILE");
  if (!out) return 2;
  std::string rec = std::to_string(argc);
  rec.push_back('\0');
  for (int i = 0; i < argc; ++i) {
    rec.append(argv[i]);
    rec.push_back('\0');
  }
  int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 3;
  // One write per record keeps records whole when several runs append to the file.
  bool ok = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  ::close(fd);
  return ok ? 0 : 4;
}
