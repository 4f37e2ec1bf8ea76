// Hostile file names end to end: a real kov, unattended (no terminal, output to a file), watches
// a real directory into which files arrive whose names hold everything a shell would act on.
// Every file must trigger exactly the configured commands, its name and path must reach them as
// one argument each, byte for byte, and nothing else may ever run: each name carries a payload
// that would leave a file named "injected" behind if any part of it were executed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/proof.h"
#include "support/recorded_args.h"

namespace kov_proof {
namespace {

using namespace std::string_literals;

std::vector<std::string> hostile_file_names() {
  std::vector<std::string> names = {
      "semi;touch injected",
      "pipe|touch injected",
      "amp&touch injected&",
      "$(touch injected)",
      "`touch injected`",
      "it's \"both\" quotes'; touch injected; '",
      "\"; touch injected; \"",
      "  spaces  around and inside  ",
      "line\nfeed\ntouch injected",
      "-rf --no-preserve-root",
      "-",
      "*",
      "?",
      "star*and?mark[a-z]",
      "redirect >injected",
      "<injected",
      "back\\slash\\;touch injected",
      "tab\there",
      "~root",
      "#comment; touch injected",
      "!! {a,b} ${HOME} $0 $$",
      "%1%2%3 100% %x",
      "not utf-8 \xff\xfe\x80\xc3(",
      "\x1b[2Jescape",
  };
  // The longest name the host allows, itself a payload.
  std::string longest = "$(touch injected);";
  longest.append(255 - longest.size(), 'L');
  names.push_back(longest);
  return names;
}

struct hostile_case {
  const char* label;
  // kovrec options besides the directory and pattern; RECORD stands for record_args.
  std::vector<std::string> commands;
  // What the recorded launches of one file must be, given its name and path.
  std::vector<args> (*expected)(const std::string& name, const std::string& path);
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.label; }

std::string with_record(std::string line) {
  for (auto at = line.find("RECORD"); at != std::string::npos; at = line.find("RECORD"))
    line.replace(at, 6, record_args);
  return line;
}

const hostile_case cases[] = {
    {"interpreter_moves",
     {"--dos1", "RECORD dos %2 %3", "--enable", "RECORD enable %2 %3", "--dos4", "mv -- %3 done/"},
     [](const std::string& name, const std::string& path) {
       return std::vector<args>{{record_args, "dos", name, path},
                                {record_args, "enable", name, path}};
     }},
    // The direct launch hands env the words that follow its name: env runs the mv.
    {"direct_launch_moves",
     {"--dos1", "RECORD dos %2 x%2y", "--enable", "/usr/bin/env mv -- %3 done/", "--dos3",
      "RECORD dos3 %1/%2"},
     [](const std::string& name, const std::string& path) {
       return std::vector<args>{{record_args, "dos", name, "x" + name + "y"},
                                {record_args, "dos3", path}};
     }},
};

class hostile_names : public ::testing::TestWithParam<hostile_case> {
 protected:
  temp_dir dir;
};

TEST_P(hostile_names, each_file_runs_exactly_its_commands_and_nothing_else) {
  const hostile_case& c = GetParam();
  const std::vector<std::string> names = hostile_file_names();
  const fs::path inbox = dir / "inbox";
  fs::create_directories(inbox);
  fs::create_directories(dir / "done");
  fs::create_directories(dir / "staging");

  args fields = {"--target-dir", inbox.string(), "--target", "*", "--detect-delay", "0"};
  for (const auto& f : c.commands) fields.push_back(with_record(f));
  ASSERT_NO_FATAL_FAILURE(write_record(dir / "kov.cfg", fields));

  // Each file's content is its index, so the moved file can be told apart from any other.
  for (std::size_t i = 0; i < names.size(); ++i)
    dir.write(fs::path("staging") / names[i], std::to_string(i));

  plain_setup setup;
  setup.launch.argv = {kov_binary};
  setup.launch.work_dir = dir.path();
  setup.launch.env = {{"RECORD_ARGS_FILE", (dir / "args.rec").string()}};
  setup.launch.env_unset = {"COMSPEC"};
  setup.stdout_path = dir / "kov.out";
  setup.stderr_path = dir / "kov.out";
  plain_process kov(setup);

  // The first half arrives one at a time, each once the one before it has been dealt with; the
  // rest arrives all at once, in the middle of whatever pass is going on.
  const std::size_t singles = names.size() / 2;
  auto arrive = [&](const std::string& name) { fs::rename(dir / "staging" / name, inbox / name); };
  for (std::size_t i = 0; i < singles; ++i) {
    arrive(names[i]);
    ASSERT_TRUE(kov_e2e::eventually([&] { return dir.exists(fs::path("done") / names[i]); }))
        << "file " << i << " was not moved; kov output:\n"
        << dir.read("kov.out");
  }
  for (std::size_t i = singles; i < names.size(); ++i) arrive(names[i]);
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return names_in(dir / "done").size() == names.size() && kov_e2e::inbox_empty(inbox);
  })) << "moved "
      << names_in(dir / "done").size() << " of " << names.size();
  // Let the sequence of the last file finish: its records are complete once every file has
  // its own.
  const std::size_t per_file = c.expected("", "").size();
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return read_recorded_args((dir / "args.rec").string()).size() >= per_file * names.size();
  }));

  kov.send_signal(SIGTERM);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);

  // Launches, per file and in order: exactly what the configuration says, names intact.
  std::vector<args> recs = read_recorded_args((dir / "args.rec").string());
  ASSERT_EQ(recs.size(), per_file * names.size());
  std::multiset<std::string> seen;
  for (std::size_t i = 0; i < recs.size(); i += per_file) {
    ASSERT_GE(recs[i].size(), 3u) << "launch " << i;
    const std::string name = recs[i][2];
    auto expected = c.expected(name, (inbox / name).string());
    for (std::size_t k = 0; k < per_file; ++k)
      EXPECT_EQ(recs[i + k], expected[k]) << "launch " << i + k;
    seen.insert(name);
  }
  EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));

  // Every file moved once, unchanged; one detection per file.
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(dir.read(fs::path("done") / names[i]), std::to_string(i)) << "file " << i;
  EXPECT_EQ(count_of(dir.read("kov.out"), detected), names.size());

  // Nothing ran that was not configured: no payload left anything anywhere.
  std::set<std::string> top;
  for (const auto& n : names_in(dir.path())) top.insert(n);
  EXPECT_EQ(top,
            (std::set<std::string>{"kov.cfg", "kov.out", "args.rec", "inbox", "done", "staging"}));
  EXPECT_TRUE(fs::is_empty(dir / "staging"));
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename(), "injected") << e.path();
}

INSTANTIATE_TEST_SUITE_P(kov, hostile_names, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kov_proof
