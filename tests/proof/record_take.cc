// record_take: records its argument vector the way record_args does (to RECORD_ARGS_FILE), with
// one more item, "taken" or "missing", telling whether the file named by its last argument was
// there to be removed, and removes it. A direct launch `record_take %3` thus shows which file
// kov handed over and whether that file existed at that moment.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("RECORD_ARGS_FILE");
  if (!out || argc < 2) return 2;
  const bool taken = ::unlink(argv[argc - 1]) == 0;
  std::string rec = std::to_string(argc + 1);
  rec.push_back('\0');
  for (int i = 0; i < argc; ++i) {
    rec.append(argv[i]);
    rec.push_back('\0');
  }
  rec.append(taken ? "taken" : "missing");
  rec.push_back('\0');
  int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 3;
  bool ok = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  ::close(fd);
  return ok ? 0 : 4;
}
