// The runner's events: each one's line in the log, its priority in the journal and the file it
// names, byte for byte (the end-to-end tests and whoever reads the journal rely on the texts).
#include "kov/events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "support/locale_scope.h"

namespace {

// Checks runner events through a table: each row pairs an event with the log line, priority and
// file name it must give, and one loop passes the event to event_text, event_priority and
// event_file and compares the results. The launch results and launch plans built first are the
// inputs of the step_started and step_ended rows. The locale has to be set before any text is
// made, because the settings row expects a non-ASCII character in UTF-8.
struct event_case {
  const char* name;
  runner_event event;
  std::string text;
  log_priority priority;
  std::string file;  // empty: the event names no file of its own
};

// An exit status of 3 with no signal; the DOS 3 row expects the 3 in its text and still the
// priority info.
const platform::launch_end exited{true, 0, false, 3, 0};
// Here the flag for a signal is set, so the text must report signal 9 and not the exit status 0
// beside it.
const platform::launch_end killed{true, 0, true, 0, 9};
// The launch itself failed, so the error number supplies the text and the zeros after it must not
// be reported as an exit status.
const platform::launch_end not_started{false, ENOENT, false, 0, 0};

// The program also stands first in the arguments, yet the expected line shows it once. "a b" holds
// a blank, so the quotes must show it as one argument.
launch_plan direct_plan() {
  launch_plan plan;
  plan.kind = launch_plan::direct;
  plan.program = "/bin/echo";
  plan.arguments = {"/bin/echo", "a b"};
  return plan;
}

// A direct launch of a line whose first word expanded to nothing: no program, no list.
launch_plan wordless_plan() {
  launch_plan plan;
  plan.kind = launch_plan::direct;
  return plan;
}

// The line stays one string: its row expects a single quoted text with the inner single quotes
// unchanged, where a direct plan gives one quoted text per argument.
launch_plan line_plan(std::string line) {
  launch_plan plan;
  plan.kind = launch_plan::interpreter;
  plan.line = std::move(line);
  return plan;
}

TEST(runner_events, each_has_its_text_priority_and_file) {
  using namespace kov_event;
  using enum log_priority;
  // The settings' texts are shown in the locale's set.
  locale_scope scope("C.UTF-8");
  // Stops the test at once if the locale can't be set, as the settings row could not match without
  // it.
  ASSERT_TRUE(scope.ok);
  const launch_plan direct = direct_plan(), line = line_plan("echo 'x y'"),
                    wordless = wordless_plan();
  // Zeroing the record makes dos1 to dos4 and enable empty strings, which the text must still list
  // as "".
  config_record settings{};
  std::strcpy(settings.target_dir, "in\x82");  // code page 437's é
  std::strcpy(settings.target, "*.trg");
  // Delays are shown as unsigned 16-bit numbers, so -1 must appear as 65536 - 1 = 65535, while 2
  // stays 2.
  settings.detect_delay = -1;
  settings.enable_delay = 2;
  // The single byte 0x82 in the record must come out as the two bytes C3 A9.
  const std::string all_settings =
      "start target_dir=\"in\xc3\xa9\" target=\"*.trg\" dos1=\"\" dos2=\"\" dos3=\"\" dos4=\"\" "
      "enable=\"\" detect_delay=65535 enable_delay=2";
  // The last column is filled just for events about one trigger file; directory events expect it
  // empty although their text quotes a path. A newline in a directory name must appear as a
  // backslash and n, which keeps the event on one log line.
  const std::vector<event_case> cases = {
      {"config_created", config_created{"kov.cfg"}, "created kov.cfg filled with zeros", info, ""},
      {"started", started{settings}, all_settings, info, ""},
      {"ended_well", ended{"ESC", 0}, "end: ESC, status 0", info, ""},
      {"ended_badly", ended{"TARGET File is not set", 1}, "end: TARGET File is not set, status 1",
       error, ""},
      {"output_failed", output_failed{"No space left on device"},
       "cannot write the standard output: No space left on device", error, ""},
      {"directory_unreadable", directory_unreadable{"in\nbox", "Permission denied"},
       "cannot read the directory \"in\\nbox\": Permission denied", error, ""},
      {"directory_readable", directory_readable{"inbox"},
       "the directory \"inbox\" can be read again", info, ""},
      {"full_reads", full_reads{"inbox", "there is no more memory"},
       "the directory \"inbox\" is read in full on every poll from now on: there is no more memory",
       notice, ""},
      {"claim_caveat", claim_caveat{"inbox", "NFS"},
       "the claims on \"inbox\" may not hold across hosts: NFS", notice, ""},
      {"held_passed_over", held_passed_over{"inbox/a.trg", "another runner holds it"},
       "passed over \"inbox/a.trg\": another runner holds it", notice, "inbox/a.trg"},
      {"files_refused", files_refused{"inbox", "bad lock file"},
       "the files of \"inbox\" are passed over: bad lock file", error, ""},
      {"files_unclaimed", files_unclaimed{"inbox", "no locks here"},
       "the files of \"inbox\" run unclaimed: no locks here", info, ""},
      {"detected", detected{"inbox/a.trg"}, "detected \"inbox/a.trg\"", info, "inbox/a.trg"},
      {"changed_during_delay", changed_during_delay{"inbox/a.trg", 65535},
       "\"inbox/a.trg\" changed during the Enable Delay; waiting 65535 s more", info,
       "inbox/a.trg"},
      {"still_changing", still_changing{"inbox/a.trg", 3},
       "passed over \"inbox/a.trg\": still changing after 3 Enable Delays; looked at again in the "
       "next pass",
       notice, "inbox/a.trg"},
      {"gone", gone{"inbox/a.trg"}, "\"inbox/a.trg\" is gone", info, "inbox/a.trg"},
      {"no_longer_named", no_longer_named{"inbox/a.trg"},
       "\"inbox/a.trg\" no longer names the file detected; looked at again", info, "inbox/a.trg"},
      {"step_started_direct", step_started{"ENABLE", direct}, "ENABLE starts \"/bin/echo\" \"a b\"",
       info, ""},
      {"step_started_line", step_started{"DOS 1", line}, "DOS 1 starts \"echo 'x y'\"", info, ""},
      {"step_started_without_words", step_started{"DOS 2", wordless}, "DOS 2 starts", info, ""},
      {"step_ended_status", step_ended{"DOS 3", exited}, "DOS 3 ended with exit status 3", info,
       ""},
      {"step_ended_signal", step_ended{"DOS 4", killed},
       "DOS 4 ended by signal 9 (" + platform::signal_description(9) + ")", info, ""},
      {"step_not_started", step_ended{"ENABLE", not_started},
       std::string("ENABLE could not be started: ") + std::strerror(ENOENT), error, ""},
  };
  for (const event_case& c : cases) {
    // Adds the row's name to a failure message, since the three checks below read the same for
    // each row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_text(c.event), c.text);
    EXPECT_EQ(event_priority(c.event), c.priority);
    EXPECT_EQ(event_file(c.event), c.file);
  }
}

}  // namespace
