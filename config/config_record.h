// The settings record shared by kov and kovcfg, and the file kov.cfg that stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/config_file.h"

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

// One field of the record: its name, where it stands in kov.cfg, and the member that holds it.
// Exactly one of `text` and `number` is set. The bytes of kov.cfg, kovrec's options and the
// form's fields are built from `record_fields`.
struct record_field {
  const char* name;
  std::size_t offset;  // in kov.cfg
  std::size_t size;
  std::span<char> (*text)(config_record&);
  std::span<const char> (*text_of)(const config_record&);
  std::int16_t config_record::*number;
};

namespace record_layout {
template <auto member>
std::span<char> text_member(config_record& c) {
  return c.*member;
}
template <auto member>
std::span<const char> const_text_member(const config_record& c) {
  return c.*member;
}
template <auto member>
constexpr record_field text_field(const char* name, std::size_t offset) {
  return {name,
          offset,
          sizeof(std::declval<config_record&>().*member),
          &text_member<member>,
          &const_text_member<member>,
          nullptr};
}
constexpr record_field number_field(const char* name, std::size_t offset,
                                    std::int16_t config_record::*member) {
  return {name, offset, sizeof(std::int16_t), nullptr, nullptr, member};
}
}  // namespace record_layout

// The record's fields in storage order.
inline constexpr record_field record_fields[] = {
    record_layout::text_field<&config_record::target_dir>("target_dir", 0),
    record_layout::text_field<&config_record::target>("target", 120),
    record_layout::text_field<&config_record::dos1>("dos1", 240),
    record_layout::text_field<&config_record::dos2>("dos2", 368),
    record_layout::text_field<&config_record::dos3>("dos3", 496),
    record_layout::text_field<&config_record::dos4>("dos4", 624),
    record_layout::text_field<&config_record::enable>("enable", 752),
    record_layout::number_field("detect_delay", 880, &config_record::detect_delay),
    record_layout::number_field("enable_delay", 882, &config_record::enable_delay),
};

// The offsets of kov.cfg are those of the struct, and the fields follow each other without a
// gap up to the record's end, so a field copied by its offset lands in its member.
static_assert(offsetof(config_record, target_dir) == record_fields[0].offset);
static_assert(offsetof(config_record, target) == record_fields[1].offset);
static_assert(offsetof(config_record, dos1) == record_fields[2].offset);
static_assert(offsetof(config_record, dos2) == record_fields[3].offset);
static_assert(offsetof(config_record, dos3) == record_fields[4].offset);
static_assert(offsetof(config_record, dos4) == record_fields[5].offset);
static_assert(offsetof(config_record, enable) == record_fields[6].offset);
static_assert(offsetof(config_record, detect_delay) == record_fields[7].offset);
static_assert(offsetof(config_record, enable_delay) == record_fields[8].offset);
static_assert([] {
  std::size_t at = 0;
  for (const record_field& f : record_fields) {
    // (Which of text and number a field has is checked by the tests: function addresses are
    // no constants under the sanitizers.)
    if (f.offset != at) return false;
    at += f.size;
  }
  return at == record_size;
}());

// The field called `name` ("dos1", "detect_delay"), or nullptr.
const record_field* find_record_field(std::string_view name);

// The entry of `record_fields` for a member: record_field_of<&config_record::dos1>().
template <auto member>
constexpr const record_field& record_field_of() {
  for (const record_field& f : record_fields) {
    if constexpr (std::is_same_v<decltype(member), std::int16_t config_record::*>) {
      if (f.number == member) return f;
    } else {
      if (f.text == &record_layout::text_member<member>) return f;
    }
  }
  throw "not a field of config_record";  // fails the compilation where it is used as a constant
}

inline constexpr const char* config_file_name = "kov.cfg";
// How long a save waits for the lock another program holds on kov.cfg's saves.
inline constexpr int save_lock_wait_ms = 5000;

// The record as it stands in the file. Explicit so the layout does not hang on the host's
// byte order or struct packing.
void record_to_bytes(const config_record& config, std::span<unsigned char, record_size> out);

// Fills `config` from the first `bytes.size()` bytes of a file (at most record_size are used);
// whatever the file lacks stays zero. A text field with no NUL inside its width is cut at its
// last byte so every field reads as a terminated text.
config_record record_from_bytes(std::span<const unsigned char> bytes);

// Where a file shorter than the record, of which `bytes` are all there is, ends inside a field
// so that the zeros filling the rest would change what the field says: inside a text before
// that text's end (no NUL among its bytes present), or inside a number. "its 255 bytes end
// inside dos1, before that text's end"; empty when it ends after whole fields (which a short
// file may rely on) or after a text's NUL. The field into `*field` when given.
std::string record_cut(std::span<const unsigned char> bytes, const record_field** field = nullptr);

// What the load sequence needs from the program: its output and its sleep.
struct load_hooks {
  std::function<void(const char*)> print;
  std::function<void(unsigned short)> sleep;
  // The program runs the record's command lines (kov): a kov.cfg reached through a link another
  // user planted, or one another user may have put there (see trust_for_running), is refused.
  bool to_run = false;
};

// Failures are reported the same way by both: false, with the reason in `*err` ("kov.cfg:
// Permission denied" and the like).

// What a load found besides the record.
struct load_info {
  bool created = false;    // the zero-filled file was written
  bool read_only = false;  // an existing file that could only be opened for reading
  // "<path> is cut short: " and record_cut's answer, when the file ends inside a field; the
  // record holds the zeros that filled it all the same. kov runs nothing from such a file.
  std::string cut;
  const record_field* cut_field = nullptr;  // the field it ends inside
  // The file was refused as one to run (load_hooks::to_run).
  bool untrusted = false;
  // The load was to keep the save lock, and another program held it (lock_config's ETIMEDOUT).
  bool lock_busy = false;
};

// Where a load found kov.cfg: the directory it stands in, kept open, its name there and which
// file it was, so that a save replaces that file and no other. A kov.cfg that is a symbolic
// link is resolved once, when it is located; later changes to the link are not followed.
struct config_place {
  std::string path;           // as the program named it, for messages
  platform::file_place file;  // the directory, open, and the file's name in it
  bool loaded = false;        // a file was read from there: `identity` names it
  // Which file it was, and when it last changed (its status change time on POSIX, its last
  // write on Windows): a file written in place since, or a new file under a reused number,
  // shows as changed.
  platform::file_identity identity;
  int write_errno =
      0;  // why the loaded file could only be opened for reading; 0 if it could be written
  // Why nothing may be written there although the file could be read: it was reached through
  // a symbolic link another user planted in a directory others may write to. Empty otherwise.
  std::string write_refusal;
  // Why what stands there is not to be run, for the same link; empty otherwise.
  std::string read_refusal;
  // The lock on kov.cfg's saves while this place holds it (see lock_config).
  platform::save_lock lock;
};

// Resolves `path` (a symbolic link is followed) and opens its directory. False when the
// directory cannot be opened. A link another user owns, in a directory others may write to,
// is followed for reading only: `write_refusal` then says why.
bool locate_config(const char* path, config_place& place, std::string* err);

// Takes the lock that makes one program's load-change-save, or its check and replace, one step
// against every other kovcfg: a lock on the directory kov.cfg stands in (the file itself is
// replaced by a rename, so a lock on it would not pass to its successor, and a lock file
// would be one more file beside it; on Windows, which locks no directory, a mutex named after
// it). Kept in `place` until it is destroyed. Anyone who may read the directory can take that
// lock, so it is waited for `wait_ms` at most: ETIMEDOUT when another program still holds it
// then (lock_busy_text says so). Another errno when no lock can be had (a directory that
// cannot be read, or a file system without such locks, as NFS): the save then goes on as a
// lone one would. 0 when it is held.
int lock_config(config_place& place, int wait_ms = save_lock_wait_ms);
// "<path>: another program holds its save lock (<what the lock is>); nothing was written".
std::string lock_busy_text(const config_place& place);

// The load sequence both programs run first: open the file for update, or announce and create
// the zero-filled one and reopen it, then read one record. The zero-filled record is written
// under a temporary name and linked into place, so a creation cut short leaves no kov.cfg and
// a file that appeared meanwhile is never replaced; a file that can only be read is read as
// it is. False when the file could be neither read nor created. `info` and `place` may be
// null; `place` keeps where the file was found, for save_config. With `keep_locked` (and a
// `place`), the lock is taken before the file is opened and kept in `place`, so no other save
// comes between this load and the save that follows it.
bool load_config(config_record& config, const load_hooks& hooks, const char* path, load_info* info,
                 std::string* err, config_place* place = nullptr, bool keep_locked = false);

// Reads the record at `path` without creating anything: false when there is none.
bool read_config(config_record& config, const char* path, std::string* err);

// Writes `config` over the file that was loaded into `place`. Fails with "<path> changed since
// it was loaded" when the name no longer refers to that file (it was replaced, removed, or
// made a link), and writes nothing then. Where it can, it replaces the file atomically: a
// temporary file beside it is written, flushed and renamed over it, keeping the old file's
// owner (where allowed) and permission bits, so a crash or full disk never leaves a partial
// file. Where the directory refuses a new file or the rename but the file itself may be
// written, or the file has other names (hard links), the record is written into the file
// itself. A place where nothing was loaded gets a new file of 0666 less the umask. The check
// and the replace are made under the lock of lock_config (taken here unless `place` holds it).
// A place with a `write_refusal` is refused with it, and nothing is written.
bool save_config(const config_record& config, const config_place& place, std::string* err);

// locate_config(path), then save_config over whatever stands there now.
bool save_config(const config_record& config, const char* path, std::string* err);
