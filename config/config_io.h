// kov.cfg's load and save, the same on every host over the host's file calls
// (platform/config_file.h): what is created, checked, refused and replaced, and the reasons.
#pragma once

#include <functional>
#include <string>

#include "config/config_record.h"
#include "platform/config_file.h"

// How long a save waits for the lock another program holds on kov.cfg's saves.
inline constexpr int save_lock_wait_ms = 5000;

// What the load sequence needs from the program: its output and its sleep.
struct load_hooks {
  std::function<void(const char*)> print;
  std::function<void(unsigned short)> sleep;
  // The program runs the record's command lines (kov): a kov.cfg reached through a link another
  // user planted, or one another user may have put there (see trust_for_running), is refused.
  bool to_run = false;
};

// A call that fails answers false with the reason in `*err` ("kov.cfg: Permission denied" and
// the like); a load answers with a load_result, which holds its reason the same way.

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

// What a load is asked to do.
struct load_options {
  const char* path = config_file_name;
  load_hooks hooks;
  // The lock on kov.cfg's saves is taken before the file is opened and kept in the result's
  // `place`, so that no other save comes between this load and the save that follows it.
  bool keep_locked = false;
};

// What a load came to: the record and what was found besides, or why there is none.
struct load_result {
  bool loaded = false;  // the record was read; false: `error` says why not
  std::string error;    // "kov.cfg: Permission denied" and the like
  config_record record{};
  load_info info;
  // Where the file was found, for save_config; with the save lock when it was to be kept.
  config_place place;
};

// The load sequence both programs run first: open the file for update, or announce and create
// the zero-filled one and reopen it, then read one record. The zero-filled record is written
// under a temporary name and linked into place, so a creation cut short leaves no kov.cfg and
// a file that appeared meanwhile is never replaced; a file that can only be read is read as
// it is. Not loaded when the file could be neither read nor created.
load_result load_config(const load_options& options);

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
