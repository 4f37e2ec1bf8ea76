// The record the argument-recording helpers append to the file named by RECORD_ARGS_FILE: the
// count, then each argument (and any extra items), every item ended by a NUL byte.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

// 0 when the record was appended; 2 without RECORD_ARGS_FILE, 3 or 4 when it cannot be written.
inline int append_args_record(int argc, char** argv,
                              std::initializer_list<const char*> extra = {}) {
  const char* out = std::getenv("RECORD_ARGS_FILE");
  if (!out) return 2;
  std::string rec = std::to_string(argc + static_cast<int>(extra.size()));
  rec.push_back('\0');
  for (int i = 0; i < argc; ++i) {
    rec.append(argv[i]);
    rec.push_back('\0');
  }
  for (const char* item : extra) {
    rec.append(item);
    rec.push_back('\0');
  }
  int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  // One write per record keeps records whole when several runs append to the file.
  bool ok = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  ::close(fd);
  return ok ? 0 : 4;
}
