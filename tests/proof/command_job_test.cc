// kov as a job of an interactive shell while one of its commands reads the terminal: the command
// has the terminal's foreground, ctrl-z stops command and kov together, and after fg the command
// has the terminal again and reads what is typed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/proof.h"

namespace kov_proof {
namespace {

TEST(command_job, ctrl_z_stops_command_and_kov_and_fg_gives_the_command_the_terminal) {
  temp_dir dir;
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  dir.write("inbox/go.trg", "");
  ASSERT_NO_FATAL_FAILURE(write_record(
      dir / "kov.cfg",
      {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1",
       "mv -- %3 done/; echo reading; read line; echo \"$line\" > got", "--dos2", "echo second"}));
  kov_e2e::session_setup setup;
  setup.argv = {"sh", "-i"};
  setup.work_dir = dir.path();
  setup.env = {{"PS1", "$ "}, {"ENV", ""}};
  setup.env_unset = {"COMSPEC"};
  kov_e2e::vterm_session shell(setup);

  shell.send("'" + kov_binary + "'\r");
  ASSERT_TRUE(shell.wait_for_text("reading")) << shell.screen_text();
  const std::size_t before_stop = shell.raw_output().size();
  shell.send("\x1a");
  // The shell's prompt after its report: a line typed before it would be echoed ahead of the
  // prompt, and the answer would follow the prompt on its line.
  ASSERT_TRUE(shell.wait_until([&] {
    const std::string& raw = shell.raw_output();
    const auto stopped = raw.find("Stopped", before_stop);
    return stopped != std::string::npos && raw.find("$ ", stopped) != std::string::npos;
  })) << shell.screen_text();
  // The shell has the terminal: what it runs now answers.
  shell.send("echo at-the-prompt\r");
  ASSERT_TRUE(shell.wait_for_output("\nat-the-prompt")) << shell.screen_text();
  EXPECT_FALSE(dir.exists("got"));

  shell.send("fg\r");
  ASSERT_TRUE(shell.wait_for_output(kov_binary)) << shell.screen_text();
  shell.send("typed after fg\r");
  EXPECT_TRUE(shell.wait_until([&] { return dir.read("got") == "typed after fg\n"; }))
      << shell.screen_text();
  ASSERT_TRUE(shell.wait_for_text("second")) << shell.screen_text();
  ASSERT_TRUE(shell.wait_for_text(waiting)) << shell.screen_text();
  const std::size_t before_esc = shell.raw_output().size();
  shell.send("\033");
  // Typed on only at the shell's prompt, once kov has ended.
  ASSERT_TRUE(shell.wait_until([&] {
    return shell.raw_output().find("$ ", before_esc) != std::string::npos;
  })) << shell.screen_text();
  shell.send("echo status=$?\r");
  EXPECT_TRUE(shell.wait_for_output("status=0")) << shell.screen_text();
}

}  // namespace
}  // namespace kov_proof
