// The settings record shared by kov and kovcfg, and the file kov.cfg that stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

// kov.cfg is this record stored bare: exactly 884 bytes, no header, fields in this order.
//
//   offset size  field         meaning
//   0      120   target_dir    directory the runner watches, no trailing separator
//   120    120   target        name of the enabling file, or a pattern with ? and *
//   240    128   dos1          run first, through the command interpreter
//   368    128   dos2          run second, through the command interpreter
//   496    128   dos3          run fourth, through the command interpreter
//   624    128   dos4          run fifth, through the command interpreter
//   752    128   enable        run third, started directly
//   880    2     detect_delay  seconds after each poll, signed 16-bit little-endian
//   882    2     enable_delay  seconds between detection and the first command, same encoding
//
// Texts are bytes as typed, ending at the first NUL inside the field; bytes after it mean
// nothing. The delays are read by the runner as unsigned 16-bit counts (-1 waits 65535 s).
struct config_record {
  char target_dir[120];
  char target[120];
  char dos1[128];
  char dos2[128];
  char dos3[128];
  char dos4[128];
  char enable[128];
  std::int16_t detect_delay;
  std::int16_t enable_delay;
};

inline constexpr std::size_t record_size = 884;
static_assert(sizeof(config_record) == record_size, "config_record must match kov.cfg");

inline constexpr const char* config_file_name = "kov.cfg";

// The record as it stands in the file. Explicit so the layout does not hang on the host's
// byte order or struct packing.
void record_to_bytes(const config_record& config, std::span<unsigned char, record_size> out);

// Fills `config` from the first `bytes.size()` bytes of a file (at most record_size are used);
// whatever the file lacks stays zero. A text field with no NUL inside its width is cut at its
// last byte so every field reads as a terminated text.
config_record record_from_bytes(std::span<const unsigned char> bytes);

// What the load sequence needs from the program: its output and its sleep.
struct load_hooks {
  std::function<void(const char*)> print;
  std::function<void(unsigned short)> sleep;
};

struct load_result {
  bool ok = false;         // false: neither read nor created; `error` says why
  bool created = false;    // the zero-filled file was written
  bool read_only = false;  // an existing file that could only be opened for reading
  std::string error;       // "kov.cfg: Permission denied" and the like
};

// The load sequence both programs run first: open the file for update, or announce and create
// the zero-filled one and reopen it, then read one record. Creating never truncates a file
// that appeared meanwhile; a file that can only be read is read as it is.
load_result load_config(config_record& config, const load_hooks& hooks,
                        const char* path = config_file_name);

// Writes `config` over `path` so that a crash or full disk never leaves a partial file: a
// temporary file beside it is written, flushed and renamed over it, keeping the old file's
// permission bits. Returns an empty string on success, else the reason.
std::string save_config(const config_record& config, const char* path = config_file_name);
