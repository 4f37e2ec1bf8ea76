// A stand-in for the DOS services: scripted keys, a recorded clock, a fake directory and a
// recording launcher, so the runner's logic is checked without waiting, searching or spawning.
// Its directory splits a pattern and matches names as the hosts' searches do (the host's
// separators, the ".*" rule), so the runner's tests mean the same on either host.
#pragma once

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/name_match.h"
#include "platform/path.h"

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
  // Names another runner holds: passed over by the search and listed in ff_skipped.
  std::map<std::string, std::vector<std::string>> held;
  // Names the host will not hand to a program: passed over and listed in ff_refused with why.
  std::map<std::string, std::map<std::string, std::string>> refused;
  // What stat_file answers for a path, one entry per call; the last one stays. A path without
  // entries is gone.
  std::map<std::string, std::deque<platform::file_stamp>> stamps;
  // Pauses that end early (a file arrived): each pause takes the next of these as the seconds
  // that really pass, when it is shorter than asked. A sleep always lasts what it was asked.
  std::deque<unsigned short> pauses_cut_to;
  // The recorded clock: starts here and moves on with every sleep and pause.
  platform::wall_time clock{1798761600, 0};  // 2027-01-01T00:00:00Z
  // How the launches end, one per launch; when none is left, as their result says.
  std::deque<platform::launch_end> launch_ends;
  platform::launch_end last_end;
  std::vector<std::string> chdirs;
  std::map<std::string, std::string> chdir_errors;  // dir -> reason
  std::string output_problem_text;

  int spawn_result = 0;
  int system_result = 0;
  // Called on every launch, e.g. to let a command remove the file it was given.
  std::function<void(const std::string& what)> on_launch;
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
    patterns.push_back(pattern);
    log.push_back(std::string("findfirst ") + pattern + " " + std::to_string(attrib));
    platform::pattern_parts parts = platform::split_pattern(pattern);
    auto st = std::make_unique<state>();
    st->dir = std::move(parts.dir);
    st->name = std::move(parts.name);
    blk.ff_dir = st->dir;
    blk.ff_error = 0;
    blk.ff_skipped.clear();
    blk.ff_refused.clear();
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
    count_poll();
    log.push_back("findnext");
    return next(blk);
  }

  int spawnlp(const std::string& name, const std::vector<std::string>& list) override {
    std::vector<std::string> rec{name};
    rec.insert(rec.end(), list.begin(), list.end());
    spawns.push_back(rec);
    log.push_back("spawn " + name);
    if (on_launch) on_launch(name);
    end_launch(spawn_result);
    return spawn_result;
  }

  int system(const std::string& line) override {
    systems.push_back(line);
    log.push_back("system " + line);
    if (on_launch) on_launch(line);
    end_launch(system_result);
    return system_result;
  }

  platform::launch_end last_launch() override { return last_end; }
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
  struct state : platform::find_state {
    std::string dir, name;
    std::vector<std::string> names;  // the directory as it stood when the pass began
    std::size_t index = 0;
  };

  // Keys typed during the wait about to begin: keys_during_sleep counts sleeps and pauses alike.
  void keys_typed_in_this_wait() {
    if (auto it = keys_during_sleep.find(sleeps.size() + pauses.size());
        it != keys_during_sleep.end()) {
      for (int k : it->second) keys.push_back(k);
      keys_during_sleep.erase(it);
    }
  }

  void count_poll() {
    if (++polls > max_polls) throw program_exit{-1};
  }

  void end_launch(int result) {
    if (!launch_ends.empty()) {
      last_end = launch_ends.front();
      launch_ends.pop_front();
      return;
    }
    last_end = platform::launch_end{};
    last_end.started = result != -1;
    if (result == -1)
      last_end.error = 2;  // ENOENT
    else
      last_end.status = result;
  }

  int next(platform::ffblk& blk) {
    blk.ff_skipped.clear();
    blk.ff_refused.clear();
    auto* st = static_cast<state*>(blk.ff_reserved.get());
    if (!st) return -1;
    const auto& now = dirs[st->dir];
    {
      while (st->index < st->names.size()) {
        const std::string& n = st->names[st->index++];
        // A file removed since the pass began is skipped, as a real directory read does.
        if (std::find(now.begin(), now.end(), n) == now.end()) continue;
        if (platform::name_matches(st->name, n)) {
          const auto& h = held[st->dir];
          if (std::find(h.begin(), h.end(), n) != h.end()) {
            blk.ff_skipped.push_back(n);
            continue;
          }
          if (auto why = refused[st->dir].find(n); why != refused[st->dir].end()) {
            blk.ff_refused.push_back({n, why->second});
            continue;
          }
          blk.ff_name = n;
          return 0;
        }
      }
    }
    blk.ff_reserved.reset();
    return -1;
  }
};
