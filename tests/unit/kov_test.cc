// The runner's start-up, watch loop and command launching, driven through the fake DOS
// services.
#include "kov/kov.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "fakes/fake_dos.h"
#include "support/messages.h"
#include "support/temp_dir.h"
#include "tools/record_builder.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using record_builder::set_text;

constexpr int esc = 27;

// Runs the watch loop until the fake ends the program; its exit status (-1: max_polls reached).
// action() never returns, so reaching the end of the loop fails the test.
int exit_status_of(kov_runner& r) {
  try {
    r.action();
  } catch (const program_exit& e) {
    return e.status;
  }
  ADD_FAILURE() << "the runner returned";
  return -2;
}

struct runner_fixture : ::testing::Test {
  fake_dos dos;
  kov_runner runner{dos};

  int run_until_exit() { return exit_status_of(runner); }

  int polls_run(int n) {
    dos.max_polls = n;
    return run_until_exit();
  }
};

// main: load, clear, banner, three seconds, then the watch loop.
TEST(runner_start_up, loads_clears_shows_the_banner_and_waits_three_seconds) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  fake_dos dos;
  dos.max_polls = 1;
  kov_runner r{dos};
  try {
    r.main(cfg.c_str());
  } catch (const program_exit&) {
  }
  ASSERT_GE(dos.log.size(), 6u);
  std::vector<std::string> head(dos.log.begin(), dos.log.begin() + 6);
  EXPECT_THAT(head, ElementsAre("print " + messages::creating, "sleep 2", "clrscr",
                                "print " + messages::banner, "sleep 3", "findfirst / 0"));
  EXPECT_EQ(tmp.read("kov.cfg"), std::string(record_size, '\0'));
  EXPECT_EQ(dos.errors, "");
}

TEST(runner_start_up, a_file_that_can_be_neither_read_nor_created_ends_with_status_one) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  std::filesystem::create_directory(cfg);
  fake_dos dos;
  kov_runner r{dos};
  try {
    r.main(cfg.c_str());
    ADD_FAILURE() << "main returned";
  } catch (const program_exit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // The reason goes to the standard error; the standard output gets nothing.
  EXPECT_EQ(dos.errors, messages::kov_cannot_load + cfg + ": Is a directory\n");
  EXPECT_EQ(dos.output, "");
  EXPECT_THAT(dos.log, ElementsAre("print_error " + dos.errors, "exit 1"));
  EXPECT_TRUE(dos.patterns.empty());
}

TEST_F(runner_fixture, zero_record_searches_the_root_and_prints_dots_without_pause) {
  EXPECT_EQ(polls_run(4), -1);
  EXPECT_THAT(dos.patterns, ElementsAre("/", "/", "/", "/"));
  EXPECT_EQ(dos.output, messages::waiting + "...");
  EXPECT_THAT(dos.sleeps, ElementsAre(0, 0, 0, 0));
}

TEST_F(runner_fixture, pattern_joins_directory_and_target_with_one_separator) {
  struct {
    const char* dir;
    const char* target;
    const char* pattern;
  } cases[] = {{"C:", "GO.TRG", "C:/GO.TRG"}, {"", "GO.TRG", "/GO.TRG"},
               {"/var/in", "*.trg", "/var/in/*.trg"}, {"inbox", "a?c", "inbox/a?c"}};
  for (const auto& c : cases) {
    fake_dos d;
    kov_runner r{d};
    set_text(r.config.target_dir, c.dir);
    set_text(r.config.target, c.target);
    d.max_polls = 1;
    exit_status_of(r);
    ASSERT_EQ(d.patterns.size(), 1u);
    EXPECT_EQ(d.patterns[0], c.pattern);
  }
}

TEST_F(runner_fixture, three_files_rotate_one_per_poll_then_a_dot_then_again) {
  set_text(runner.config.target_dir, "/in");
  set_text(runner.config.target, "*.TRG");
  set_text(runner.config.dos1, "run %2");
  dos.dirs["/in"] = {"X.TRG", "Y.TRG", "other.txt", "Z.TRG"};
  polls_run(5);
  EXPECT_THAT(dos.systems, ElementsAre("run X.TRG", "run Y.TRG", "run Z.TRG", "run X.TRG"));
  // Poll 4 ends the pass with findnext; poll 5 starts a new one.
  std::vector<std::string> searches;
  for (const auto& l : dos.log)
    if (l.rfind("find", 0) == 0) searches.push_back(l);
  EXPECT_THAT(searches, ElementsAre("findfirst /in/*.TRG 0", "findnext", "findnext", "findnext",
                                    "findfirst /in/*.TRG 0"));
  EXPECT_THAT(dos.output, HasSubstr(messages::dos1 + messages::waiting + "."));
}

TEST_F(runner_fixture, single_file_left_in_place_is_found_on_every_second_poll) {
  set_text(runner.config.target, "GO.TRG");
  set_text(runner.config.dos1, "x");
  dos.dirs["/"] = {"go.trg"};
  polls_run(6);
  EXPECT_EQ(dos.systems.size(), 3u);
  const std::string detection = messages::detected + messages::dos1 + messages::waiting + ".";
  EXPECT_EQ(dos.output, detection + detection + detection);
  EXPECT_EQ(runner.found_name, "go.trg");
}

TEST_F(runner_fixture, file_moved_by_its_commands_is_not_found_again) {
  set_text(runner.config.target_dir, "in");
  set_text(runner.config.target, "*");
  set_text(runner.config.dos1, "mv %3 done");
  dos.dirs["in"] = {"a", "b"};
  dos.on_launch = [&](const std::string& line) {  // "mv in/NAME done"
    std::erase(dos.dirs["in"], line.substr(6, line.size() - 6 - 5));
  };
  polls_run(6);
  EXPECT_THAT(dos.systems, ElementsAre("mv in/a done", "mv in/b done"));
}

TEST_F(runner_fixture, commands_run_in_sequence_order_each_after_its_message) {
  set_text(runner.config.target, "T");
  set_text(runner.config.dos1, "one");
  set_text(runner.config.dos2, "two");
  set_text(runner.config.enable, "three");
  set_text(runner.config.dos3, "four");
  set_text(runner.config.dos4, "five");
  runner.config.enable_delay = 7;
  runner.config.detect_delay = 2;
  dos.dirs["/"] = {"T"};
  polls_run(1);
  std::vector<std::string> want = {
      "findfirst /T 0",
      "print " + messages::detected,
      "sleep 7",
      "print " + messages::dos1,
      "system one",
      "print " + messages::dos2,
      "system two",
      "print " + messages::enable,
      "spawn three",
      "print " + messages::dos3,
      "system four",
      "print " + messages::dos4,
      "system five",
      "print " + messages::waiting,
      "sleep 2",
  };
  // The second poll's findnext ends the run; everything before it is the first poll.
  ASSERT_GE(dos.log.size(), want.size());
  std::vector<std::string> first_poll(dos.log.begin(), dos.log.begin() + want.size());
  EXPECT_THAT(first_poll, ElementsAreArray(want));
}

TEST_F(runner_fixture, empty_fields_are_skipped_without_message) {
  set_text(runner.config.target, "T");
  set_text(runner.config.dos1, "one");
  set_text(runner.config.dos2, "two");
  set_text(runner.config.dos3, "four");
  set_text(runner.config.dos4, "five");
  dos.dirs["/"] = {"T"};
  polls_run(1);
  EXPECT_THAT(dos.output, Not(HasSubstr("ENABLE")));
  EXPECT_THAT(dos.systems, ElementsAre("one", "two", "four", "five"));
  EXPECT_TRUE(dos.spawns.empty());

  fake_dos d;
  kov_runner r{d};
  set_text(r.config.target, "T");
  d.dirs["/"] = {"T"};
  r.config.enable_delay = 3;
  d.max_polls = 1;
  EXPECT_EQ(exit_status_of(r), -1);
  EXPECT_EQ(d.output, messages::detected + messages::waiting);
  EXPECT_THAT(d.sleeps, ElementsAre(3, 0));
}

TEST_F(runner_fixture, delays_are_unsigned_sixteen_bit_seconds) {
  set_text(runner.config.target, "T");
  dos.dirs["/"] = {"T"};
  runner.config.detect_delay = -1;
  runner.config.enable_delay = -2;
  polls_run(2);
  EXPECT_THAT(dos.sleeps, ElementsAre(65534, 65535, 65535));
}

// ESC is looked for once, at the start of each poll, and only one waiting key is taken per
// poll; other keys are read and dropped.
TEST(runner_keys, esc_ends_with_status_zero_at_the_start_of_the_poll_it_is_read_in) {
  struct esc_case {
    const char* name;
    std::map<int, std::vector<int>> keys_before_poll;
    std::size_t searches;  // polls that got as far as the search
    std::size_t commands;  // dos1 runs (the file stays, so it is found every second poll)
  };
  // An arrow key reads as scan code 72 with character code 0; F1 as 59.
  const esc_case cases[] = {
      {"esc_before_the_first_poll", {{0, {esc}}}, 0, 0},
      {"esc_after_three_keys_ends_the_fourth_poll", {{0, {'a', 72 << 8, 59 << 8, esc}}}, 3, 2},
      {"esc_typed_during_the_first_pause", {{1, {esc}}}, 1, 1},
  };
  for (const esc_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dos dos;
    kov_runner r{dos};
    set_text(r.config.target, "T");
    set_text(r.config.dos1, "cmd");
    dos.dirs["/"] = {"T"};
    dos.keys_before_poll = c.keys_before_poll;
    EXPECT_EQ(exit_status_of(r), 0);
    EXPECT_EQ(static_cast<std::size_t>(dos.polls), c.searches);
    EXPECT_EQ(dos.systems.size(), c.commands);
    EXPECT_EQ(r.ch, esc);
    EXPECT_TRUE(dos.keys.empty());
    // Nothing runs after the key is read.
    ASSERT_GE(dos.log.size(), 2u);
    EXPECT_EQ(dos.log[dos.log.size() - 2], "key " + std::to_string(esc));
    EXPECT_EQ(dos.log.back(), "exit 0");
  }
}

// run_external: one command line, split, expanded and launched.
struct launch_case {
  const char* name;
  const char* line;
  int doscom;
  const char* target_dir;
  const char* found;
  std::vector<std::string> expected;  // system: {line}; spawn: {name, list...}
};

struct run_external_test : ::testing::TestWithParam<launch_case> {};

TEST_P(run_external_test, gives_the_launcher_exactly_these_words) {
  const auto& c = GetParam();
  fake_dos dos;
  kov_runner r{dos};
  set_text(r.config.target_dir, c.target_dir);
  r.use_host_texts();
  r.found_name = c.found;
  r.eline = c.line;
  r.doscom = c.doscom;
  r.run_external();
  if (c.doscom) {
    if (c.expected.empty())
      EXPECT_TRUE(dos.systems.empty());
    else
      EXPECT_THAT(dos.systems, ElementsAre(c.expected[0]));
    EXPECT_TRUE(dos.spawns.empty());
  } else {
    ASSERT_EQ(dos.spawns.size(), 1u);
    EXPECT_THAT(dos.spawns[0], ElementsAreArray(c.expected));
    EXPECT_TRUE(dos.systems.empty());
  }
  EXPECT_EQ(r.readback, 0);
}

const std::string long_name(200, 'n');

INSTANTIATE_TEST_SUITE_P(
    lines, run_external_test,
    ::testing::Values(
        launch_case{"direct_gets_its_name_twice", "NOTIFY.EXE /Q %3", 0, "/in", "GO.TRG",
                    {"NOTIFY.EXE", "NOTIFY.EXE", "NOTIFY.EXE", "/Q", "/in/GO.TRG", ""}},
        launch_case{"interpreter_line", "NOTIFY.EXE /Q %3", 1, "/in", "GO.TRG",
                    {"NOTIFY.EXE /Q /in/GO.TRG"}},
        launch_case{"dir_and_name_joined_by_hand", "COPY %1/%2 /done", 1, "/in", "GO.TRG",
                    {"COPY /in/GO.TRG /done"}},
        launch_case{"repeated_and_trailing_spaces", "DEL   %3  ", 1, "/in", "GO.TRG",
                    {"DEL /in/GO.TRG"}},
        launch_case{"leading_spaces", "   DEL %2", 1, "/in", "GO.TRG", {"DEL GO.TRG"}},
        launch_case{"line_feed_separates", "A\nB", 1, "/in", "GO.TRG", {"A B"}},
        launch_case{"tab_does_not_separate", "A\tB", 1, "/in", "GO.TRG", {"A\tB"}},
        launch_case{"every_word_kept", "P1 P2 P3 P4 P5 P6 P7 P8 P9 P10 P11 P12", 1, "/in", "G",
                    {"P1 P2 P3 P4 P5 P6 P7 P8 P9 P10 P11 P12"}},
        launch_case{"percent_twelve", "%12", 1, "/in", "GO.TRG", {"/in2"}},
        launch_case{"name_twice", "%2%2", 1, "/in", "GO.TRG", {"GO.TRGGO.TRG"}},
        launch_case{"empty_dir_gives_root", "X %3", 1, "", "GO.TRG", {"X /GO.TRG"}},
        launch_case{"empty_value_adds_no_word", "X %1 Y", 1, "", "GO.TRG", {"X Y"}},
        launch_case{"empty_value_ends_direct_list", "prog %1 after", 0, "", "GO.TRG",
                    {"prog", "prog", "prog", "", "after", ""}},
        launch_case{"other_percent_kept", "date +%Y-%m 50% %", 1, "/in", "G",
                    {"date +%Y-%m 50% %"}},
        launch_case{"percent_before_variable", "%%1", 1, "/in", "G", {"%/in"}},
        launch_case{"program_name_expanded", "%1/TOOL a", 0, "/in", "G",
                    {"/in/TOOL", "/in/TOOL", "/in/TOOL", "a", ""}},
        launch_case{"hostile_name_is_one_word", "echo %2", 1, "/in", "a;touch x.trg",
                    {"echo 'a;touch x.trg'"}},
        launch_case{"command_substitution_quoted", "cat %3", 1, "/in", "$(reboot).trg",
                    {"cat '/in/$(reboot).trg'"}},
        launch_case{"single_quote_escaped", "rm %2", 1, "/in", "it's",
                    {"rm 'it'\\''s'"}},
        launch_case{"quoted_value_inside_a_word", "mv %1/%2 x", 1, "/in", "a b",
                    {"mv /in/'a b' x"}},
        launch_case{"direct_passes_hostile_name_unchanged", "/bin/rec %3", 0, "/in",
                    "a b;$(x)'\"", {"/bin/rec", "/bin/rec", "/bin/rec", "/in/a b;$(x)'\"", ""}},
        launch_case{"long_values_not_cut", "echo %3", 1, "/in", long_name.c_str(),
                    {"echo /in/" + long_name}},
        launch_case{"only_separators_starts_nothing", "  \n ", 1, "/in", "G", {}},
        launch_case{"only_separators_direct_tries_empty_name", "   ", 0, "/in", "G",
                    {"", "", ""}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(run_external, interpreter_failure_prints_the_error_and_ends_with_status_one) {
  fake_dos dos;
  kov_runner r{dos};
  set_text(r.config.target, "T");
  set_text(r.config.dos1, "first");
  set_text(r.config.dos2, "second");
  dos.dirs["/"] = {"T"};
  dos.system_result = -1;
  EXPECT_EQ(exit_status_of(r), 1);
  EXPECT_THAT(dos.systems, ElementsAre("first"));
  EXPECT_THAT(dos.output, HasSubstr(messages::dos1 + messages::error));
  EXPECT_THAT(dos.output, Not(HasSubstr("DOS 2")));
}

TEST(run_external, direct_launch_failure_passes_and_the_sequence_goes_on) {
  fake_dos dos;
  kov_runner r{dos};
  set_text(r.config.target, "T");
  set_text(r.config.enable, "missing-program");
  set_text(r.config.dos3, "after");
  dos.dirs["/"] = {"T"};
  dos.spawn_result = -1;
  dos.max_polls = 1;
  EXPECT_EQ(exit_status_of(r), -1);
  EXPECT_THAT(dos.systems, ElementsAre("after"));
  EXPECT_THAT(dos.output, HasSubstr(messages::enable + messages::dos3));
}

TEST(shell_quote, leaves_plain_values_alone_and_quotes_the_rest) {
  struct quote_case {
    std::string value;
    std::string quoted;
  };
  const quote_case cases[] = {
      {"/in/GO.TRG", "/in/GO.TRG"},
      {"A-Z_a.z/0:9@%+,=-", "A-Z_a.z/0:9@%+,=-"},
      {"", ""},
      {"a b", "'a b'"},
      {"a\nb", "'a\nb'"},
      {"a*b", "'a*b'"},
      {"a?b", "'a?b'"},
      {"~x", "'~x'"},
      {"a|b", "'a|b'"},
      {"a&b", "'a&b'"},
      {"a\"b", "'a\"b'"},
      {"`x`", "'`x`'"},
      {"a\\b", "'a\\b'"},
      {"$(x)", "'$(x)'"},
      {"\xff", "'\xff'"},
      // A quote inside ends the quoting, adds an escaped quote and opens it again.
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a';rm -rf x;'", "'a'\\'';rm -rf x;'\\'''"},
  };
  for (const quote_case& c : cases) EXPECT_EQ(shell_quote(c.value), c.quoted) << c.value;
}

TEST(split_words, separates_at_spaces_and_line_feeds_only) {
  EXPECT_THAT(split_words("  a  b\nc\td \n"), ElementsAre("a", "b", "c\td"));
  EXPECT_TRUE(split_words(" \n ").empty());
  EXPECT_TRUE(split_words("").empty());
}

}  // namespace
