// The programs' text where it meets the host: the command line's arguments and what is written
// to the standard streams, UTF-8 on every host. On Windows the arguments come from the UTF-16
// command line (not the ANSI code page), and text shown on a console goes to it as characters.
//
//   int main(int argc, char** argv) {
//     const platform::program_arguments args(argc, argv);
//     argc = args.argc(), argv = args.argv();
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program's arguments as UTF-8, for as long as the object lives. On POSIX hosts they are
// the ones main was given.
class program_arguments {
 public:
  program_arguments(int argc, char** argv);
  program_arguments(const program_arguments&) = delete;
  program_arguments& operator=(const program_arguments&) = delete;
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, then a null pointer
};

// Opens /dev/null as each of the standard input, output and error that is closed, before
// anything else is opened: otherwise the first file opened (the log, kov.cfg) would take the
// descriptor, and what is written to the stream would go into it. Nothing on Windows, whose
// standard handles are no descriptors files are given.
void open_missing_standard_streams();

// `text` with every control shown as an escape \xNN, so that quoting it sends no control to a
// terminal or a log: C0 and DEL, and C1 (U+0080 to U+009F), in UTF-8 or as single bytes (each
// byte escaped). Line feed, tab and return read \n, \t and \r. Each byte of `also` (a quote,
// a backslash) gets a backslash before it.
std::string escape_controls(std::string_view text, std::string_view also = {});

// Writes UTF-8 text to `stream` at once: on a Windows console as its characters, to a file or
// pipe as the bytes (line ends as the stream's mode makes them). False, with errno saying
// why, when it could not all be written.
bool write_text(std::FILE* stream, std::string_view text);
// write_text of a printf-style text.
bool print_text(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace platform
