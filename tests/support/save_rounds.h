// kovcfg killed with SIGKILL at random moments of its save, round after round: kov.cfg must
// always be whole, one of the two records the rounds alternate between, never a mixture, a
// shorter file or none.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "support/proof.h"

namespace kov_proof {

struct save_round_result {
  std::size_t kept_old = 0;     // rounds that ended with the record from before
  std::size_t took_new = 0;     // rounds whose save had completed
  std::size_t stray_temps = 0;  // temporary files a killed save left beside kov.cfg
};

namespace save_rounds_detail {

using clock = std::chrono::steady_clock;
const std::string f1 = "\033OP";

inline kov_e2e::session_setup kovcfg_in(const temp_dir& dir) {
  kov_e2e::session_setup setup;
  setup.argv = {kovcfg_binary};
  setup.work_dir = dir.path();
  return setup;
}

// Temporary files beside kov.cfg; removed, and counted.
inline std::size_t sweep_temps(const temp_dir& dir) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir.path())) {
    if (name != "kov.cfg" && name.rfind("kov.cfg", 0) == 0) {
      fs::remove(dir / name);
      ++n;
    }
  }
  return n;
}

// A complete edit: the first field (the detect delay) overtyped with `digit`, then F1. Returns
// the time from F1 to the new file standing in place.
inline clock::duration full_save(const temp_dir& dir, char digit) {
  const std::string before = dir.read("kov.cfg");
  kov_e2e::vterm_session s(kovcfg_in(dir));
  EXPECT_TRUE(s.wait_for_text("F1 to SAVE and EXIT")) << s.screen_text();
  s.send(std::string(1, digit));
  auto sent = clock::now();
  s.send(f1);
  clock::duration took{};
  while (clock::now() - sent < std::chrono::seconds(15)) {
    if (dir.read("kov.cfg") != before) {
      took = clock::now() - sent;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto st = s.wait_exit();
  EXPECT_TRUE(st.has_value());
  if (st) {
    EXPECT_TRUE(!st->signaled && st->code == 0) << describe(*st);
  }
  return took;
}

}  // namespace save_rounds_detail

inline save_round_result kill_during_saves(const temp_dir& dir, long rounds) {
  using namespace save_rounds_detail;
  save_round_result result;
  write_record(dir / "kov.cfg",
               {"--target-dir", "inbox", "--target", "*.trg", "--dos1", "echo %2 found", "--enable",
                "/bin/true", "--detect-delay", "5", "--enable-delay", "2"});
  // The two records the rounds alternate between, as kovcfg itself writes them.
  auto t1 = full_save(dir, '7');
  const std::string with_7 = dir.read("kov.cfg");
  auto t2 = full_save(dir, '8');
  const std::string with_8 = dir.read("kov.cfg");
  full_save(dir, '7');
  EXPECT_EQ(with_7.size(), record_size_bytes);
  EXPECT_EQ(with_8.size(), record_size_bytes);
  EXPECT_NE(with_7, with_8);
  EXPECT_EQ(dir.read("kov.cfg"), with_7) << "the same edit must write the same record";
  if (::testing::Test::HasFailure()) return result;

  // Kills land from just after F1 to well past the time a whole save takes.
  const auto save_time = std::chrono::duration_cast<std::chrono::microseconds>(std::max(t1, t2));
  const long spread_us = 2 * save_time.count() + 3000;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, spread_us);

  for (long round = 0; round < rounds; ++round) {
    const std::string old = dir.read("kov.cfg");
    const char digit = old == with_7 ? '8' : '7';
    const long delay = delay_us(rng);
    {
      kov_e2e::vterm_session s(kovcfg_in(dir));
      if (!s.wait_for_text("F1 to SAVE and EXIT")) {
        ADD_FAILURE() << "round " << round << ": no form\n" << s.screen_text();
        return result;
      }
      s.send(std::string(1, digit));
      s.send(f1);
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      s.send_signal(SIGKILL);
      auto st = s.wait_exit();
      if (!st) {
        ADD_FAILURE() << "round " << round << ": kovcfg did not end";
        return result;
      }
    }
    const std::string now = dir.read("kov.cfg");
    if (now == old) {
      ++result.kept_old;
    } else if (now == (digit == '7' ? with_7 : with_8)) {
      ++result.took_new;
    } else {
      ADD_FAILURE() << "round " << round << " (killed " << delay << " us after F1): kov.cfg is "
                    << now.size() << " bytes and neither record";
      return result;
    }
    result.stray_temps += sweep_temps(dir);
  }
  return result;
}

}  // namespace kov_proof
