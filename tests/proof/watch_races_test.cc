// The change-aware search against the real kov on a real directory: files that arrive before,
// during and after a pass, by creation, rename, hard link or a link whose target appears; the
// directory replaced or renamed; an overflowing event queue; a burst of many files. Each case
// runs with the watch (where the file system allows one) and with KOV_WATCH=off, which reads the
// directory on every poll, and both must hand over exactly the same files, each once, each still
// there when its command starts. Then what the watch changes in time: a matching arrival or ESC
// ends a pause, and an idle runner with no pause waits instead of polling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/process_state.h"
#include "support/proof.h"
#include "support/recorded_args.h"

namespace kov_proof {
namespace {

const std::string record_take = RECORD_TAKE_BINARY;

enum class watch { on, off };

std::string watch_name(watch w) { return w == watch::on ? "watched" : "watch_off"; }
void PrintTo(watch w, std::ostream* os) { *os << watch_name(w); }

// The inodes that the inotify instances of process `pid` watch, from /proc/PID/fdinfo.
std::vector<unsigned long> watched_inodes(pid_t pid) {
  std::vector<unsigned long> out;
  std::error_code ec;
  const fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& e : fs::directory_iterator(fdinfo, ec)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("inotify wd:");
      if (at != 0) continue;
      auto ino = line.find(" ino:");
      if (ino != std::string::npos) out.push_back(std::stoul(line.substr(ino + 5), nullptr, 16));
    }
  }
  return out;
}

unsigned long inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool watches(pid_t pid, const fs::path& dir) {
  auto inodes = watched_inodes(pid);
  return std::find(inodes.begin(), inodes.end(), inode_of(dir)) != inodes.end();
}

long max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  long n = 0;
  in >> n;
  return n;
}

void touch(const fs::path& p) { std::ofstream(p) << ""; }

// Swaps what stands under `a` and `b` in one step.
void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << a << " " << b << ": " << std::strerror(errno);
}

// More names that do not match than the event queue holds.
void overflow_queue(const fs::path& inbox) {
  const long n = max_queued_events() + 64;
  for (long i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n%07ld.dat", i);
    std::FILE* f = std::fopen((inbox / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
}

// A kov in a pseudo-terminal watching dir/inbox for *.trg, each file handed to record_take (which
// records the path and removes the file).
class race_run {
 public:
  explicit race_run(watch w) : mode(w) { fs::create_directories(inbox()); }

  fs::path inbox() const { return dir / "inbox"; }
  fs::path elsewhere() const { return dir / "elsewhere"; }

  void start(int detect_delay, args extra_fields = {}) {
    args fields = {"--target-dir",   "inbox",
                   "--target",       "*.trg",
                   "--detect-delay", std::to_string(detect_delay),
                   "--enable",       record_take + " %3"};
    fields.insert(fields.end(), extra_fields.begin(), extra_fields.end());
    write_record(dir / "kov.cfg", fields);
    kov_e2e::session_setup setup;
    setup.argv = wrap;
    setup.argv.push_back(kov_binary);
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    setup.work_dir = dir.path();
    setup.env = {{"RECORD_ARGS_FILE", (dir / "args.rec").string()}};
    if (mode == watch::off) setup.env["KOV_WATCH"] = "off";
    setup.env_unset = {"COMSPEC"};
    kov = std::make_unique<kov_e2e::vterm_session>(setup);
  }

  // What kov printed after its banner.
  std::string text() {
    kov->pump();
    const std::string& raw = kov->raw_output();
    auto at = raw.find("By Orvendel");
    return at == std::string::npos ? std::string() : raw.substr(at);
  }

  // The status line shows `dots` dots after the last detection (or after the banner): that many
  // polls have been made since.
  bool polls_since_last_detection(std::size_t dots) {
    return kov->wait_until([&] {
      std::string t = text();
      auto at = t.rfind(detected);
      std::string tail = at == std::string::npos ? t : t.substr(at);
      auto w = tail.find(waiting);
      return w != std::string::npos && tail.size() >= w + waiting.size() + dots &&
             tail.find_first_not_of('.', w + waiting.size()) >= w + waiting.size() + dots;
    });
  }

  // Each file handed over: its path and whether it was there ("taken") or not ("missing").
  std::vector<std::string> handed_over() const {
    std::vector<std::string> out;
    for (const auto& r : read_recorded_args((dir / "args.rec").string()))
      out.push_back(r.size() >= 2 ? r[r.size() - 2] + " " + r.back() : "?");
    return out;
  }

  // Makes `change` while kov is stopped, so that all of it waits in the event queue at once.
  void while_stopped(const std::function<void()>& change) {
    fs::create_directories(elsewhere());
    kov->send_signal(SIGSTOP);
    // The signal is only sent by then: the change must not begin while kov still runs.
    ASSERT_TRUE(kov_e2e::eventually([&] { return state_of(kov->pid()) == 'T'; }))
        << "kov did not stop";
    change();
    kov->send_signal(SIGCONT);
  }

  void end_with_esc() {
    kov->send("\033");
    auto st = kov->wait_exit();
    ASSERT_TRUE(st.has_value()) << "ESC did not end kov";
    EXPECT_FALSE(st->signaled);
    EXPECT_EQ(st->code, 0);
  }

  watch mode;
  temp_dir dir;
  // How kov is started: `wrap` before its name (another user, a limit), `options` after it.
  args wrap;
  args options;
  std::unique_ptr<kov_e2e::vterm_session> kov;
};

struct race_case {
  const char* label;
  int detect_delay;
  args extra_fields;
  std::function<void(race_run&)> before;  // before kov starts
  std::function<void(race_run&)> during;  // once kov has polled twice and waits
  // The names (under inbox/) a full read on every poll hands over, each once.
  std::function<std::vector<std::string>()> expected;
  // Instead: exactly one of these names is handed over, and nothing else.
  bool one_of = false;
};

void PrintTo(const race_case& c, std::ostream* os) { *os << c.label; }

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

std::vector<std::string> numbered(const char* format, long n) {
  std::vector<std::string> out;
  for (long i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, format, i);
    out.push_back(name);
  }
  return out;
}

const long burst_size = run_size("KOV_PROOF_BURST", 10000);

const race_case race_cases[] = {
    {"there_before_start",
     1,
     {},
     [](race_run& r) {
       touch(r.inbox() / "a.trg");
       touch(r.inbox() / "b.trg");
     },
     nullptr,
     [] {
       return names({"a.trg", "b.trg"});
     }},
    {"created_while_waiting",
     1,
     {},
     nullptr,
     [](race_run& r) { touch(r.inbox() / "new.trg"); },
     [] { return names({"new.trg"}); }},
    // The commands of the first three files add one file each while their pass is under way.
    {"created_during_a_pass",
     0,
     {"--dos4", "case %2 in x*) touch inbox/new-%2;; esac"},
     [](race_run& r) {
       for (const char* n : {"x1.trg", "x2.trg", "x3.trg"}) touch(r.inbox() / n);
     },
     nullptr,
     [] {
       return names({"x1.trg", "x2.trg", "x3.trg", "new-x1.trg", "new-x2.trg", "new-x3.trg"});
     }},
    // The command of the only file adds another: the next poll only ends the old pass.
    {"created_just_after_a_detection",
     1,
     {"--dos4", "case %2 in x*) touch inbox/new-%2;; esac"},
     [](race_run& r) { touch(r.inbox() / "x.trg"); },
     nullptr,
     [] {
       return names({"x.trg", "new-x.trg"});
     }},
    {"renamed_in_from_another_directory",
     1,
     {},
     [](race_run& r) {
       fs::create_directories(r.elsewhere());
       touch(r.elsewhere() / "m.trg");
     },
     [](race_run& r) { fs::rename(r.elsewhere() / "m.trg", r.inbox() / "m.trg"); },
     [] { return names({"m.trg"}); }},
    {"hard_link_added",
     1,
     {},
     [](race_run& r) {
       fs::create_directories(r.elsewhere());
       touch(r.elsewhere() / "data");
     },
     [](race_run& r) { fs::create_hard_link(r.elsewhere() / "data", r.inbox() / "h.trg"); },
     [] { return names({"h.trg"}); }},
    // Nothing changes in the watched directory when the link's target appears.
    {"dangling_link_whose_target_appears_elsewhere",
     1,
     {},
     [](race_run& r) {
       fs::create_directories(r.elsewhere());
       fs::create_symlink(r.elsewhere() / "target", r.inbox() / "l.trg");
     },
     [](race_run& r) {
       ASSERT_TRUE(r.polls_since_last_detection(3));
       touch(r.elsewhere() / "target");
     },
     [] { return names({"l.trg"}); }},
    {"dangling_link_whose_target_appears_beside_it",
     1,
     {},
     [](race_run& r) { fs::create_symlink("target.dat", r.inbox() / "l.trg"); },
     [](race_run& r) { touch(r.inbox() / "target.dat"); },
     [] { return names({"l.trg"}); }},
    {"directory_replaced_by_another",
     1,
     {},
     nullptr,
     [](race_run& r) {
       fs::create_directories(r.dir / "other");
       touch(r.dir / "other" / "r.trg");
       fs::rename(r.dir / "other", r.inbox());  // over the empty inbox
     },
     [] { return names({"r.trg"}); }},
    {"directory_replaced_by_a_symlink",
     1,
     {},
     nullptr,
     [](race_run& r) {
       fs::create_directories(r.dir / "other");
       touch(r.dir / "other" / "s.trg");
       fs::remove(r.inbox());
       fs::create_directory_symlink(r.dir / "other", r.inbox());
     },
     [] { return names({"s.trg"}); }},
    // The path is a link, pointed at another directory: nothing happens to the watched one,
    // and with no pause kov waits on it.
    {"link_naming_the_directory_retargeted",
     0,
     {},
     [](race_run& r) {
       fs::create_directories(r.dir / "a");
       fs::create_directories(r.dir / "b");
       fs::remove(r.inbox());
       fs::create_directory_symlink(r.dir / "a", r.inbox());
     },
     [](race_run& r) {
       touch(r.dir / "b" / "x.trg");
       fs::remove(r.inbox());
       fs::create_directory_symlink(r.dir / "b", r.inbox());
     },
     [] { return names({"x.trg"}); }},
    // A directory under a matching name swapped in one step with a file from elsewhere: the
    // file's coming in and the directory's going out are two events under the same name.
    {"directory_exchanged_with_a_file_from_elsewhere",
     1,
     {},
     [](race_run& r) {
       fs::create_directories(r.inbox() / "b.trg");
       fs::create_directories(r.elsewhere());
       touch(r.elsewhere() / "b");
     },
     [](race_run& r) { exchange(r.elsewhere() / "b", r.inbox() / "b.trg"); },
     [] { return names({"b.trg"}); }},
    {"directory_exchanged_with_a_file_beside_it",
     1,
     {},
     [](race_run& r) {
       fs::create_directories(r.inbox() / "d.trg");
       touch(r.inbox() / "f.dat");
     },
     [](race_run& r) { exchange(r.inbox() / "f.dat", r.inbox() / "d.trg"); },
     [] { return names({"d.trg"}); }},
    // The name kept all along: the file comes in under it and the link goes out under it.
    {"dangling_link_exchanged_with_a_file",
     1,
     {},
     [](race_run& r) {
       fs::create_directories(r.elsewhere());
       fs::create_symlink(r.elsewhere() / "nothing", r.inbox() / "e.trg");
       touch(r.elsewhere() / "e");
     },
     [](race_run& r) { exchange(r.elsewhere() / "e", r.inbox() / "e.trg"); },
     [] { return names({"e.trg"}); }},
    // Nothing changes in the watched directory when the link's directory becomes a file, and
    // with no pause kov waits.
    {"link_to_a_directory_that_becomes_a_file",
     0,
     {},
     [](race_run& r) {
       fs::create_directories(r.elsewhere() / "d");
       fs::create_symlink(r.elsewhere() / "d", r.inbox() / "l.trg");
     },
     [](race_run& r) {
       fs::remove(r.elsewhere() / "d");
       touch(r.elsewhere() / "d");
     },
     [] { return names({"l.trg"}); }},
    // kov is stopped while more events come than its queue holds, the matching one last.
    {"event_queue_overflow",
     1,
     {},
     nullptr,
     [](race_run& r) {
       r.while_stopped([&] {
         overflow_queue(r.inbox());
         touch(r.inbox() / "o.trg");
       });
     },
     [] { return names({"o.trg"}); }},
    // kov is stopped while names come and go: only what is there when it looks is handed over.
    {"arrived_and_left_while_stopped",
     1,
     {},
     nullptr,
     [](race_run& r) {
       r.while_stopped([&] {
         touch(r.inbox() / "a.trg");
         touch(r.inbox() / "b.trg");
         touch(r.inbox() / "d.trg");
         fs::rename(r.inbox() / "a.trg", r.elsewhere() / "a.trg");
         fs::remove(r.inbox() / "b.trg");
         fs::rename(r.inbox() / "d.trg", r.inbox() / "d.done");
         touch(r.inbox() / "c.trg");
       });
     },
     [] { return names({"c.trg"}); }},
    {"renamed_out_and_back_while_stopped",
     1,
     {},
     nullptr,
     [](race_run& r) {
       r.while_stopped([&] {
         touch(r.inbox() / "a.trg");
         fs::rename(r.inbox() / "a.trg", r.elsewhere() / "a.trg");
         fs::rename(r.elsewhere() / "a.trg", r.inbox() / "a.trg");
       });
     },
     [] { return names({"a.trg"}); }},
    // Events of the old directory wait in the queue when another takes its place: the files of
    // the new one are handed over, none of the old one's.
    {"directory_replaced_between_two_events",
     1,
     {},
     nullptr,
     [](race_run& r) {
       fs::create_directories(r.dir / "other");
       touch(r.dir / "other" / "r.trg");
       r.while_stopped([&] {
         touch(r.inbox() / "old.trg");
         fs::rename(r.inbox(), r.dir / "old");
         fs::rename(r.dir / "other", r.inbox());
         touch(r.inbox() / "new.trg");
         touch(r.dir / "old" / "late.trg");
       });
     },
     [] {
       return names({"r.trg", "new.trg"});
     }},
    // The queue overflows while a name that was there goes away and another comes.
    {"event_queue_overflow_with_a_name_gone",
     1,
     {},
     nullptr,
     [](race_run& r) {
       r.while_stopped([&] {
         touch(r.inbox() / "a.trg");
         overflow_queue(r.inbox());
         fs::rename(r.inbox() / "a.trg", r.elsewhere() / "a.trg");
         touch(r.inbox() / "o.trg");
       });
     },
     [] { return names({"o.trg"}); }},
    {"burst_of_many_files",
     0,
     {},
     nullptr,
     [](race_run& r) {
       for (const auto& n : numbered("b%05ld.trg", burst_size)) {
         std::FILE* f = std::fopen((r.inbox() / n).c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fclose(f);
       }
     },
     [] { return numbered("b%05ld.trg", burst_size); }},
    // The first command moves the whole inbox away and puts an empty one in its place: the rest
    // of that pass must not hand over files under a path where they no longer are.
    {"directory_renamed_during_a_pass",
     0,
     {"--dos4", "mv inbox moved-%2 && mkdir inbox"},
     [](race_run& r) {
       touch(r.inbox() / "a.trg");
       touch(r.inbox() / "b.trg");
     },
     nullptr,
     [] {
       return names({"a.trg", "b.trg"});
     },
     true},
};

class kov_watch_race : public ::testing::TestWithParam<std::tuple<race_case, watch>> {};

TEST_P(kov_watch_race, hands_over_what_a_full_read_on_every_poll_would) {
  const auto& [c, mode] = GetParam();
  race_run r(mode);
  if (c.before) {
    ASSERT_NO_FATAL_FAILURE(c.before(r));
  }
  ASSERT_NO_FATAL_FAILURE(r.start(c.detect_delay, c.extra_fields));
  if (c.during) {
    // Two polls made (the status line and a dot), and waiting for the next.
    ASSERT_TRUE(r.kov->wait_for_output(waiting)) << r.text();
    ASSERT_TRUE(c.detect_delay == 0 || r.polls_since_last_detection(1)) << r.text();
    const bool watched = kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); },
                                             std::chrono::milliseconds(2000));
    EXPECT_EQ(watched, mode == watch::on);
    ASSERT_NO_FATAL_FAILURE(c.during(r));
  }
  std::vector<std::string> want;
  for (const auto& n : c.expected()) want.push_back("inbox/" + n + " taken");
  const std::size_t count = c.one_of ? 1 : want.size();
  ASSERT_TRUE(
      r.kov->wait_until([&] { return r.handed_over().size() >= count; }, std::chrono::minutes(3)))
      << r.handed_over().size() << " of " << count;
  // Two more polls after the last sequence: the pass ended and a new one found nothing.
  ASSERT_TRUE(r.polls_since_last_detection(2)) << r.text().substr(0, 2000);
  if (mode == watch::on && !c.one_of) {
    EXPECT_TRUE(kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); }))
        << "not watching the directory the path names now";
  }
  ASSERT_NO_FATAL_FAILURE(r.end_with_esc());

  std::vector<std::string> got = r.handed_over();
  if (c.one_of) {
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    EXPECT_NE(std::find(want.begin(), want.end(), got[0]), want.end()) << got[0];
  } else {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(kov, kov_watch_race,
                         ::testing::Combine(::testing::ValuesIn(race_cases),
                                            ::testing::Values(watch::on, watch::off)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).label) + "_" +
                                  watch_name(std::get<1>(p.param));
                         });

// A pause far longer than any test: only an early end lets these finish.
constexpr int long_pause = 3600;

TEST(kov_watch, a_matching_arrival_ends_a_long_pause_and_another_name_does_not) {
  race_run r(watch::on);
  r.start(long_pause);
  ASSERT_TRUE(r.kov->wait_for_output(waiting));
  ASSERT_TRUE(kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); }));
  touch(r.inbox() / "other.txt");
  fs::create_directory(r.inbox() / "folder.trg");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(r.text().find(waiting + "."), std::string::npos) << "a poll ran early";
  touch(r.inbox() / "go.trg");
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 1; })) << r.text();
  EXPECT_EQ(r.handed_over(), (std::vector<std::string>{"inbox/go.trg taken"}));
  r.end_with_esc();
}

// The TARGET Directory replaced at its path during a long pause: what the path names now is
// read at once, as a lost event would have it read, rather than after the pause.
TEST(kov_watch, the_directory_replaced_during_a_long_pause_is_read_at_once) {
  race_run r(watch::on);
  r.start(long_pause);
  ASSERT_TRUE(r.kov->wait_for_output(waiting));
  ASSERT_TRUE(kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); }));
  fs::create_directories(r.dir / "made");
  touch(r.dir / "made" / "m.trg");
  fs::rename(r.inbox(), r.dir / "old");
  fs::rename(r.dir / "made", r.inbox());
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 1; })) << r.text();
  EXPECT_EQ(r.handed_over(), (std::vector<std::string>{"inbox/m.trg taken"}));
  r.end_with_esc();
}

// The pause after a detection is ended by the next file too, and so is the one after the poll
// that only ends the old pass.
TEST(kov_watch, a_file_arriving_right_after_a_detection_does_not_wait_a_pause) {
  race_run r(watch::on);
  touch(r.inbox() / "first.trg");
  r.start(long_pause);
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 1; }));
  ASSERT_TRUE(r.kov->wait_for_output(detected));
  ASSERT_TRUE(
      r.kov->wait_until([&] { return r.text().rfind(waiting) > r.text().rfind(detected); }));
  touch(r.inbox() / "second.trg");
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 2; })) << r.text();
  EXPECT_EQ(r.handed_over(),
            (std::vector<std::string>{"inbox/first.trg taken", "inbox/second.trg taken"}));
  r.end_with_esc();
}

// An arrival ends the pause it falls in; a pass still under way then goes on at its own pace
// (the next pause is whole), rather than running its other files' sequences back to back.
TEST(kov_watch, an_arrival_ends_one_pause_of_a_pass_under_way) {
  race_run r(watch::on);
  touch(r.inbox() / "x1.trg");
  touch(r.inbox() / "x2.trg");
  r.start(long_pause);
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 1; }));
  ASSERT_TRUE(
      r.kov->wait_until([&] { return r.text().rfind(waiting) > r.text().rfind(detected); }));
  touch(r.inbox() / "new.trg");
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 2; })) << r.text();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  r.kov->pump();
  EXPECT_EQ(r.handed_over().size(), 2u) << "the pass went on without its pause";
  r.end_with_esc();
}

class kov_watch_esc : public ::testing::TestWithParam<int> {};

TEST_P(kov_watch_esc, ends_a_wait_at_once) {
  race_run r(watch::on);
  r.start(GetParam());
  ASSERT_TRUE(r.kov->wait_for_output(waiting));
  ASSERT_TRUE(kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); }));
  r.end_with_esc();
  EXPECT_EQ(r.text().find(detected), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(kov, kov_watch_esc, ::testing::Values(0, long_pause),
                         [](const auto& p) { return "detect_delay_" + std::to_string(p.param); });

// Processor time of a process so far, in clock ticks (utime + stime from /proc/PID/stat).
long cpu_ticks(pid_t pid) {
  std::string stat = kov_e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A key other than ESC stays waiting for the next poll, as before: the pause goes on, asleep,
// however many more keys come (the keyboard does not read past the key that is waiting).
TEST(kov_watch, other_keys_during_a_long_pause_leave_it_asleep) {
  race_run r(watch::on);
  r.start(long_pause);
  ASSERT_TRUE(r.kov->wait_for_output(waiting));
  ASSERT_TRUE(kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); }));
  r.kov->send("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r.kov->send("bc");
  const long before = cpu_ticks(r.kov->pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = cpu_ticks(r.kov->pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "kov spun while it waited";
  EXPECT_EQ(r.text().find(waiting + "."), std::string::npos) << "a key shortened the pause";
  ::kill(r.kov->pid(), SIGTERM);
  r.kov->wait_exit();
}

// With no pause, an idle runner on a watched directory waits for a change: one poll per change,
// not a stream of dots; ESC and a matching file still reach it at once.
TEST(kov_watch, no_pause_and_nothing_changing_means_no_polls) {
  race_run r(watch::on);
  r.start(0);
  ASSERT_TRUE(r.kov->wait_for_output(waiting));
  ASSERT_TRUE(kov_e2e::eventually([&] { return watches(r.kov->pid(), r.inbox()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(r.text().find(waiting + "."), std::string::npos) << "polled without a change";
  touch(r.inbox() / "other.txt");
  ASSERT_TRUE(r.kov->wait_for_output(waiting + "."));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(r.text().find(waiting + ".."), std::string::npos) << "one change, several polls";
  touch(r.inbox() / "go.trg");
  ASSERT_TRUE(r.kov->wait_until([&] { return r.handed_over().size() == 1; })) << r.text();
  r.end_with_esc();
}

// Detect Delay 0 in a state where nothing in the directory changes but the next poll could
// find a file all the same: kov waits for the next change or a second, and polls a few times,
// not thousands; once the state ends the file is handed over.
struct no_spin_case {
  const char* label;
  std::function<void(race_run&)> before;  // the state, before kov starts
  std::function<void(race_run&)> end;     // ends it: a file is due
  std::string handed;                     // and the one handed over then
  bool held = false;          // the file is held by another runner, until `release` lets it go
  bool unprivileged = false;  // kov runs as another user than root
};

void PrintTo(const no_spin_case& c, std::ostream* os) { *os << c.label; }

// Dots printed after the status line: the polls made since it.
std::size_t dots_after_waiting(const std::string& text) {
  auto at = text.rfind(waiting);
  if (at == std::string::npos) return 0;
  const std::string tail = text.substr(at + waiting.size());
  return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '.'));
}

// Another runner on the same inbox whose first command waits for `release` to appear: while
// it waits, it holds the file it found.
std::unique_ptr<kov_e2e::vterm_session> holding_runner(race_run& r) {
  const fs::path work = r.dir / "holder";
  fs::create_directories(work);
  write_record(work / "kov.cfg",
               {"--target-dir", "../inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1",
                "touch holding; while [ ! -e release ]; do sleep 0.05; done", "--enable",
                record_take + " %3"});
  kov_e2e::session_setup setup;
  setup.argv = {kov_binary};
  setup.work_dir = work.string();
  setup.env = {{"RECORD_ARGS_FILE", (r.dir / "args.rec").string()}};
  setup.env_unset = {"COMSPEC"};
  return std::make_unique<kov_e2e::vterm_session>(setup);
}

class kov_no_pause : public ::testing::TestWithParam<no_spin_case> {};

TEST_P(kov_no_pause, waits_instead_of_polling_without_end) {
  const auto& c = GetParam();
  race_run r(watch::on);
  std::unique_ptr<kov_e2e::vterm_session> holder;
  if (c.before) {
    ASSERT_NO_FATAL_FAILURE(c.before(r));
  }
  if (c.held) {
    holder = holding_runner(r);
    ASSERT_TRUE(holder->wait_until([&] { return fs::exists(r.dir / "holder" / "holding"); }))
        << holder->raw_output();
  }
  if (c.unprivileged) {
    fs::permissions(r.dir.path(), fs::perms(0777));
    r.wrap = as_nobody({});
  }
  r.start(0);
  ASSERT_TRUE(r.kov->wait_for_output(waiting)) << r.text();
  const long ticks_before = cpu_ticks(r.kov->pid());
  // Its output read meanwhile, so that a full terminal does not hold a spinning kov back.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.kov->pump();
  }
  const std::size_t polls = dots_after_waiting(r.text());
  EXPECT_LT(polls, 30u) << "kov polled without waiting";
  // Three seconds of waiting take a small part of one second of processor time.
  EXPECT_LT(cpu_ticks(r.kov->pid()) - ticks_before, sysconf(_SC_CLK_TCK)) << "kov spun";
  if (holder) {
    touch(r.dir / "holder" / "release");
  } else {
    ASSERT_NO_FATAL_FAILURE(c.end(r));
  }
  ASSERT_TRUE(r.kov->wait_until([&] { return !r.handed_over().empty(); })) << r.text();
  EXPECT_EQ(r.handed_over(), (std::vector<std::string>{c.handed}));
  if (holder) {
    holder->send("\033");
    holder->wait_exit();
  }
  r.end_with_esc();
}

INSTANTIATE_TEST_SUITE_P(
    kov, kov_no_pause,
    ::testing::Values(
        no_spin_case{"dangling_link",
                     [](race_run& r) {
                       fs::create_directories(r.elsewhere());
                       fs::create_symlink(r.elsewhere() / "target", r.inbox() / "l.trg");
                     },
                     [](race_run& r) { touch(r.elsewhere() / "target"); }, "inbox/l.trg taken"},
        no_spin_case{"held_by_another_runner", [](race_run& r) { touch(r.inbox() / "a.trg"); },
                     nullptr, "../inbox/a.trg taken", true},
        no_spin_case{"target_directory_missing", [](race_run& r) { fs::remove(r.inbox()); },
                     [](race_run& r) {
                       fs::create_directories(r.dir / "made");
                       touch(r.dir / "made" / "m.trg");
                       fs::rename(r.dir / "made", r.inbox());
                     },
                     "inbox/m.trg taken"},
        // Another user's inbox that kov may not read: nothing can be found until it may.
        no_spin_case{"target_directory_unreadable",
                     [](race_run& r) { fs::permissions(r.inbox(), fs::perms::none); },
                     [](race_run& r) {
                       fs::permissions(r.inbox(), fs::perms(0777));
                       touch(r.inbox() / "u.trg");
                     },
                     "inbox/u.trg taken", false, true}),
    [](const auto& p) { return std::string(p.param.label); });

// Files keep arriving while a file passed over (it kept changing) settles: it is looked at
// again once the names its pass began with are done, not after every file that came since.
// The command of each chain file adds the next one (c.trg, cc.trg, ...) while its pass is
// under way, up to a length.
class kov_look_again : public ::testing::TestWithParam<watch> {};

TEST_P(kov_look_again, a_file_passed_over_is_looked_at_again_while_files_keep_arriving) {
  race_run r(GetParam());
  touch(r.inbox() / "slow.trg");
  touch(r.inbox() / "c.trg");
  r.options = {"--log", "kov.log"};
  const std::string chain_end(24, 'c');
  ASSERT_NO_FATAL_FAILURE(
      r.start(1, {"--enable-delay", "1", "--dos4",
                  "case %2 in " + chain_end + "*) ;; c*) touch inbox/c%2;; esac"}));
  // slow.trg keeps changing until kov has passed it over.
  const auto passed_over = [&] {
    return kov_e2e::read_file(r.dir / "kov.log").find("passed over \"inbox/slow.trg\"") !=
           std::string::npos;
  };
  std::ofstream writer(r.inbox() / "slow.trg", std::ios::app);
  ASSERT_TRUE(r.kov->wait_until(
      [&] {
        writer << "more\n" << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return passed_over();
      },
      std::chrono::seconds(60)))
      << kov_e2e::read_file(r.dir / "kov.log");
  writer.close();
  const std::size_t at_pass_over = r.handed_over().size();
  // Within a few more files (those of its pass, then it comes first in the next).
  const std::size_t bound = 4;
  ASSERT_TRUE(r.kov->wait_until(
      [&] {
        auto got = r.handed_over();
        return got.size() >= at_pass_over + bound ||
               std::find(got.begin(), got.end(), "inbox/slow.trg taken") != got.end();
      },
      std::chrono::seconds(60)));
  const auto got = r.handed_over();
  const auto slow = std::find(got.begin(), got.end(), "inbox/slow.trg taken");
  ASSERT_TRUE(slow != got.end()) << "not handed over: " << ::testing::PrintToString(got);
  EXPECT_LE(static_cast<std::size_t>(slow - got.begin()), at_pass_over + bound)
      << ::testing::PrintToString(got);
  r.end_with_esc();
}

INSTANTIATE_TEST_SUITE_P(kov, kov_look_again, ::testing::Values(watch::on, watch::off),
                         [](const auto& p) { return watch_name(p.param); });

// Where the matching names are too many to keep within the memory kov may have, kov goes
// back to reading the directory on every poll, says so once, and goes on. The names are
// links to nothing (matching, never run), long ones, many more than the room left to kov.
TEST(kov_watch, too_many_names_for_its_memory_means_full_reads_not_an_end) {
  if (under_address_sanitizer) GTEST_SKIP() << "the sanitizer cannot start within such a limit";
  const long count = run_size("KOV_PROOF_MEMORY_NAMES", 200000);
  // What kov takes with nothing to keep: its room is that and a part of the names' bytes.
  long baseline_kb = 0;
  {
    race_run probe(watch::on);
    probe.start(1);
    ASSERT_TRUE(probe.kov->wait_for_output(waiting));
    const std::string status =
        kov_e2e::read_file("/proc/" + std::to_string(probe.kov->pid()) + "/status");
    const auto at = status.find("VmPeak:");
    ASSERT_NE(at, std::string::npos);
    baseline_kb = std::strtol(status.c_str() + at + 7, nullptr, 10);
    probe.end_with_esc();
  }
  race_run r(watch::on);
  const std::string stem(190, 'n');
  for (long i = 0; i < count; ++i) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "%07ld.trg", i);
    ASSERT_EQ(::symlink("nothing", (r.inbox() / (stem + tail)).c_str()), 0);
  }
  const long names_kb = count * static_cast<long>(stem.size() + 11) / 1024;
  r.wrap = {"prlimit", "--as=" + std::to_string((baseline_kb + names_kb / 4) * 1024), "--"};
  r.options = {"--log", "kov.log"};
  ASSERT_NO_FATAL_FAILURE(r.start(1));
  ASSERT_TRUE(r.kov->wait_for_output(waiting, std::chrono::seconds(60)))
      << r.text() << kov_e2e::read_file(r.dir / "kov.log");
  touch(r.inbox() / "go.trg");
  ASSERT_TRUE(r.kov->wait_until([&] { return !r.handed_over().empty(); }, std::chrono::seconds(60)))
      << r.text() << kov_e2e::read_file(r.dir / "kov.log");
  EXPECT_EQ(r.handed_over(), (std::vector<std::string>{"inbox/go.trg taken"}));
  touch(r.inbox() / "again.trg");
  ASSERT_TRUE(
      r.kov->wait_until([&] { return r.handed_over().size() == 2; }, std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(r.end_with_esc());
  const std::string log = kov_e2e::read_file(r.dir / "kov.log");
  EXPECT_EQ(count_of(log, "read in full on every poll"), 1u) << log;
}

// Where nothing can be watched, no pause is still a continuous poll: with the watch off, and on
// a file system that is not on the list (procfs).
struct unwatched_case {
  const char* label;
  bool watch_off;
  const char* target_dir;  // empty: the inbox
};

void PrintTo(const unwatched_case& c, std::ostream* os) { *os << c.label; }

class kov_unwatched : public ::testing::TestWithParam<unwatched_case> {};

TEST_P(kov_unwatched, no_pause_keeps_polling) {
  const auto& c = GetParam();
  race_run r(c.watch_off ? watch::off : watch::on);
  if (*c.target_dir != '\0') {
    write_record(r.dir / "kov.cfg",
                 {"--target-dir", c.target_dir, "--target", "*.trg", "--detect-delay", "0"});
    kov_e2e::session_setup setup;
    setup.argv = {kov_binary};
    setup.work_dir = r.dir.path();
    setup.env_unset = {"COMSPEC"};
    r.kov = std::make_unique<kov_e2e::vterm_session>(setup);
  } else {
    r.start(0);
  }
  ASSERT_TRUE(r.kov->wait_for_output(waiting + std::string(100, '.'))) << r.text();
  EXPECT_TRUE(watched_inodes(r.kov->pid()).empty());
  r.end_with_esc();
}

INSTANTIATE_TEST_SUITE_P(kov, kov_unwatched,
                         ::testing::Values(unwatched_case{"watch_off", true, ""},
                                           unwatched_case{"procfs", false, "/proc"}),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kov_proof
