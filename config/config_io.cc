// kov.cfg's load sequence and save policy, the same on every host; the file calls they are
// made of are the host's (platform/config_file.h).
#include "config/config_io.h"

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/config_file.h"

namespace {

constexpr const char* creating_message =
    " KORVALENTH Configuration file not found, creating one....\n";

std::string reason(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Writes `bytes` into a new file beside the place's name, under a name no other file has;
// that name in `temp`.
int write_beside(const platform::file_place& at, std::span<const unsigned char> bytes,
                 const platform::standing_file* like, std::string& temp) {
  // Letters of one case: names that differ in case alone are one name on Windows.
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = at.name + ".";
    for (int i = 0; i < 6; ++i) temp += letters[random() % (sizeof letters - 1)];
    const int e = platform::write_temporary(at, temp, bytes, like);
    if (e != EEXIST) return e;
  }
  return EEXIST;
}

// The directory refuses the new file or the rename, but the file itself may still be written.
bool directory_refuses(int e) { return e == EACCES || e == EPERM || e == EBUSY || e == EXDEV; }

}  // namespace

namespace {

// locate_config's call, with the errno value that says why it failed (0 when it did not).
int locate(const char* path, config_place& place) {
  place = config_place();
  place.path = path;
  return platform::locate_file(path, place.file, place.write_refusal, place.read_refusal);
}

}  // namespace

bool locate_config(const char* path, config_place& place, std::string* err) {
  const int e = locate(path, place);
  if (e != 0) *err = reason(path, e);
  return e == 0;
}

int lock_config(config_place& place, int wait_ms) {
  if (place.lock.held()) return 0;
  return platform::lock_directory(place.file, place.lock, wait_ms);
}

std::string lock_busy_text(const config_place& place) {
  return place.path + ": another program holds its save lock (" + platform::save_lock_name +
         "); nothing was written";
}

load_result load_config(const load_options& options) {
  load_result out;
  const char* const path = options.path;
  const load_hooks& hooks = options.hooks;
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    out.place = config_place();
    return std::move(out);
  };
  config_place& place = out.place;
  if (const int e = locate(path, place); e != 0) {
    // No directory to create it in: announced like any missing file, then the reason.
    if (e == ENOENT) hooks.print(creating_message);
    return fail(reason(path, e));
  }
  if (options.keep_locked && lock_config(place) == ETIMEDOUT) {
    out.info.lock_busy = true;
    return fail(lock_busy_text(place));
  }
  platform::host_handle file;
  int write_errno = 0;
  int e = platform::open_existing(place.file, file, write_errno);
  if (e == ENOENT && !place.write_refusal.empty())
    return fail(std::string(path) + ": " + place.write_refusal);
  if (e == ENOENT) {
    hooks.print(creating_message);
    // Written whole under a temporary name first, so a creation cut short leaves no kov.cfg.
    const unsigned char zeros[record_size] = {};
    std::string temp;
    e = write_beside(place.file, zeros, nullptr, temp);
    if (e != 0) return fail(reason(path, e));
    e = platform::link_into_place(place.file, temp);
    if (e == 0) {
      out.info.created = true;
    } else if (e != EEXIST) {
      // EEXIST: a file that appeared meanwhile is kept and read.
      return fail(reason(path, e));
    }
    hooks.sleep(2);
    e = platform::open_existing(place.file, file, write_errno);
  }
  if (e != 0) return fail(reason(path, e));
  if (hooks.to_run) {
    // The commands of a file another user could have put there would run as this user.
    std::string refusal = place.read_refusal;
    if (refusal.empty() && (e = platform::trust_for_running(place.file, file, refusal)) != 0)
      return fail(reason(path, e));
    if (!refusal.empty()) {
      out.info.untrusted = true;
      return fail(std::string(path) + ": " + refusal + "; nothing is run");
    }
  }
  platform::file_identity identity;
  const bool known = platform::identify(file, identity) == 0;
  unsigned char buf[record_size] = {};
  std::size_t got = 0;
  e = platform::read_start(file, buf, got);
  file.reset();
  if (e != 0) return fail(reason(path, e));
  out.record = record_from_bytes(buf);
  if (const std::string cut = record_cut(std::span(buf, got), &out.info.cut_field); !cut.empty())
    out.info.cut = std::string(path) + " is cut short: " + cut;
  out.info.read_only = write_errno != 0;
  place.loaded = known;
  place.identity = identity;
  place.write_errno = write_errno;
  out.loaded = true;
  return out;
}

bool read_config(config_record& config, const char* path, std::string* err) {
  platform::host_handle file;
  int e = platform::open_to_read(path, file);
  unsigned char buf[record_size] = {};
  std::size_t got = 0;
  if (e == 0) e = platform::read_start(file, buf, got);
  if (e != 0) {
    *err = reason(path, e);
    return false;
  }
  config = record_from_bytes(buf);
  return true;
}

namespace {

// The record written into the loaded file itself: for a file whose directory the user may not
// change, or one with several names.
bool write_in_place(std::span<const unsigned char> bytes, const config_place& place,
                    const platform::file_identity& loaded, std::string* err,
                    const std::string& changed) {
  platform::host_handle file;
  int e = platform::open_for_writing(place.file, file);
  if (e == ENOENT || e == ELOOP) {
    *err = changed;
    return false;
  }
  // Checked on the open file, so nothing put in its place meanwhile is written.
  platform::file_identity now;
  if (e == 0 && (platform::identify(file, now) != 0 || now != loaded)) {
    *err = changed;
    return false;
  }
  if (e == 0) e = platform::write_whole(file, bytes);
  if (e != 0) *err = reason(place.path, e);
  return e == 0;
}

// The save policy. With `over_what_stands`, whatever regular file stands under the name now
// counts as the one loaded.
bool save_record(const config_record& config, const config_place& place, bool over_what_stands,
                 std::string* err) {
  auto fail_with = [&](int e) {
    *err = reason(place.path, e);
    return false;
  };
  if (place.file.name.empty()) return fail_with(EBADF);
  if (!place.write_refusal.empty()) {
    *err = place.path + ": " + place.write_refusal;
    return false;
  }
  const std::string changed = place.path + " changed since it was loaded";
  unsigned char buf[record_size];
  record_to_bytes(config, buf);
  // From the check to the replace, no other kovcfg saves.
  platform::save_lock locked;
  if (!place.lock.held() &&
      platform::lock_directory(place.file, locked, save_lock_wait_ms) == ETIMEDOUT) {
    *err = lock_busy_text(place);
    return false;
  }

  const platform::standing_file old = platform::look_up(place.file);
  bool loaded = place.loaded;
  platform::file_identity identity = place.identity;
  if (over_what_stands && old.there && old.regular) {
    loaded = true;
    identity = old.identity;
  }
  // A removed file's number may come back for whatever is made in its place: only a regular
  // file can be the one loaded, and its status change time must be the one loaded.
  if (loaded && (!old.there || !old.regular || old.identity != identity)) {
    *err = changed;
    return false;
  }
  if (!loaded && old.there && !old.regular) return fail_with(old.directory ? EISDIR : EINVAL);
  // A file the user may only read is not replaced behind its back.
  if (loaded && place.write_errno != 0) return fail_with(place.write_errno);
  const bool replace = old.there;

  // Every name of a file with several must see the new record.
  if (replace && old.links > 1) return write_in_place(buf, place, identity, err, changed);

  std::string temp;
  int e = write_beside(place.file, buf, replace ? &old : nullptr, temp);
  if (e != 0) {
    if (replace && directory_refuses(e)) return write_in_place(buf, place, identity, err, changed);
    return fail_with(e);
  }
  if (!replace) {
    // Nothing stood there: a file that appeared meanwhile is not ours to replace.
    e = platform::link_into_place(place.file, temp);
    if (e == EEXIST) {
      *err = changed;
      return false;
    }
    if (e != 0) return fail_with(e);
    return true;
  }
  e = platform::replace_by_rename(place.file, temp);
  if (e != 0 && directory_refuses(e)) return write_in_place(buf, place, identity, err, changed);
  if (e != 0) return fail_with(e);
  return true;
}

}  // namespace

bool save_config(const config_record& config, const config_place& place, std::string* err) {
  return save_record(config, place, false, err);
}

bool save_config(const config_record& config, const char* path, std::string* err) {
  config_place place;
  if (!locate_config(path, place, err)) return false;
  return save_record(config, place, true, err);
}
