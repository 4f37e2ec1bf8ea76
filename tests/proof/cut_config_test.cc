// A kov.cfg cut short: where it ends inside a text before that text's end, or inside a number,
// the zeros that fill the rest would change what the field says (a cut command runs as a
// shorter one). kov refuses such a file and runs nothing; kovcfg opens it with the warning,
// and --set saves it only when it sets the cut field. A file that ends after whole fields, or
// after a text's end, is used as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/proof.h"

namespace kov_proof {
namespace {

// A record on inbox/*.trg whose DOS 1 command is `dos1`, cut to `size` bytes.
void write_cut_record(const temp_dir& dir, const std::string& dos1, std::size_t size) {
  fs::create_directories(dir / "inbox");
  write_record(dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--dos1", dos1});
  fs::remove(dir / "kovrec.log");
  ASSERT_EQ(::truncate((dir / "kov.cfg").c_str(), static_cast<off_t>(size)), 0);
}

struct cut_case {
  const char* label;
  const char* dos1;
  std::size_t size;
  const char* refusal;  // kov's message, or nullptr where the file is used and a.trg removed
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.label; }

class cut_config : public ::testing::TestWithParam<cut_case> {};

// Before, the 255-byte file ran "echo would run:" for "echo would run: rm -rf %1/old-archive".
TEST_P(cut_config, kov_refuses_a_file_cut_inside_a_field_and_runs_nothing) {
  const cut_case& c = GetParam();
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_cut_record(dir, c.dos1, c.size));
  dir.write("inbox/a.trg", "");
  if (c.refusal == nullptr) {
    running_kov kov(dir.path(), {});
    EXPECT_TRUE(kov_e2e::eventually([&] { return !dir.exists("inbox/a.trg"); }))
        << kov.out() << kov.err();
    return;
  }
  const run_result r = run({kov_binary}, dir.path());
  EXPECT_EQ(r.status.code, 1) << describe(r.status);
  EXPECT_EQ(r.err, std::string("kov: kov.cfg is cut short: ") + c.refusal + "; nothing is run\n");
  EXPECT_EQ(r.out.find("Executing"), std::string::npos) << r.out;
  EXPECT_TRUE(dir.exists("inbox/a.trg"));
}

INSTANTIATE_TEST_SUITE_P(
    kov, cut_config,
    ::testing::Values(cut_case{"inside_a_command", "echo would run: rm -rf %1/old-archive; rm %3",
                               255, "its 255 bytes end inside dos1, before that text's end"},
                      cut_case{"inside_a_delay", "rm %3", 881,
                               "its 881 bytes end inside detect_delay"},
                      cut_case{"after_the_commands_end", "rm %3", 250, nullptr},
                      cut_case{"after_whole_fields", "rm %3", 880, nullptr}),
    [](const auto& p) { return std::string(p.param.label); });

// --set saves a cut file only when it sets the cut field, which it then holds whole; the form
// shows the warning on its status line.
TEST(cut_config_kovcfg, set_refuses_unless_it_sets_the_cut_field_and_the_form_warns) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_cut_record(dir, "echo would run: rm -rf %1/old-archive", 255));
  const std::string before = dir.read("kov.cfg");
  run_result r = run({kovcfg_binary, "--set", "detect_delay=2"}, dir.path());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, messages::kovcfg_save_failed +
                       "kov.cfg is cut short: its 255 bytes end inside dos1, before that text's "
                       "end; set dos1 as well\n");
  EXPECT_TRUE(dir.read("kov.cfg") == before);

  {
    kov_e2e::vterm_session s(form_in(dir.path()));
    EXPECT_TRUE(s.wait_until([&] {
      return s.row_text(24).find("kov.cfg is cut short: its 255 bytes end inside dos1") !=
             std::string::npos;
    })) << s.screen_text();
    s.send("\033");
    ASSERT_TRUE(s.wait_exit().has_value());
  }

  r = run({kovcfg_binary, "--set", "dos1=echo whole", "detect_delay=2"}, dir.path());
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(dir.read("kov.cfg").size(), record_size_bytes);
  r = run({kovcfg_binary, "--print"}, dir.path());
  EXPECT_NE(r.out.find("dos1=echo whole\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kov_proof
