// Faults around kov.cfg: a file that is not a file, too short, too long, unreadable, or one
// that cannot be created; kovcfg saving where nothing can be written; kovcfg killed mid-save.
// The tests run as root, so "cannot" is made real by running the program as an unprivileged
// user (setpriv) or by a file-size limit, never by permission bits alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/messages.h"
#include "support/proof.h"
#include "support/save_rounds.h"

namespace kov_proof {
namespace {

// What stands at kov.cfg, compared before and after: the kind of thing and its bytes.
std::string snapshot(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string kind = "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
  if (S_ISREG(st.st_mode)) return kind + " file:" + kov_e2e::read_file(path);
  if (S_ISLNK(st.st_mode)) return kind + " link:" + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) {
    std::string listing;
    for (const auto& n : names_in(path)) listing += n + "/";
    return kind + " dir:" + listing;
  }
  return kind;
}

// A record that, once read, shows it: it finds inbox/go.trg and leaves "ran" behind.
std::string telling_record(const temp_dir& dir) {
  fs::path scratch = dir / "scratch.cfg";
  write_record(scratch, {"--target-dir", "inbox", "--target", "go.trg", "--dos1", "touch ran",
                         "--detect-delay", "0"});
  std::string bytes = kov_e2e::read_file(scratch);
  fs::remove(scratch);
  return bytes;
}

struct config_fault {
  const char* label;
  // Puts whatever stands at kov.cfg in place (and the modes the case needs).
  std::function<void(const temp_dir&)> make;
  bool unprivileged;
  bool reads;                     // kov reads the record and watches; else it ends with status 1
  bool shows_record;              // the record is the telling one: "ran" proves it was read
  const char* reason;             // the reason kov gives when it cannot go on (nullptr: any)
  bool creation_message;          // the "creating one" line is due (a creation is attempted)
  bool nothing_to_watch = false;  // read, but its TARGET File is empty: ends with status 1
  // Read, but refused as it stands: ends with status 1 and exactly this on the standard error.
  const char* refused = nullptr;
};

void PrintTo(const config_fault& c, std::ostream* os) { *os << c.label; }

const config_fault config_faults[] = {
    {"directory",
     [](const temp_dir& d) {
       fs::create_directory(d / "kov.cfg");
       d.write("kov.cfg/inside", "keep");
     },
     false, false, false, "Is a directory", false},
    {"fifo", [](const temp_dir& d) { ASSERT_EQ(::mkfifo((d / "kov.cfg").c_str(), 0644), 0); },
     false, false, false, nullptr, false},
    // Read as zeros past their end, so no TARGET File is set.
    {"empty", [](const temp_dir& d) { d.write("kov.cfg", ""); }, false, false, false, nullptr,
     false, true},
    // Cut inside the TARGET Directory, whose end is missing.
    {"ten_bytes", [](const temp_dir& d) { d.write("kov.cfg", "0123456789"); }, false, false, false,
     nullptr, false, false,
     "kov: kov.cfg is cut short: its 10 bytes end inside target_dir, before that text's end; "
     "nothing is run\n"},
    {"thousand_bytes",
     [](const temp_dir& d) { d.write("kov.cfg", telling_record(d) + std::string(116, '\xab')); },
     false, true, true, nullptr, false},
    {"unreadable",
     [](const temp_dir& d) {
       d.write("kov.cfg", telling_record(d));
       fs::permissions(d / "kov.cfg", fs::perms::none);
       fs::permissions(d.path(), fs::perms(0755));
     },
     true, false, false, "Permission denied", false},
    // Readable but not writable, in a directory where a new one could be made: read as it is.
    {"read_only",
     [](const temp_dir& d) {
       d.write("kov.cfg", telling_record(d));
       fs::permissions(d / "kov.cfg", fs::perms(0444));
       fs::permissions(d.path(), fs::perms(0777));
     },
     true, true, true, nullptr, false},
    {"cannot_be_created", [](const temp_dir& d) { fs::permissions(d.path(), fs::perms(0755)); },
     true, false, false, "Permission denied", true},
    // A link to nowhere: creating must not write through it.
    {"dangling_link", [](const temp_dir& d) { fs::create_symlink(d / "elsewhere", d / "kov.cfg"); },
     false, false, false, nullptr, true},
};

class kov_config_fault : public ::testing::TestWithParam<config_fault> {
 protected:
  temp_dir dir;
};

TEST_P(kov_config_fault, reads_the_record_or_ends_with_the_reason_and_leaves_kov_cfg_as_it_was) {
  const config_fault& c = GetParam();
  fs::create_directories(dir / "inbox");
  dir.write("inbox/go.trg", "");
  ASSERT_NO_FATAL_FAILURE(c.make(dir));
  const std::string before = snapshot(dir / "kov.cfg");

  plain_setup setup;
  setup.launch.argv = c.unprivileged ? as_nobody({kov_binary}) : args{kov_binary};
  setup.launch.work_dir = dir.path();
  setup.launch.env_unset = {"COMSPEC"};
  // Outside the watched directory and written by the parent, so no case depends on it.
  temp_dir out_dir;
  const fs::path out = out_dir / "kov.out";
  const fs::path err = out_dir / "kov.err";
  setup.stdout_path = out;
  setup.stderr_path = err;
  plain_process kov(setup);

  if (c.reads) {
    // Output to a file is buffered: the waiting line shows once the dots have filled a buffer.
    ASSERT_TRUE(kov_e2e::eventually([&] {
      return kov_e2e::read_file(out).find(waiting) != std::string::npos &&
             (!c.shows_record || dir.exists("ran"));
    })) << kov_e2e::read_file(out).substr(0, 400);
    kov.send_signal(SIGTERM);
  }
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value()) << "kov did not end";
  const std::string text = kov_e2e::read_file(out);
  const std::string errors = kov_e2e::read_file(err);

  if (c.reads) {
    EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);
    EXPECT_EQ(errors, "");
  } else if (c.refused) {
    EXPECT_TRUE(!st->signaled && st->code == 1) << describe(*st);
    EXPECT_EQ(errors, c.refused);
    EXPECT_EQ(text, "");
  } else if (c.nothing_to_watch) {
    EXPECT_TRUE(!st->signaled && st->code == 1) << describe(*st);
    EXPECT_EQ(errors, messages::kov_target_not_set);
    EXPECT_EQ(text, "");
  } else {
    EXPECT_TRUE(!st->signaled && st->code == 1) << describe(*st);
    // The reason goes to the standard error, in one line.
    const std::string named = messages::kov_cannot_load + "kov.cfg: ";
    if (c.reason)
      EXPECT_EQ(errors, named + c.reason + "\n");
    else
      EXPECT_TRUE(errors.starts_with(named) && errors.ends_with("\n") &&
                  count_of(errors, "\n") == 1)
          << errors;
    // The standard output has at most the creation message.
    EXPECT_EQ(text, c.creation_message ? messages::creating : "");
    EXPECT_FALSE(dir.exists("ran"));
  }
  EXPECT_EQ(text.find(messages::creating) != std::string::npos, c.creation_message)
      << text.substr(0, 400);
  EXPECT_EQ(snapshot(dir / "kov.cfg"), before);
  EXPECT_FALSE(dir.exists("elsewhere")) << "a file was created through the link";
}

INSTANTIATE_TEST_SUITE_P(kov, kov_config_fault, ::testing::ValuesIn(config_faults),
                         [](const auto& p) { return std::string(p.param.label); });

// kovcfg's save where nothing can be written: the reason instead of the saved message,
// status 1, the old file byte for byte and no temporary file left.
struct save_fault {
  const char* label;
  std::function<void(const temp_dir&)> make;
  std::function<args()> command;
  const char* reason;
};

void PrintTo(const save_fault& c, std::ostream* os) { *os << c.label; }

const save_fault save_faults[] = {
    // No byte may be written to any file; the signal that would end kovcfg is ignored, so the
    // write itself reports the failure.
    {"file_size_limit_zero", [](const temp_dir&) {},
     [] {
       return args{"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\"", kovcfg_binary};
     },
     "File too large"},
    {"read_only_directory", [](const temp_dir& d) { fs::permissions(d.path(), fs::perms(0755)); },
     [] { return as_nobody({kovcfg_binary}); }, "Permission denied"},
    // The directory would take a new file, but the user may only read this one: it is not
    // replaced behind its back.
    {"read_only_file_in_open_directory",
     [](const temp_dir& d) {
       fs::permissions(d / "kov.cfg", fs::perms(0444));
       fs::permissions(d.path(), fs::perms(0777));
     },
     [] { return as_nobody({kovcfg_binary}); }, "Permission denied"},
};

class kovcfg_save_fault : public ::testing::TestWithParam<save_fault> {
 protected:
  temp_dir dir;
};

TEST_P(kovcfg_save_fault, shows_the_reason_ends_with_1_and_keeps_the_old_file) {
  const save_fault& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(write_record(
      dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "5"}));
  c.make(dir);
  const std::string before = snapshot(dir / "kov.cfg");

  kov_e2e::session_setup setup;
  setup.argv = c.command();
  setup.work_dir = dir.path();
  kov_e2e::vterm_session s(setup);
  ASSERT_TRUE(s.wait_for_text("F1 to SAVE and EXIT")) << s.screen_text();
  s.send("7");
  s.send("\033OP");
  auto st = s.wait_exit();
  ASSERT_TRUE(st.has_value()) << s.screen_text();
  EXPECT_TRUE(!st->signaled && st->code == 1) << describe(*st);
  const std::string& raw = s.raw_output();
  EXPECT_NE(raw.find(messages::save_failed + "kov.cfg: " + c.reason), std::string::npos)
      << s.screen_text();
  EXPECT_EQ(raw.find(messages::saved), std::string::npos);
  EXPECT_EQ(snapshot(dir / "kov.cfg"), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kov.cfg"});
}

INSTANTIATE_TEST_SUITE_P(kovcfg, kovcfg_save_fault, ::testing::ValuesIn(save_faults),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(kovcfg_killed, mid_save_leaves_kov_cfg_whole_every_round) {
  temp_dir dir;
  const long rounds = run_size("KOV_PROOF_KILL_ROUNDS", 20);
  save_round_result r = kill_during_saves(dir, rounds);
  ASSERT_FALSE(HasFailure());
  // Every round ended with one of the two whole records.
  EXPECT_EQ(r.kept_old + r.took_new, static_cast<std::size_t>(rounds));
  // A killed save may leave its temporary file, at most one per round; a save that ends leaves
  // none.
  EXPECT_LE(r.stray_temps, static_cast<std::size_t>(rounds));
  save_rounds_detail::full_save(dir, '9');
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kov.cfg"});
  RecordProperty("kept_old", static_cast<int>(r.kept_old));
  RecordProperty("took_new", static_cast<int>(r.took_new));
  RecordProperty("stray_temps", static_cast<int>(r.stray_temps));
  std::printf("rounds: %zu kept the old record, %zu took the new one; %zu temporary files left\n",
              r.kept_old, r.took_new, r.stray_temps);
}

}  // namespace
}  // namespace kov_proof
