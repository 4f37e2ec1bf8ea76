// The runner's start-up, watch loop and command launching, driven through the fake DOS
// services.
#include "kov/kov.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "support/fake_dos.h"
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

// The runner joins the watched directory and a name with the host's separator: '|' in an
// expected text stands for it, so the tests read the same on both hosts.
std::string host(std::string text) {
  std::replace(text.begin(), text.end(), '|', platform::path_separator);
  return text;
}
// The same in a log line, which writes a backslash escaped.
std::string host_logged(std::string text) {
  const std::string separator = platform::path_separator == '\\' ? "\\\\" : "/";
  std::string out;
  for (char c : text) out += c == '|' ? separator : std::string(1, c);
  return out;
}
// What the search reads for a TARGET File without a directory: the root.
const std::string root = host("|");

// The setup most runner tests start from: TARGET File "T", and one file of that name in the
// root, which the search therefore finds at every second poll.
void one_match(fake_dos& dos, config_record& record) {
  set_text(record.target, "T");
  dos.dirs[root] = {"T"};
}

// A command ended by a signal, as the host tells it: POSIX's SIGKILL; the Windows C runtime has
// only a few signals of its own.
#ifdef _WIN32
constexpr int killing_signal = SIGTERM;
const std::string killed_text = "ended by signal " + std::to_string(SIGTERM) + " (Terminated)";
#else
constexpr int killing_signal = SIGKILL;
const std::string killed_text = "ended by signal 9 (Killed)";
#endif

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

// The same from the start: options, loading kov.cfg at `cfg`, the banner, then the loop.
int main_status_of(kov_runner& r, const std::string& cfg, const kov_options& options = {}) {
  try {
    r.main(options, cfg.c_str());
  } catch (const program_exit& e) {
    return e.status;
  }
  ADD_FAILURE() << "main returned";
  return -2;
}

// A runner on `config`, run for a number of polls.
struct runner_fixture : ::testing::Test {
  fake_dos dos;
  config_record config{};

  int polls_run(int n) {
    dos.max_polls = n;
    kov_runner runner{dos, config};
    return exit_status_of(runner);
  }
};

// kov.cfg in `tmp` holding `config`; its path.
std::string write_config_file(const test_support::temp_dir& tmp, const config_record& config) {
  unsigned char bytes[record_size];
  record_to_bytes(config, bytes);
  tmp.write("kov.cfg", std::string_view(reinterpret_cast<const char*>(bytes), record_size));
  return (tmp / "kov.cfg").string();
}

// main: load, clear, banner, three seconds, then the watch loop.
TEST(runner_start_up, loads_clears_shows_the_banner_and_waits_three_seconds) {
  test_support::temp_dir tmp;
  const std::string cfg = write_config_file(
      tmp, record_builder::make_record({{"target_dir", "in"}, {"target", "*.trg"}}));
  fake_dos dos;
  dos.max_polls = 1;
  kov_runner r{dos};
  main_status_of(r, cfg);
  ASSERT_GE(dos.log.size(), 4u);
  std::vector<std::string> head(dos.log.begin(), dos.log.begin() + 4);
  EXPECT_THAT(head, ElementsAre("clrscr", "print " + messages::banner, "sleep 3",
                                host("findfirst in|*.trg 0")));
  EXPECT_EQ(dos.errors, "");
}

// The zero-filled kov.cfg kov creates names nothing to watch: said once, status 1, and no
// endless poll.
TEST(runner_start_up, an_empty_target_file_is_said_after_the_creation_and_ends_with_status_one) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  fake_dos dos;
  kov_runner r{dos};
  EXPECT_EQ(main_status_of(r, cfg), 1);
  EXPECT_EQ(tmp.read("kov.cfg"), std::string(record_size, '\0'));
  const std::string error = "kov: " + cfg + ": TARGET File is not set; kovcfg sets it\n";
  EXPECT_THAT(dos.log, ElementsAre("print " + messages::creating, "sleep 2", "print_error " + error,
                                   "exit 1"));
  EXPECT_EQ(dos.output, messages::creating);
}

// A configured Detect Delay 0 stays a poll without pause once a TARGET File is set.
TEST(runner_start_up, a_target_file_with_detect_delay_zero_polls_without_pause) {
  test_support::temp_dir tmp;
  const std::string cfg =
      write_config_file(tmp, record_builder::make_record({{"target", "go.trg"}}));
  fake_dos dos;
  dos.max_polls = 3;
  kov_runner r{dos};
  EXPECT_EQ(main_status_of(r, cfg), -1);
  EXPECT_THAT(dos.sleeps, ElementsAre(3));
  EXPECT_THAT(dos.pauses, ElementsAre(0, 0, 0));
  EXPECT_EQ(dos.output, messages::banner + messages::waiting + "..");
}

TEST(runner_start_up, a_file_that_can_be_neither_read_nor_created_ends_with_status_one) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  std::filesystem::create_directory(cfg);
  fake_dos dos;
  kov_runner r{dos};
  EXPECT_EQ(main_status_of(r, cfg), 1);
  // The reason goes to the standard error; the standard output gets nothing.
  EXPECT_EQ(dos.errors, messages::kov_cannot_load + cfg + ": Is a directory\n");
  EXPECT_EQ(dos.output, "");
  EXPECT_THAT(dos.log, ElementsAre("print_error " + dos.errors, "exit 1"));
  EXPECT_TRUE(dos.patterns.empty());
}

TEST_F(runner_fixture, zero_record_searches_the_root_and_prints_dots_without_pause) {
  EXPECT_EQ(polls_run(4), -1);
  EXPECT_THAT(dos.patterns, ElementsAre(root, root, root, root));
  EXPECT_EQ(dos.output, messages::waiting + "...");
  EXPECT_THAT(dos.sleeps, ElementsAre());
  EXPECT_THAT(dos.pauses, ElementsAre(0, 0, 0, 0));
}

TEST_F(runner_fixture, pattern_joins_directory_and_target_with_one_separator) {
  struct {
    const char* dir;
    const char* target;
    const char* pattern;
  } cases[] = {{"C:", "GO.TRG", "C:|GO.TRG"},
               {"", "GO.TRG", "|GO.TRG"},
               {"/var/in", "*.trg", "/var/in|*.trg"},
               {"inbox", "a?c", "inbox|a?c"}};
  for (const auto& c : cases) {
    fake_dos d;
    config_record record{};
    set_text(record.target_dir, c.dir);
    set_text(record.target, c.target);
    d.max_polls = 1;
    kov_runner r{d, record};
    exit_status_of(r);
    ASSERT_EQ(d.patterns.size(), 1u);
    EXPECT_EQ(d.patterns[0], host(c.pattern));
  }
}

TEST_F(runner_fixture, three_files_rotate_one_per_poll_then_a_dot_then_again) {
  set_text(config.target_dir, "/in");
  set_text(config.target, "*.TRG");
  set_text(config.dos1, "run %2");
  dos.dirs["/in"] = {"X.TRG", "Y.TRG", "other.txt", "Z.TRG"};
  polls_run(5);
  EXPECT_THAT(dos.systems, ElementsAre("run X.TRG", "run Y.TRG", "run Z.TRG", "run X.TRG"));
  // Poll 4 ends the pass with findnext; poll 5 starts a new one.
  std::vector<std::string> searches;
  for (const auto& l : dos.log)
    if (l.rfind("find", 0) == 0) searches.push_back(l);
  EXPECT_THAT(searches, ElementsAre(host("findfirst /in|*.TRG 0"), "findnext", "findnext",
                                    "findnext", host("findfirst /in|*.TRG 0")));
  EXPECT_THAT(dos.output, HasSubstr(messages::dos1 + messages::waiting + "."));
}

// As the hosts' searches do, a TARGET File ending in ".*" also finds a name without a dot.
TEST_F(runner_fixture, a_target_ending_in_dot_star_finds_a_name_without_a_dot) {
  set_text(config.target, "GO.*");
  set_text(config.dos1, "x %2");
  dos.dirs[root] = {"GO", "GOX", "GO.TRG"};
  polls_run(3);
  EXPECT_THAT(dos.systems, ElementsAre("x GO", "x GO.TRG"));
}

TEST_F(runner_fixture, single_file_left_in_place_is_found_on_every_second_poll) {
  set_text(config.target, "GO.TRG");
  set_text(config.dos1, "x %2");
  dos.dirs[root] = {"go.trg"};
  polls_run(6);
  // The name as the directory holds it, each time.
  EXPECT_THAT(dos.systems, ElementsAre("x go.trg", "x go.trg", "x go.trg"));
  const std::string detection = messages::detected + messages::dos1 + messages::waiting + ".";
  EXPECT_EQ(dos.output, detection + detection + detection);
}

TEST_F(runner_fixture, file_moved_by_its_commands_is_not_found_again) {
  set_text(config.target_dir, "in");
  set_text(config.target, "*");
  set_text(config.dos1, "mv %3 done");
  dos.dirs["in"] = {"a", "b"};
  dos.on_launch = [&](const std::string& line) {  // "mv in/NAME done"
    std::erase(dos.dirs["in"], line.substr(6, line.size() - 6 - 5));
  };
  polls_run(6);
  EXPECT_THAT(dos.systems, ElementsAre(host("mv in|a done"), host("mv in|b done")));
}

TEST_F(runner_fixture, commands_run_in_sequence_order_each_after_its_message) {
  one_match(dos, config);
  set_text(config.dos1, "one");
  set_text(config.dos2, "two");
  set_text(config.enable, "three");
  set_text(config.dos3, "four");
  set_text(config.dos4, "five");
  config.enable_delay = 7;
  config.detect_delay = 2;
  polls_run(1);
  std::vector<std::string> want = {
      host("findfirst |T 0"),
      host("stat |T"),
      "print " + messages::detected,
      "sleep 7",
      host("stat |T"),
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
      "pause 2",
  };
  // The second poll's findnext ends the run; everything before it is the first poll.
  ASSERT_GE(dos.log.size(), want.size());
  std::vector<std::string> first_poll(dos.log.begin(), dos.log.begin() + want.size());
  EXPECT_THAT(first_poll, ElementsAreArray(want));
}

TEST_F(runner_fixture, empty_fields_are_skipped_without_message) {
  one_match(dos, config);
  set_text(config.dos1, "one");
  set_text(config.dos2, "two");
  set_text(config.dos3, "four");
  set_text(config.dos4, "five");
  polls_run(1);
  EXPECT_THAT(dos.output, Not(HasSubstr("ENABLE")));
  EXPECT_THAT(dos.systems, ElementsAre("one", "two", "four", "five"));
  EXPECT_TRUE(dos.spawns.empty());

  fake_dos d;
  config_record record{};
  one_match(d, record);
  record.enable_delay = 3;
  d.max_polls = 1;
  kov_runner r{d, record};
  EXPECT_EQ(exit_status_of(r), -1);
  EXPECT_EQ(d.output, messages::detected + messages::waiting);
  EXPECT_THAT(d.sleeps, ElementsAre(3));
  EXPECT_THAT(d.pauses, ElementsAre(0));
}

TEST_F(runner_fixture, delays_are_unsigned_sixteen_bit_seconds) {
  one_match(dos, config);
  config.detect_delay = -1;
  config.enable_delay = -2;
  polls_run(2);
  EXPECT_THAT(dos.sleeps, ElementsAre(65534));
  EXPECT_THAT(dos.pauses, ElementsAre(65535, 65535));
}

// ESC is looked for at the start of each poll: every key waiting is taken, and the first ESC
// among them ends the program; other keys are read and dropped.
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
      {"esc_behind_three_other_keys_ends_the_first_poll",
       {{0, {'a', 72 << 8, 59 << 8, esc}}},
       0,
       0},
      {"esc_typed_during_the_first_pause", {{1, {esc}}}, 1, 1},
      {"esc_behind_keys_typed_during_the_first_pause", {{1, {'a', 'b', esc}}}, 1, 1},
      {"keys_after_the_esc_are_left", {{0, {'a', esc, 'b', 'c'}}}, 0, 0},
  };
  for (const esc_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dos dos;
    config_record record{};
    one_match(dos, record);
    set_text(record.dos1, "cmd");
    dos.keys_before_poll = c.keys_before_poll;
    kov_runner r{dos, record};
    EXPECT_EQ(exit_status_of(r), 0);
    EXPECT_EQ(static_cast<std::size_t>(dos.polls), c.searches);
    EXPECT_EQ(dos.systems.size(), c.commands);
    // Nothing runs after the key is read.
    ASSERT_GE(dos.log.size(), 2u);
    EXPECT_EQ(dos.log[dos.log.size() - 2], "key " + std::to_string(esc));
    EXPECT_EQ(dos.log.back(), "exit 0");
  }
}

// The expansion: one command line, split, its %1 %2 %3 replaced, and what is launched.
struct launch_case {
  const char* name;
  const char* line;
  int doscom;
  const char* target_dir;             // %1; %3 is it joined with the name found by '/'
  const char* found;                  // %2
  std::vector<std::string> expected;  // interpreter: {line}; direct: {program, list...}
};

struct expansion_test : ::testing::TestWithParam<launch_case> {};

TEST_P(expansion_test, launches_exactly_these_words) {
  const auto& c = GetParam();
  const launch_values values{c.target_dir, c.found, std::string(c.target_dir) + "/" + c.found};
  const launch_plan plan = expand_command(c.line, c.doscom, values);
  if (c.doscom) {
    if (c.expected.empty()) {
      EXPECT_EQ(plan.kind, launch_plan::nothing);
    } else {
      EXPECT_EQ(plan.kind, launch_plan::interpreter);
      EXPECT_EQ(plan.line, c.expected[0]);
    }
    EXPECT_TRUE(plan.arguments.empty());
  } else {
    ASSERT_EQ(plan.kind, launch_plan::direct);
    std::vector<std::string> got{plan.program};
    got.insert(got.end(), plan.arguments.begin(), plan.arguments.end());
    EXPECT_THAT(got, ElementsAreArray(c.expected));
  }
}

const std::string long_name(200, 'n');

INSTANTIATE_TEST_SUITE_P(
    lines, expansion_test,
    ::testing::Values(
        // clang-format off
        launch_case{"direct_gets_its_name_once_then_the_words", "NOTIFY.EXE /Q %3", 0, "/in",
                    "GO.TRG", {"NOTIFY.EXE", "NOTIFY.EXE", "/Q", "/in/GO.TRG"}},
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
        launch_case{"empty_dir_in_the_path", "X %3", 1, "", "GO.TRG", {"X /GO.TRG"}},
        launch_case{"empty_value_ends_direct_list", "prog %1 after", 0, "", "GO.TRG",
                    {"prog", "prog"}},
        launch_case{"other_percent_kept", "date +%Y-%m 50% %", 1, "/in", "G",
                    {"date +%Y-%m 50% %"}},
        launch_case{"percent_before_variable", "%%1", 1, "/in", "G", {"%/in"}},
        launch_case{"program_name_expanded", "%1/TOOL a", 0, "/in", "G",
                    {"/in/TOOL", "/in/TOOL", "a"}},
        launch_case{"direct_passes_hostile_name_unchanged", "/bin/rec %3", 0, "/in",
                    "a b;$(x)'\"", {"/bin/rec", "/bin/rec", "/in/a b;$(x)'\""}},
        launch_case{"long_values_not_cut", "echo %3", 1, "/in", long_name.c_str(),
                    {"echo /in/" + long_name}},
        launch_case{"only_separators_starts_nothing", "  \n ", 1, "/in", "G", {}},
        launch_case{"only_separators_direct_tries_empty_name", "   ", 0, "/in", "G",
                    {""}}),
    // clang-format on
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The interpreter lines quoted for the POSIX shell (the Windows host quotes for cmd.exe, which
// its own tests check).
#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(
    posix_shell_lines, expansion_test,
    ::testing::Values(
        // clang-format off
        launch_case{"empty_value_adds_no_word", "X %1 Y", 1, "", "GO.TRG", {"X Y"}},
        launch_case{"hostile_name_is_one_word", "echo %2", 1, "/in", "a;touch x.trg",
                    {"echo 'a;touch x.trg'"}},
        launch_case{"command_substitution_quoted", "cat %3", 1, "/in", "$(reboot).trg",
                    {"cat '/in/$(reboot).trg'"}},
        launch_case{"single_quote_escaped", "rm %2", 1, "/in", "it's",
                    {"rm 'it'\\''s'"}},
        launch_case{"quoted_value_inside_a_word", "mv %1/%2 x", 1, "/in", "a b",
                    {"mv /in/'a b' x"}}
        // clang-format on
        ),
    [](const auto& param_info) { return std::string(param_info.param.name); });
#endif

TEST(run_external, interpreter_failure_prints_the_error_and_ends_with_status_one) {
  fake_dos dos;
  config_record record{};
  one_match(dos, record);
  set_text(record.dos1, "first");
  set_text(record.dos2, "second");
  dos.interpreter_end = {false, ENOENT, false, 0, 0};
  dos.interpreter_name = "/opt/no-shell";
  kov_runner r{dos, record};
  EXPECT_EQ(exit_status_of(r), 1);
  EXPECT_THAT(dos.systems, ElementsAre("first"));
  EXPECT_THAT(dos.output, HasSubstr(messages::dos1 + messages::error));
  EXPECT_THAT(dos.output, Not(HasSubstr("DOS 2")));
  // The reason follows the message, on the standard error, naming the host's interpreter.
  ASSERT_GE(dos.log.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(dos.log.end() - 3, dos.log.end()),
              ElementsAre("print " + messages::error,
                          "print_error kov: cannot start the command interpreter /opt/no-shell: No "
                          "such file or directory\n",
                          "exit 1"));
}

TEST(run_external, direct_launch_failure_passes_and_the_sequence_goes_on) {
  fake_dos dos;
  config_record record{};
  one_match(dos, record);
  set_text(record.enable, "missing-program");
  set_text(record.dos3, "after");
  dos.direct_end = {false, ENOENT, false, 0, 0};
  dos.max_polls = 1;
  kov_runner r{dos, record};
  EXPECT_EQ(exit_status_of(r), -1);
  EXPECT_THAT(dos.systems, ElementsAre("after"));
  EXPECT_THAT(dos.output, HasSubstr(messages::enable + messages::dos3));
}

#ifndef _WIN32  // the POSIX shell's quoting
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
#endif

TEST(split_words, separates_at_spaces_and_line_feeds_only) {
  EXPECT_THAT(split_words("  a  b\nc\td \n"), ElementsAre("a", "b", "c\td"));
  EXPECT_TRUE(split_words(" \n ").empty());
  EXPECT_TRUE(split_words("").empty());
}

// The log names what was launched: each word passed on its own, or the one interpreter line.
TEST(expansion, logged_words_are_what_was_passed_each_quoted) {
  struct logged_case {
    const char* line;
    int doscom;
    std::string logged;
  };
  const launch_values values{"in", "a b", "in/a b"};
  const logged_case cases[] = {
      {"tool %2 -q", 0, "\"tool\" \"a b\" \"-q\""},
      {"tool %1x %9", 0, "\"tool\" \"inx\" \"%9\""},
      // The list ends at a value that expanded to nothing, so the log stops there too.
      {"tool %4 %1", 0, "\"tool\" \"%4\" \"in\""},
      {"   ", 0, ""},
#ifndef _WIN32  // quoted for the POSIX shell
      {"mv %3  done", 1, "\"mv 'in/a b' done\""},
#endif
  };
  for (const logged_case& c : cases)
    EXPECT_EQ(logged_words(expand_command(c.line, c.doscom, values)), c.logged) << c.line;
  const launch_values no_dir{"", "a", "/a"};
  EXPECT_EQ(logged_words(expand_command("tool %1 after", 0, no_dir)), "\"tool\"");
}

// The Enable Delay is also the settle time: while the file found changed during a delay, the
// runner waits another delay before the sequence runs.

// A record watching in/*.trg with `cat %3` as DOS 1 and this Enable Delay.
config_record watching_inbox(short enable_delay) {
  config_record record{};
  set_text(record.target_dir, "in");
  set_text(record.target, "*.trg");
  set_text(record.dos1, "cat %3");
  record.enable_delay = enable_delay;
  return record;
}

// Stamps of a file that has grown by one byte at each of `looks` looks, then holds still.
std::deque<platform::file_stamp> growing(long long looks) {
  std::deque<platform::file_stamp> out;
  for (long long n = 1; n <= looks; ++n) out.push_back({true, n, n});
  return out;
}
TEST(settle, enable_delay_zero_never_looks_at_the_file) {
  fake_dos dos;
  config_record record{};
  one_match(dos, record);
  set_text(record.dos1, "one");
  dos.max_polls = 1;
  kov_runner r{dos, record};
  exit_status_of(r);
  EXPECT_THAT(dos.log, ElementsAre(host("findfirst |T 0"), "print " + messages::detected, "sleep 0",
                                   "print " + messages::dos1, "system one",
                                   "print " + messages::waiting, "pause 0"));
}

TEST(settle, waits_while_size_or_time_change_then_runs_once) {
  using platform::file_stamp;
  const file_stamp start{true, 100, 1'000'000'000};
  const file_stamp grown{true, 200, 2'000'000'000};
  const file_stamp touched{true, 200, 2'000'000'001};  // the same size, a nanosecond later
  // Rewritten in place with the same size and its old modification time put back: only the
  // change time tells. Replaced by another file of the same size and times: only the inode does,
  // and the name then names another entry than the one claimed, which is claimed and detected
  // anew. Gone: nothing is left to run.
  const file_stamp rewritten{true, 100, 1'000'000'000, 5'000'000'000};
  const file_stamp replaced{true, 100, 1'000'000'000, 0, 0, 77};
  struct settle_case {
    const char* name;
    std::deque<file_stamp> stamps;  // at detection, then after each delay
    std::vector<unsigned> sleeps;   // up to the first command, or in all when nothing runs
    bool runs;
    int detections = 1;
  };
  const settle_case cases[] = {
      {"still_at_once", {start, start}, {5}, true},
      {"grew_once", {start, grown, grown}, {5, 5}, true},
      {"grew_then_touched", {start, grown, touched, touched}, {5, 5, 5}, true},
      {"rewritten_with_its_old_time", {start, rewritten, rewritten}, {5, 5}, true},
      {"replaced_by_another_file", {start, replaced, replaced}, {5, 5, 5}, true, 2},
      {"gone_after_the_delay", {start, file_stamp{}}, {5}, false},
      {"gone_after_changing", {start, grown, file_stamp{}}, {5, 5}, false},
  };
  for (const settle_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dos dos;
    config_record record = watching_inbox(5);
    record.detect_delay = 1;
    dos.dirs["in"] = {"a.trg"};
    dos.stamps[host("in|a.trg")] = c.stamps;
    std::vector<unsigned> sleeps_before, pauses_before;
    dos.on_launch = [&](const std::string&) {
      sleeps_before = dos.sleeps;
      pauses_before = dos.pauses;
    };
    dos.max_polls = 1;
    kov_runner r{dos, record};
    exit_status_of(r);
    std::string detections;
    for (int n = 0; n < c.detections; ++n) detections += messages::detected;
    if (c.runs) {
      EXPECT_THAT(dos.systems, ElementsAre(host("cat in|a.trg")));
      EXPECT_EQ(sleeps_before, c.sleeps);
      // The settle waits are exact waits: none of them is the pause that a file arriving ends.
      EXPECT_TRUE(pauses_before.empty());
      // One detection message for each entry claimed, whatever the waits.
      EXPECT_EQ(dos.output, detections + messages::dos1 + messages::waiting);
    } else {
      EXPECT_TRUE(dos.systems.empty());
      EXPECT_EQ(dos.sleeps, c.sleeps);
      EXPECT_EQ(dos.output, detections + messages::waiting);
    }
    EXPECT_EQ(dos.claims_held, 0);
  }
}

// The log's lines (below).
std::vector<std::string> lines_of(const std::string& text);

// A file that changes through every one of the settle delays runs nothing in this pass: the
// pass goes on with the next file, and the one passed over is looked at again in the next pass.
TEST(settle, a_file_that_never_holds_still_is_passed_over_and_the_others_run) {
  using platform::file_stamp;
  test_support::temp_dir tmp;
  fake_dos dos;
  config_record record = watching_inbox(2);
  record.detect_delay = 1;
  kov_runner r{dos, record};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  dos.dirs["in"] = {"a.trg", "b.trg"};
  // a.trg grows at every look until the fifth, then holds still; b.trg never changes.
  dos.stamps[host("in|a.trg")] = growing(5);
  dos.stamps[host("in|b.trg")] = {{true, 1, 1}};
  dos.max_polls = 4;  // a.trg, b.trg, the end of the pass, a.trg again
  exit_status_of(r);
  EXPECT_THAT(dos.systems, ElementsAre(host("cat in|b.trg"), host("cat in|a.trg")));
  // Three delays on a.trg, then b.trg's, then a.trg's again in the next pass; a pause after each
  // poll.
  EXPECT_THAT(dos.sleeps, ElementsAre(2, 2, 2, 2, 2));
  EXPECT_THAT(dos.pauses, ElementsAre(1, 1, 1, 1));
  std::vector<std::string> events;
  for (const std::string& line : lines_of(tmp.read("kov.log"))) events.push_back(line.substr(25));
  EXPECT_THAT(
      events,
      ElementsAre(host_logged("detected \"in|a.trg\""),
                  host_logged("\"in|a.trg\" changed during the Enable Delay; waiting 2 s more"),
                  host_logged("\"in|a.trg\" changed during the Enable Delay; waiting 2 s more"),
                  host_logged("passed over \"in|a.trg\": still changing after 3 Enable Delays; "
                              "looked at again in the next pass"),
                  host_logged("detected \"in|b.trg\""),
                  host_logged("DOS 1 starts \"cat in|b.trg\""), "DOS 1 ended with exit status 0",
                  host_logged("detected \"in|a.trg\""),
                  host_logged("DOS 1 starts \"cat in|a.trg\""), "DOS 1 ended with exit status 0"));
  // Each detection has its message and its waiting line; nothing ran for the first.
  EXPECT_EQ(dos.output, messages::detected + messages::waiting + messages::detected +
                            messages::dos1 + messages::waiting + "." + messages::detected +
                            messages::dos1 + messages::waiting);
}

// ESC typed during a settle wait ends the program at once: no further look at the file, no
// command, whatever keys came before it.
TEST(settle, esc_in_a_settle_wait_ends_the_program_before_anything_runs) {
  using platform::file_stamp;
  struct esc_case {
    const char* name;
    std::size_t sleep;  // the wait the keys come in: 0 the Enable Delay, then the settle waits
    std::vector<int> keys;
  };
  const esc_case cases[] = {
      {"in_the_enable_delay", 0, {esc}},
      {"in_the_second_wait", 1, {esc}},
      {"behind_other_keys_in_the_third_wait", 2, {'a', 72 << 8, esc}},
  };
  for (const esc_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_dos dos;
    kov_runner r{dos, watching_inbox(7)};
    dos.dirs["in"] = {"a.trg"};
    dos.stamps[host("in|a.trg")] = growing(9);
    dos.keys_during_sleep[c.sleep] = c.keys;
    EXPECT_EQ(exit_status_of(r), 0);
    EXPECT_TRUE(dos.systems.empty());
    EXPECT_EQ(dos.sleeps.size(), c.sleep + 1);
    EXPECT_EQ(dos.polls, 1);
    ASSERT_GE(dos.log.size(), 2u);
    EXPECT_EQ(dos.log[dos.log.size() - 2], "key " + std::to_string(esc));
    EXPECT_EQ(dos.log.back(), "exit 0");
  }
}

TEST(found_path, a_target_file_with_a_directory_gives_the_path_of_the_file_found) {
  fake_dos dos;
  config_record record{};
  set_text(record.target_dir, "in");
  set_text(record.target, "sub/*.trg");
  set_text(record.dos1, "mv %3 done/%2 %1");
  set_text(record.enable, "rec %3");
  record.enable_delay = 1;
  dos.dirs[host("in|sub")] = {"x.trg"};
  dos.stamps[host("in|sub/x.trg")] = {{true, 1, 1}};
  dos.max_polls = 1;
  kov_runner r{dos, record};
  exit_status_of(r);
  EXPECT_THAT(dos.systems, ElementsAre(host("mv in|sub/x.trg done/x.trg in")));
  ASSERT_EQ(dos.spawns.size(), 1u);
  EXPECT_EQ(dos.spawns[0][2], host("in|sub/x.trg"));
  // The settle check looks at the same file.
  EXPECT_THAT(dos.log, ::testing::Contains(host("stat in|sub/x.trg")));
}

TEST(found_path, is_the_directory_part_of_the_pattern_as_written_then_the_name) {
  struct path_case {
    const char* target_dir;
    const char* target;
    const char* searched;  // the directory the search reads
    const char* path;      // %3
  };
  const path_case cases[] = {
      {"in", "*.trg", "in", "in|a.trg"},
      {"", "a.trg", "|", "|a.trg"},
      {"/", "a.trg", "/", "/|a.trg"},
      {"in", "sub/*.trg", "in|sub", "in|sub/a.trg"},
      {"in", "x/y/*.trg", "in|x/y", "in|x/y/a.trg"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(std::string(c.target_dir) + " + " + c.target);
    fake_dos dos;
    config_record record{};
    set_text(record.target_dir, c.target_dir);
    set_text(record.target, c.target);
    set_text(record.dos1, "x %3");
    dos.dirs[host(c.searched)] = {"a.trg"};
    dos.max_polls = 1;
    kov_runner r{dos, record};
    exit_status_of(r);
    EXPECT_THAT(dos.systems, ElementsAre("x " + host(c.path)));
  }
}

// A directory that cannot be read is said on the standard error once per reason, while the
// runner goes on polling for it and the screen text stays as it was.
TEST(directory_problem, is_said_once_for_each_new_reason) {
  fake_dos dos;
  config_record record{};
  set_text(record.target_dir, "in");
  set_text(record.target, "*.trg");
  set_text(record.dos1, "x");
  kov_runner r{dos, record};
  const std::string missing = messages::kov_cannot_read_dir + "\"in\": No such file or directory\n";
  const std::string denied = messages::kov_cannot_read_dir + "\"in\": Permission denied\n";
  struct step {
    std::function<void()> change;  // before two more polls
    std::string errors;            // everything said so far
  };
  const step steps[] = {
      {[&] { dos.dir_errors["in"] = ENOENT; }, missing},
      {[&] { dos.dir_errors["in"] = EACCES; }, missing + denied},
      {[&] { dos.dir_errors.erase("in"); }, missing + denied},
      {[&] { dos.dir_errors["in"] = ENOENT; }, missing + denied + missing},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    dos.max_polls = dos.polls + 2;  // the poll after them ends the run before it searches
    EXPECT_EQ(exit_status_of(r), -1);
    EXPECT_EQ(dos.errors, steps[i].errors) << "step " << i;
  }
  EXPECT_EQ(dos.output, messages::waiting + ".......");
  EXPECT_EQ(dos.patterns.size(), 8u);
}

// The directory's name comes from kov.cfg: on the standard error it stands as in the log, quoted
// with its control bytes escaped, so no byte of the record reaches a terminal as it stands.
TEST(directory_problem, names_the_directory_as_the_log_does) {
  const std::string names[] = {"in\x1b]0;owned\x07", "a\tb\rc\x7f", "say \"hi\""};
  for (const std::string& name : names) {
    fake_dos dos;
    config_record record{};
    set_text(record.target_dir, name.c_str());
    set_text(record.target, "*.trg");
    kov_runner r{dos, record};
    dos.dir_errors[name] = ENOENT;
    dos.max_polls = 1;
    exit_status_of(r);
    EXPECT_EQ(dos.errors,
              messages::kov_cannot_read_dir + log_quote(name) + ": No such file or directory\n");
  }
  // What that quoting gives, spelled out once.
  EXPECT_EQ(log_quote("in\x1b]0;owned\x07"), "\"in\\x1b]0;owned\\x07\"");
}

// The log: one line per event with the recorded clock's time.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at) + "<no line end>");
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(runner_log, tells_start_detections_commands_and_how_they_ended_and_the_end) {
  test_support::temp_dir tmp;
  const std::string cfg =
      write_config_file(tmp, record_builder::make_record({{"target_dir", "in"},
                                                          {"target", "*.trg"},
                                                          {"dos1", "mv %3 done/"},
                                                          {"enable", "tool %2"},
                                                          {"dos3", "echo \"%2\""},
                                                          {"detect_delay", "2"},
                                                          {"enable_delay", "-1"}}));
  const std::string log_path = (tmp / "kov.log").string();
  tmp.write("kov.log", "an earlier line\n");
  fake_dos dos;
  kov_runner r{dos};
  dos.dirs["in"] = {"a.trg", "b.trg", "c\n.trg"};
  dos.held["in"] = {"b.trg"};
  dos.stamps[host("in|a.trg")] = {{true, 1, 1}, {true, 2, 2}, {true, 2, 2}};
  dos.stamps[host("in|c\n.trg")] = {{true, 1, 1}};
  platform::launch_end failed_mv{true, 0, false, 1, 0};
  platform::launch_end not_found{false, ENOENT, false, 0, 0};
  platform::launch_end killed{true, 0, true, 0, killing_signal};
  platform::launch_end ok{true, 0, false, 0, 0};
  dos.launch_ends = {failed_mv, not_found, killed, ok, ok, ok};
  // ESC in the pause after c.trg's commands (sleeps: the banner, a.trg's two delays, a pause,
  // c.trg's delay, then that pause), which ends at once.
  dos.keys_during_sleep[5] = {esc};
  kov_options options;
  options.log_path = log_path;
  // An interpreter line quoted for the host's interpreter.
#ifdef _WIN32
  const std::string quoted_path = "\\\"in\\\\c\\n.trg\\\"", quoted_name = "\\\"c\\n.trg\\\"";
#else
  const std::string quoted_path = "'in/c\\n.trg'", quoted_name = "'c\\n.trg'";
#endif
  EXPECT_EQ(main_status_of(r, cfg, options), 0);
  // 2027-01-01T00:00:00Z, then 3 s for the banner, 65535 s per Enable Delay, 2 s per poll.
  EXPECT_THAT(
      lines_of(tmp.read("kov.log")),
      ElementsAre(
          "an earlier line",
          "2027-01-01T00:00:00.000Z start target_dir=\"in\" target=\"*.trg\" dos1=\"mv %3 "
          "done/\" dos2=\"\" dos3=\"echo \\\"%2\\\"\" dos4=\"\" enable=\"tool %2\" "
          "detect_delay=2 enable_delay=65535",
          host_logged("2027-01-01T00:00:03.000Z detected \"in|a.trg\""),
          host_logged("2027-01-01T18:12:18.000Z \"in|a.trg\" changed during the Enable Delay; "
                      "waiting 65535 s more"),
          host_logged("2027-01-02T12:24:33.000Z DOS 1 starts \"mv in|a.trg done/\""),
          "2027-01-02T12:24:33.000Z DOS 1 ended with exit status 1",
          "2027-01-02T12:24:33.000Z ENABLE starts \"tool\" \"a.trg\"",
          "2027-01-02T12:24:33.000Z ENABLE could not be started: No such file or directory",
          "2027-01-02T12:24:33.000Z DOS 3 starts \"echo \\\"a.trg\\\"\"",
          "2027-01-02T12:24:33.000Z DOS 3 " + killed_text,
          host_logged("2027-01-02T12:24:35.000Z passed over \"in|b.trg\": another runner holds it"),
          host_logged("2027-01-02T12:24:35.000Z detected \"in|c\\n.trg\""),
          "2027-01-03T06:36:50.000Z DOS 1 starts \"mv " + quoted_path + " done/\"",
          "2027-01-03T06:36:50.000Z DOS 1 ended with exit status 0",
          "2027-01-03T06:36:50.000Z ENABLE starts \"tool\" \"c\\n.trg\"",
          "2027-01-03T06:36:50.000Z ENABLE ended with exit status 0",
          "2027-01-03T06:36:50.000Z DOS 3 starts \"echo \\\"" + quoted_name + "\\\"\"",
          "2027-01-03T06:36:50.000Z DOS 3 ended with exit status 0",
          "2027-01-03T06:36:50.000Z end: ESC, status 0"));
  // The screen text is not touched by the log.
  EXPECT_EQ(dos.output.find("2027"), std::string::npos);
}

TEST(runner_log, tells_of_the_creation_an_empty_target_and_a_directory_problem) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  fake_dos dos;
  kov_runner r{dos};
  kov_options options;
  options.log_path = (tmp / "kov.log").string();
  EXPECT_EQ(main_status_of(r, cfg, options), 1);
  std::vector<std::string> lines = lines_of(tmp.read("kov.log"));
  ASSERT_EQ(lines.size(), 3u) << tmp.read("kov.log");
  EXPECT_EQ(lines[0], "2027-01-01T00:00:02.000Z created " + cfg + " filled with zeros");
  EXPECT_THAT(lines[1], ::testing::StartsWith("2027-01-01T00:00:02.000Z start target_dir=\"\""));
  EXPECT_EQ(lines[2], "2027-01-01T00:00:02.000Z end: TARGET File is not set, status 1");

  fake_dos d2;
  config_record record2{};
  set_text(record2.target_dir, "in");
  set_text(record2.target, "*");
  kov_runner r2{d2, record2};
  ASSERT_TRUE(r2.open_log((tmp / "dir.log").string(), nullptr));
  d2.dir_errors["in"] = ENOTDIR;
  d2.output_problem_text = "No space left on device";
  d2.max_polls = 2;
  exit_status_of(r2);
  d2.dir_errors.clear();
  d2.max_polls = d2.polls + 1;
  exit_status_of(r2);
  EXPECT_THAT(lines_of(tmp.read("dir.log")),
              ElementsAre("2027-01-01T00:00:00.000Z cannot read the directory \"in\": Not a "
                          "directory",
                          "2027-01-01T00:00:00.000Z cannot write the standard output: No space "
                          "left on device",
                          "2027-01-01T00:00:00.000Z the directory \"in\" can be read again"));
}

// A TARGET Directory the way to which is refused: on the first pass the runner ends with
// status 1; refused later, it is said once and polled on, so that another user cannot end the
// runner by it.
TEST(runner_log, a_refused_directory_ends_the_first_pass_and_is_said_once_later) {
  const std::string reason =
      "not read through in, a symbolic link another user owns in a directory others may write to";
  const std::string said = "kov: cannot read the directory \"in\": " + reason + "\n";
  config_record record{};
  set_text(record.target_dir, "in");
  set_text(record.target, "*");
  {
    fake_dos dos;
    dos.dir_refusals["in"] = reason;
    kov_runner r{dos, record};
    dos.max_polls = 5;
    EXPECT_EQ(exit_status_of(r), 1);
    EXPECT_EQ(dos.errors, said);
    EXPECT_EQ(dos.polls, 1);
  }
  fake_dos dos;
  kov_runner r{dos, record};
  dos.max_polls = 2;
  EXPECT_EQ(exit_status_of(r), -1);
  dos.dir_refusals["in"] = reason;
  dos.max_polls = dos.polls + 4;
  EXPECT_EQ(exit_status_of(r), -1);
  EXPECT_EQ(dos.errors, said);
}

// A record watching in/*.trg, running `dos1`.
config_record watching_in(const char* dos1 = "") {
  config_record record{};
  set_text(record.target_dir, "in");
  set_text(record.target, "*.trg");
  set_text(record.dos1, dos1);
  return record;
}

// How many lines of the log at `path` end with `event`.
std::size_t times_logged(const std::filesystem::path& path, const std::string& event) {
  std::size_t n = 0;
  for (const auto& line : lines_of(test_support::read_file(path))) n += line.ends_with(event);
  return n;
}

// A file another runner holds is told once while it stays held, however many polls pass it
// over, and again when it is held anew.
TEST(runner_log, a_held_file_is_told_once_for_as_long_as_it_stays_held) {
  test_support::temp_dir tmp;
  fake_dos dos;
  kov_runner r{dos, watching_in()};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  dos.dirs["in"] = {"a.trg", "b.trg"};
  const std::string told = host_logged("passed over \"in|b.trg\": another runner holds it");
  auto told_times = [&] { return times_logged(tmp / "kov.log", told); };
  dos.held["in"] = {"b.trg"};
  dos.max_polls = dos.polls + 6;
  exit_status_of(r);
  EXPECT_EQ(told_times(), 1u);
  // Let go: two passes without it, then held again.
  dos.held["in"].clear();
  dos.max_polls = dos.polls + 1 + 6;
  exit_status_of(r);
  EXPECT_EQ(told_times(), 1u);
  dos.held["in"] = {"b.trg"};
  dos.max_polls = dos.polls + 1 + 6;
  exit_status_of(r);
  EXPECT_EQ(told_times(), 2u);
}

// A host that kept the directory's names between polls and gave that up tells why once: the
// log says it once, as a notice about the directory searched, and the polls go on.
TEST(runner_log, names_given_up_by_the_host_are_told_once_and_the_polls_go_on) {
  test_support::temp_dir tmp;
  fake_dos dos;
  kov_runner r{dos, watching_in()};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  const std::string told = host_logged(
      "the directory \"in\" is read in full on every poll from now on: there is no "
      "more memory to keep its matching names");
  dos.max_polls = dos.polls + 2;
  exit_status_of(r);
  EXPECT_EQ(times_logged(tmp / "kov.log", told), 0u) << tmp.read("kov.log");
  dos.full_reads_reason = "there is no more memory to keep its matching names";
  dos.max_polls = dos.polls + 3;
  EXPECT_EQ(exit_status_of(r), -1) << "the runner ended before its polls did";
  EXPECT_EQ(times_logged(tmp / "kov.log", told), 1u) << tmp.read("kov.log");
}

// A file the host will not hand to a program is never run, and its reason is told once while
// it stays; the files beside it run.
TEST(runner_log, a_refused_file_is_told_once_with_its_reason_and_never_run) {
  test_support::temp_dir tmp;
  fake_dos dos;
  kov_runner r{dos, watching_in("tool %2")};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  dos.dirs["in"] = {"AUX.trg", "b.trg"};
  dos.unsafe_names["in"]["AUX.trg"] = "Windows takes its name for the device AUX";
  dos.max_polls = dos.polls + 6;
  exit_status_of(r);
  EXPECT_EQ(times_logged(tmp / "kov.log", host_logged("passed over \"in|AUX.trg\": Windows takes "
                                                      "its name for the device AUX")),
            1u)
      << tmp.read("kov.log");
  EXPECT_THAT(dos.systems, ::testing::Each(::testing::Eq("tool b.trg")));
  EXPECT_FALSE(dos.systems.empty());
}

TEST(runner_log, a_log_that_cannot_be_opened_ends_before_kov_cfg_is_touched) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  fake_dos dos;
  kov_runner r{dos};
  kov_options options;
  options.log_path = (tmp / "no-such-dir" / "kov.log").string();
  EXPECT_EQ(main_status_of(r, cfg, options), 1);
  EXPECT_EQ(dos.errors,
            "kov: cannot open the log " + options.log_path + ": No such file or directory\n");
  EXPECT_FALSE(tmp.exists("kov.cfg"));
}

TEST(runner_directories, are_entered_in_order_before_the_load_and_a_failure_ends_it) {
  test_support::temp_dir tmp;
  const std::string cfg = (tmp / "kov.cfg").string();
  fake_dos dos;
  dos.chdir_errors["b"] = "No such file or directory";
  kov_runner r{dos};
  kov_options options;
  options.directories = {"a", "b", "c"};
  EXPECT_EQ(main_status_of(r, cfg, options), 1);
  EXPECT_THAT(dos.chdirs, ElementsAre("a", "b"));
  EXPECT_EQ(dos.errors, "kov: cannot change to the directory b: No such file or directory\n");
  EXPECT_FALSE(tmp.exists("kov.cfg"));
}

TEST(options, takes_its_options_and_refuses_everything_else) {
  struct line_case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> dirs;
    std::string log;
    bool help, version;
    std::string error;
    bool once = false, dry_run = false;
    std::vector<std::string> names = {};
  };
  const line_case cases[] = {
      {{}, true, {}, "", false, false, ""},
      {{"-C", "d"}, true, {"d"}, "", false, false, ""},
      {{"-Cd", "-C", "e"}, true, {"d", "e"}, "", false, false, ""},
      {{"--log", "-"}, true, {}, "-", false, false, ""},
      {{"--log=kov.log", "-C", "x"}, true, {"x"}, "kov.log", false, false, ""},
      {{"--help"}, true, {}, "", true, false, ""},
      {{"-h"}, true, {}, "", true, false, ""},
      {{"--version"}, true, {}, "", false, true, ""},
      {{"--"}, true, {}, "", false, false, ""},
      {{"-x"}, false, {}, "", false, false, "unknown option '-x'"},
      {{"--logs", "f"}, false, {}, "", false, false, "unknown option '--logs'"},
      {{"extra"}, false, {}, "", false, false, "unexpected argument 'extra'"},
      {{"-C", "d", "extra"}, false, {}, "", false, false, "unexpected argument 'extra'"},
      {{"--", "-C"}, false, {}, "", false, false, "unexpected argument '-C'"},
      {{"-"}, false, {}, "", false, false, "unexpected argument '-'"},
      {{"-C"}, false, {}, "", false, false, "option '-C' needs a value"},
      {{"--log"}, false, {}, "", false, false, "option '--log' needs a value"},
      {{"--log="}, false, {}, "", false, false, "option '--log' needs a value"},
      {{"-C", ""}, false, {}, "", false, false, "option '-C' needs a value"},
      // A single pass and a dry run, and what does not go with them.
      {{"--once"}, true, {}, "", false, false, "", true},
      {{"-C", "d", "--once", "--log", "-"}, true, {"d"}, "-", false, false, "", true},
      {{"--dry-run"}, true, {}, "", false, false, "", false, true},
      {{"--dry-run", "a", "b c"}, true, {}, "", false, false, "", false, true, {"a", "b c"}},
      {{"a", "--dry-run"}, true, {}, "", false, false, "", false, true, {"a"}},
      {{"--dry-run", "--", "-x", "-C"}, true, {}, "", false, false, "", false, true, {"-x", "-C"}},
      {{"--once", "a.trg"}, false, {}, "", false, false, "unexpected argument 'a.trg'"},
      {{"--once", "--dry-run"},
       false,
       {},
       "",
       false,
       false,
       "--once and --dry-run do not go together"},
      {{"--dry-run", "--log", "f"}, false, {}, "", false, false, "--dry-run writes no log"},
  };
  for (const line_case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    kov_options o;
    std::string err;
    ASSERT_EQ(parse_options(c.args, o, &err), c.ok);
    EXPECT_EQ(err, c.error);
    if (!c.ok) continue;
    EXPECT_EQ(o.directories, c.dirs);
    EXPECT_EQ(o.log_path, c.log);
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.once, c.once);
    EXPECT_EQ(o.dry_run, c.dry_run);
    EXPECT_EQ(o.names, c.names);
  }
}

TEST(options, help_lists_every_option) {
  for (const char* option : {"-C DIR", "--log FILE", "--once", "--dry-run", "--help", "--version"})
    EXPECT_THAT(kov_help, HasSubstr(option));
  // The usage stands at the top, broken where it would pass 79 columns.
  std::string help = kov_help;
  const std::size_t first_end = help.find('\n');
  help.erase(first_end, help.find_first_not_of(' ', first_end + 1) - first_end);
  help.insert(first_end, " ");
  EXPECT_EQ(help.rfind(kov_usage, 0), 0u) << help;
}

// The signal handler's formatting is the library's calendar, done by hand.
TEST(log_text, the_hand_made_calendar_agrees_with_gmtime) {
#ifdef _WIN32
  const long long first = 0;  // the C runtime's gmtime_s refuses times before 1970
#else
  const long long first = -86400LL * 800;
#endif
  for (long long t = first; t < 4102444800LL; t += 86400LL * 37 + 3671) {
    std::time_t seconds = static_cast<std::time_t>(t);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char want[40];
    std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &utc);
    ASSERT_EQ(iso8601({t, 250000000}), std::string(want) + ".250Z") << t;
  }
}

TEST(runner_log, a_signal_that_ends_kov_is_its_last_line) {
  test_support::temp_dir tmp;
  const std::string cfg = write_config_file(tmp, record_builder::make_record({{"target", "t"}}));
  fake_dos dos;
  dos.max_polls = 0;
  kov_runner r{dos};
  kov_options options;
  options.log_path = (tmp / "kov.log").string();
  main_status_of(r, cfg, options);
  ASSERT_NE(dos.ending_signal_note, nullptr);
  dos.ending_signal_note(SIGTERM);
  std::vector<std::string> lines = lines_of(tmp.read("kov.log"));
  ASSERT_EQ(lines.size(), 2u);
  // GoogleTest's regular expressions on Windows know \d but no counts.
#ifdef _WIN32
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            "\\d\\d\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\dZ "
                            "end: signal SIGTERM"));
#else
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                            "end: signal SIGTERM"));
#endif
  EXPECT_EQ(signal_end_text(SIGINT), "end: signal SIGINT");
#ifdef _WIN32
  EXPECT_EQ(signal_end_text(SIGBREAK), "end: signal SIGBREAK");
  EXPECT_EQ(signal_end_text(SIGFPE), "end: signal " + std::to_string(SIGFPE));
#else
  EXPECT_EQ(signal_end_text(SIGHUP), "end: signal SIGHUP");
  EXPECT_EQ(signal_end_text(SIGPIPE), "end: signal SIGPIPE");
  EXPECT_EQ(signal_end_text(SIGUSR1), "end: signal " + std::to_string(SIGUSR1));
#endif

  // Without --log nothing is put in front of the signals.
  fake_dos d2;
  d2.max_polls = 0;
  kov_runner r2{d2};
  try {
    r2.main({}, cfg.c_str());
  } catch (const program_exit&) {
  }
  EXPECT_EQ(d2.ending_signal_note, nullptr);
}

TEST(log_text, times_are_iso_8601_utc_and_values_stay_on_one_line) {
  EXPECT_EQ(iso8601({0, 0}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso8601({1798761600, 999999999}), "2027-01-01T00:00:00.999Z");
  EXPECT_EQ(iso8601({951782400 + 86399, 5000000}), "2000-02-29T23:59:59.005Z");
  EXPECT_EQ(log_quote("plain a.trg"), "\"plain a.trg\"");
  EXPECT_EQ(log_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(log_quote("l\nt\tr\r\x01\x7f\xe9"), "\"l\\nt\\tr\\r\\x01\\x7f\xe9\"");
  // C1 controls as C0 ones: in UTF-8 (U+009B, CSI), or as a byte of no UTF-8 character (Latin-1's
  // CSI); the characters whose bytes lie in that range (U+0100, the euro sign) stay whole.
  EXPECT_EQ(log_quote("\xc2\x9b"
                      "2J \x9b"
                      "2J \xc4\x80 \xe2\x82\xac \xc2\xa0"),
            "\"\\xc2\\x9b2J \\x9b2J \xc4\x80 \xe2\x82\xac \xc2\xa0\"");
}

}  // namespace
