// A stand-in for the DOS services: scripted keys, a recorded clock, a fake directory and a
// recording launcher, so the runner's logic is checked without waiting, searching or spawning.
// Its directory splits a pattern and matches names as the hosts' searches do (the host's
// separators, the ".*" rule), so the runner's tests mean the same on either host. Its claims
// follow the hosts' protocol (look at the entry, lock it, look again), with the locks in a table
// that several fakes, as several runners, may share, and each fake's looks answered from its own
// view of the directory, which a test may let go stale.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/claim_policy.h"
#include "platform/dos.h"
#include "platform/name_match.h"
#include "platform/path.h"
#include "support/memory_claim_table.h"

// The locks of the file server, which every client sees alike: for each entry claimed (its path
// and number), the runner that holds it.
struct fake_lock_table {
  std::map<std::pair<std::string, unsigned long long>, const void*> holders;
  // The record of the entries claimed lately, which the lock file's data holds.
  memory_claim_table records;
};

// Thrown by the fake's exit so a test can end the runner's endless loop and see the status.
struct program_exit {
  int status;
};

class fake_dos : public platform::dos_services {
 public:
  // Keys waiting at the start of each poll: keys_before_poll[n] are pressed before poll n
  // (from 0).
  std::map<int, std::vector<int>> keys_before_poll;
  std::deque<int> keys;  // the keyboard buffer (bioskey codes)
  // Keys pressed during a wait: keys_during_sleep[n] come in during wait n (from 0; sleeps and
  // pauses counted together), which then ends at once when ESC is among the keys waiting, as the
  // hosts' waits do.
  std::map<std::size_t, std::vector<int>> keys_during_sleep;

  // The directory: path -> names in the order the search reports them.
  std::map<std::string, std::vector<std::string>> dirs;

  // What the runner did, in order, as one readable log and as separate records.
  std::vector<std::string> log;
  std::vector<unsigned> sleeps;  // the exact waits: banner, load, Enable Delay, settle
  std::vector<unsigned> pauses;  // the waits at the end of each poll
  std::vector<std::string> patterns;
  std::vector<std::vector<std::string>> spawns;  // name, then the list
  std::vector<std::string> systems;
  std::string output;  // what went to the standard output
  std::string errors;  // what went to the standard error

  // Directories that cannot be read: path -> errno.
  std::map<std::string, int> dir_errors;
  // Directories the way to which is refused (a link another user planted): path -> reason.
  std::map<std::string, std::string> dir_refusals;
  // Why the host gave up keeping the directory's names, for the next take_full_reads_reason
  // (which takes it: it is said once).
  std::string full_reads_reason;
  // Names another runner holds, whatever entry stands under them: their claims answer "held".
  std::map<std::string, std::vector<std::string>> held;
  // Names the host will not hand to a program: dir -> name -> why (claim answers unsafe_name).
  std::map<std::string, std::map<std::string, std::string>> unsafe_names;
  // Directories where no claim can be had: dir -> why (the files there run unclaimed).
  std::map<std::string, std::string> no_claims;
  // Directories whose lock file this runner cannot use: dir -> why (the files there are passed
  // over, refused).
  std::map<std::string, std::string> refusals;
  // Which entry a name stands for, for the claims: path -> its number. Where unset, the inode of
  // the path's stamp as stat_file would answer it now (0 without stamps); a path whose stamps
  // say it is gone, or whose name is not in `dirs`, names nothing.
  std::map<std::string, unsigned long long> entry_numbers;
  // The value a path's entry keeps for its life, which Windows' record key holds with the name
  // (the creation time): path -> value. Where unset, the key is the number and name alone, as
  // on POSIX.
  std::map<std::string, unsigned long long> entry_made;
  // The locks, shared with the other runners' fakes in a test of several.
  std::shared_ptr<fake_lock_table> locks = std::make_shared<fake_lock_table>();
  // The look after the lock, scripted per path, one answer per claim; where none is left, the
  // fake's own view answers. An answer is the entry's number, or nullopt for nothing there: a
  // client whose view is stale answers with the entry it saw before.
  std::map<std::string, std::deque<std::optional<unsigned long long>>> looks_after_lock;
  // Whether this fake's looks can be stale (a network client): a record of the entry then sends
  // it to the look no cache answers, which sure_looks scripts per path (unset: its own view).
  bool view_is_sure = true;
  std::map<std::string, platform::sure_look> sure_looks;
  // Where no sure_looks answer is set: the directory as the file server holds it, one list of
  // names per listing read (their numbers as entry_numbers gives them), read through the pass's
  // listings as the hosts read theirs. None left: the fake's own view is listed.
  std::deque<std::vector<std::string>> fresh_listings;
  platform::pass_listing listings;
  // The claims, in order: "claim PATH: claimed|held|gone|unclaimed|refused|unsafe name", "let go
  // PATH".
  std::vector<std::string> claim_log;
  // The handles not yet let go.
  int claims_held = 0;
  // What stat_file answers for a path, one entry per call; the last one stays. A path without
  // entries is gone.
  std::map<std::string, std::deque<platform::file_stamp>> stamps;
  // Pauses that end early (a file arrived): each pause takes the next of these as the seconds
  // that really pass, when it is shorter than asked. A sleep always lasts what it was asked.
  std::deque<unsigned short> pauses_cut_to;
  // The recorded clock: starts here and moves on with every sleep and pause.
  platform::wall_time clock{1798761600, 0};  // 2027-01-01T00:00:00Z
  // How the launches end, one per launch; when none is left, as direct_end or interpreter_end
  // says (both: started, exit status 0).
  std::deque<platform::launch_end> launch_ends;
  platform::launch_end direct_end{true, 0, false, 0, 0};
  platform::launch_end interpreter_end{true, 0, false, 0, 0};
  std::vector<std::string> chdirs;
  std::map<std::string, std::string> chdir_errors;  // dir -> reason
  std::string output_problem_text;

  // Called on every launch, e.g. to let a command remove the file it was given.
  std::function<void(const std::string& what)> on_launch;
  // Called as each wait begins (sleeps and pauses counted together, from 0), e.g. to let the
  // directory change during the Enable Delay.
  std::function<void(std::size_t wait)> on_wait;
  // Ends the run after this many polls (counted by findfirst/findnext calls) with status -1.
  int max_polls = 1000;
  int polls = 0;

  int bioskey(int cmd) override {
    if (cmd == 1) {
      if (auto it = keys_before_poll.find(polls); it != keys_before_poll.end()) {
        for (int k : it->second) keys.push_back(k);
        keys_before_poll.erase(it);
      }
      return keys.empty() ? 0 : keys.front();
    }
    int k = keys.empty() ? 0 : keys.front();
    if (!keys.empty()) keys.pop_front();
    log.push_back("key " + std::to_string(k));
    return k;
  }

  void sleep(unsigned short seconds) override {
    keys_typed_in_this_wait();
    sleeps.push_back(seconds);
    // An exact wait, which only ESC waiting ends early.
    const bool esc = std::find(keys.begin(), keys.end(), 27) != keys.end();
    clock.seconds += esc ? 0 : seconds;
    log.push_back("sleep " + std::to_string(seconds));
  }

  void pause(unsigned short seconds) override {
    passed_over_ = false;  // the poll has ended
    keys_typed_in_this_wait();
    pauses.push_back(seconds);
    // ESC waiting ends it at once, as a file arriving may.
    unsigned short paused = std::find(keys.begin(), keys.end(), 27) != keys.end() ? 0 : seconds;
    if (!pauses_cut_to.empty()) {
      paused = std::min(seconds, pauses_cut_to.front());
      pauses_cut_to.pop_front();
    }
    clock.seconds += paused;
    log.push_back("pause " + std::to_string(seconds));
  }

  int findfirst(const char* pattern, platform::ffblk& blk, int attrib) override {
    count_poll();
    listings.begin_pass();
    patterns.push_back(pattern);
    log.push_back(std::string("findfirst ") + pattern + " " + std::to_string(attrib));
    platform::pattern_parts parts = platform::split_pattern(pattern);
    auto st = std::make_unique<state>();
    st->dir = std::move(parts.dir);
    st->name = std::move(parts.name);
    st->written = std::move(parts.dir_as_written);
    blk.ff_dir = st->dir;
    blk.ff_error = 0;
    blk.ff_refusal.clear();
    if (auto it = dir_refusals.find(st->dir); it != dir_refusals.end()) {
      blk.ff_reserved.reset();
      blk.ff_error = EPERM;
      blk.ff_refusal = it->second;
      return -1;
    }
    if (auto it = dir_errors.find(st->dir); it != dir_errors.end()) {
      blk.ff_reserved.reset();
      blk.ff_error = it->second;
      return -1;
    }
    if (auto it = dirs.find(st->dir); it != dirs.end()) st->names = it->second;
    blk.ff_reserved = std::move(st);
    return next(blk);
  }

  int findnext(platform::ffblk& blk) override {
    // The pass going on past a file the claim passed over is still the same poll.
    if (!std::exchange(passed_over_, false)) count_poll();
    log.push_back("findnext");
    return next(blk);
  }

  std::string take_full_reads_reason() override { return std::exchange(full_reads_reason, {}); }

  platform::claim_answer claim(const platform::ffblk& found) override {
    const auto* pass = dynamic_cast<const state*>(found.ff_reserved.get());
    const std::string path =
        pass != nullptr ? pass->written + found.ff_name : path_of(found.ff_dir, found.ff_name);
    platform::claim_answer answer;
    if (auto why = unsafe_names[found.ff_dir].find(found.ff_name);
        why != unsafe_names[found.ff_dir].end()) {
      answer.status = platform::claim_status::unsafe_name;
      answer.why = why->second;
    } else {
      answer.status = take(found.ff_dir, found.ff_name, path, answer.why);
    }
    claim_log.push_back("claim " + path + ": " + status_name(answer.status));
    passed_over_ = answer.status != platform::claim_status::claimed &&
                   answer.status != platform::claim_status::unclaimed;
    if (!passed_over_) {
      const std::optional<unsigned long long> entry = entry_of(found.ff_dir, found.ff_name, path);
      answer.handle =
          std::make_unique<fake_claim>(*this, found.ff_dir, found.ff_name, path, entry.value_or(0),
                                       answer.status == platform::claim_status::claimed);
    }
    return answer;
  }

  // The entry now under `name` in `dir` as this fake sees it; nullopt when nothing is there.
  std::optional<unsigned long long> entry_of(const std::string& dir, const std::string& name,
                                             const std::string& path) const {
    auto d = dirs.find(dir);
    if (d == dirs.end() || std::find(d->second.begin(), d->second.end(), name) == d->second.end())
      return std::nullopt;
    auto s = stamps.find(path);
    if (s != stamps.end() && !s->second.empty() && !s->second.front().exists) return std::nullopt;
    if (auto e = entry_numbers.find(path); e != entry_numbers.end()) return e->second;
    if (s != stamps.end() && !s->second.empty()) return s->second.front().inode;
    return 0;
  }

  // The recording launcher: a direct plan goes to `spawns` (its program, then its arguments),
  // an interpreter line to `systems`; each ends as scripted.
  platform::launch_end launch(const platform::launch_plan& plan) override {
    if (plan.kind == platform::launch_plan::nothing) return {};
    const bool direct = plan.kind == platform::launch_plan::direct;
    const std::string& what = direct ? plan.program : plan.line;
    if (direct) {
      std::vector<std::string> rec{plan.program};
      rec.insert(rec.end(), plan.arguments.begin(), plan.arguments.end());
      spawns.push_back(rec);
      log.push_back("spawn " + what);
    } else {
      systems.push_back(what);
      log.push_back("system " + what);
    }
    if (on_launch) on_launch(what);
    if (launch_ends.empty()) return direct ? direct_end : interpreter_end;
    const platform::launch_end end = launch_ends.front();
    launch_ends.pop_front();
    return end;
  }

  std::string interpreter_name = "/bin/sh";
  std::string interpreter() override { return interpreter_name; }

  platform::file_stamp stat_file(const std::string& path) override {
    log.push_back("stat " + path);
    auto it = stamps.find(path);
    if (it == stamps.end() || it->second.empty()) return {};
    platform::file_stamp s = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return s;
  }

  platform::wall_time now() override { return clock; }

  bool chdir(const std::string& dir, std::string* err) override {
    chdirs.push_back(dir);
    log.push_back("chdir " + dir);
    if (auto it = chdir_errors.find(dir); it != chdir_errors.end()) {
      *err = dir + ": " + it->second;
      return false;
    }
    return true;
  }

  std::string output_problem() override { return output_problem_text; }

  // What a signal that ends the program calls first.
  void (*ending_signal_note)(int) = nullptr;
  void note_ending_signals(void (*note)(int)) override { ending_signal_note = note; }

  void clrscr() override { log.push_back("clrscr"); }
  void print(std::string_view text) override {
    output.append(text);
    log.push_back("print " + std::string(text));
  }
  void print_error(std::string_view text) override {
    errors.append(text);
    log.push_back("print_error " + std::string(text));
  }
  [[noreturn]] void exit(int status) override {
    log.push_back("exit " + std::to_string(status));
    throw program_exit{status};
  }

 private:
  // A claim handed out: the lock on the entry (when one was had) until it is let go.
  class fake_claim final : public platform::held_claim {
   public:
    fake_claim(fake_dos& owner, std::string dir, std::string name, std::string path,
               unsigned long long entry, bool locked)
        : owner_(owner),
          dir_(std::move(dir)),
          name_(std::move(name)),
          path_(std::move(path)),
          entry_(entry),
          locked_(locked) {
      ++owner_.claims_held;
    }
    ~fake_claim() override {
      if (locked_) {
        auto slot = owner_.record_slots.find({path_, entry_});
        if (slot != owner_.record_slots.end()) {
          platform::record_let_go(owner_.locks->records, slot->second.first, slot->second.second);
          owner_.record_slots.erase(slot);
        }
        owner_.locks->holders.erase({path_, entry_});
      }
      --owner_.claims_held;
      owner_.claim_log.push_back("let go " + path_);
    }
    fake_claim(const fake_claim&) = delete;
    fake_claim& operator=(const fake_claim&) = delete;
    bool still_named() override { return owner_.entry_of(dir_, name_, path_) == entry_; }

   private:
    fake_dos& owner_;
    std::string dir_, name_, path_;
    unsigned long long entry_;
    bool locked_;
  };

  static const char* status_name(platform::claim_status s) {
    switch (s) {
      case platform::claim_status::claimed:
        return "claimed";
      case platform::claim_status::held:
        return "held";
      case platform::claim_status::gone:
        return "gone";
      case platform::claim_status::unclaimed:
        return "unclaimed";
      case platform::claim_status::refused:
        return "refused";
      case platform::claim_status::unsafe_name:
        return "unsafe name";
    }
    return "?";
  }

  // The path of `name` in `dir` where no pass tells how its pattern wrote the directory.
  static std::string path_of(const std::string& dir, const std::string& name) {
    return dir + platform::path_separator + name;
  }

  // The hosts' take: look at the entry, lock its byte, look again; what a refusal means is the
  // shared policy's.
  platform::claim_status take(const std::string& dir, const std::string& name,
                              const std::string& path, std::string& why) {
    const auto there = [&] { return entry_of(dir, name, path).has_value(); };
    const std::optional<unsigned long long> looked = entry_of(dir, name, path);
    if (!looked) return platform::claim_status::gone;
    if (auto it = no_claims.find(dir); it != no_claims.end()) {
      why = it->second;
      return platform::status_of_take(true, why, {}, there);
    }
    if (auto it = refusals.find(dir); it != refusals.end()) {
      why = it->second;
      return platform::status_of_take(false, {}, why, there);
    }
    const auto& h = held[dir];
    const auto key = std::make_pair(path, *looked);
    auto holder = locks->holders.find(key);
    // Another claim on the entry, this runner's own too (each claim has a lock of its own, as
    // each has its own open lock file on the hosts), holds it.
    if (std::find(h.begin(), h.end(), name) != h.end() || holder != locks->holders.end())
      return platform::status_of_take(false, why, {}, there);
    locks->holders[key] = this;
    std::optional<unsigned long long> after = entry_of(dir, name, path);
    if (auto s = looks_after_lock.find(path); s != looks_after_lock.end() && !s->second.empty()) {
      after = s->second.front();
      s->second.pop_front();
    }
    if (after != looked) {
      locks->holders.erase(key);
      return platform::status_of_take(false, why, {}, [&] { return after.has_value(); });
    }
    // The record, as the hosts keep it in the lock file.
    const auto made = entry_made.find(path);
    const platform::claim_key record_key =
        made == entry_made.end() ? platform::claim_key_of(*looked, name)
                                 : platform::claim_key_of(*looked, name, made->second);
    const platform::record_claimed recorded =
        platform::record_claim(locks->records, record_key, view_is_sure, [&] {
          if (auto s = sure_looks.find(path); s != sure_looks.end()) return s->second;
          return listings.look(record_key, [&](const auto& add) {
            const std::string in_dir = path.substr(0, path.size() - name.size());
            std::vector<std::string> listed = dirs[dir];
            if (!fresh_listings.empty()) {
              listed = std::move(fresh_listings.front());
              fresh_listings.pop_front();
            }
            for (const std::string& n : listed) {
              std::optional<unsigned long long> number;
              if (auto e = entry_numbers.find(in_dir + n); e != entry_numbers.end())
                number = e->second;
              else
                number = entry_of(dir, n, in_dir + n);
              if (!number) continue;
              const auto listed_made = entry_made.find(in_dir + n);
              add(listed_made == entry_made.end()
                      ? platform::claim_key_of(*number, n)
                      : platform::claim_key_of(*number, n, listed_made->second));
            }
            return true;
          });
        });
    if (recorded.answer != platform::record_answer::run) {
      locks->holders.erase(key);
      if (recorded.answer == platform::record_answer::wait) why = recorded.why;
      return platform::status_of_take(false, recorded.answer == platform::record_answer::gone, why,
                                      {}, there);
    }
    record_slots[key] = {record_key, recorded.slot};
    return platform::status_of_take(true, why, {}, there);
  }
  // The slots of the records of the claims this fake holds.
  std::map<std::pair<std::string, unsigned long long>, std::pair<platform::claim_key, int>>
      record_slots;

  struct state : platform::find_state {
    std::string dir, name;
    std::string written;             // the directory as the pattern wrote it, separator kept
    std::vector<std::string> names;  // the directory as it stood when the pass began
    std::size_t index = 0;
  };

  // Keys typed during the wait about to begin: keys_during_sleep counts sleeps and pauses alike.
  void keys_typed_in_this_wait() {
    if (on_wait) on_wait(sleeps.size() + pauses.size());
    if (auto it = keys_during_sleep.find(sleeps.size() + pauses.size());
        it != keys_during_sleep.end()) {
      for (int k : it->second) keys.push_back(k);
      keys_during_sleep.erase(it);
    }
  }

  bool passed_over_ = false;  // the last claim of this poll passed its file over

  void count_poll() {
    if (++polls > max_polls) throw program_exit{-1};
  }

  int next(platform::ffblk& blk) {
    auto* st = static_cast<state*>(blk.ff_reserved.get());
    if (!st) return -1;
    const auto& now = dirs[st->dir];
    {
      while (st->index < st->names.size()) {
        const std::string& n = st->names[st->index++];
        // A file removed since the pass began is skipped, as a real directory read does.
        if (std::find(now.begin(), now.end(), n) == now.end()) continue;
        if (platform::name_matches(st->name, n)) {
          blk.ff_name = n;
          return 0;
        }
      }
    }
    blk.ff_reserved.reset();
    return -1;
  }
};
