// DOS services that launch nothing: each launch is recorded (its count and what it was asked
// to run, overwriting the last one), so a benchmark measures the runner's own work alone. Every
// search finds `found_name`, and every claim of it is had.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dos.h"

class recording_dos final : public platform::dos_services {
 public:
  long launches = 0;
  platform::launch_plan last_plan;  // what the last launch was asked to run

  int bioskey(int) override { return 0; }
  void sleep(unsigned short) override {}
  void pause(unsigned short) override {}
  // The name every search finds; none while empty.
  std::string found_name;
  int findfirst(const char*, platform::ffblk& blk, int) override { return findnext(blk); }
  int findnext(platform::ffblk& blk) override {
    if (found_name.empty()) return -1;
    blk.ff_name = found_name;
    return 0;
  }
  struct kept_claim final : platform::held_claim {
    bool still_named() override { return true; }
  };
  std::string take_full_reads_reason() override { return {}; }
  platform::claim_answer claim(const platform::ffblk&) override {
    return {platform::claim_status::claimed, {}, std::make_unique<kept_claim>(), {}};
  }
  platform::launch_end launch(const platform::launch_plan& plan) override {
    ++launches;
    last_plan = plan;
    return {true, 0, false, 0, 0};
  }
  std::string interpreter() override { return "/bin/sh"; }
  platform::file_stamp stat_file(const std::string&) override { return {}; }
  platform::wall_time now() override { return {}; }
  bool chdir(const std::string&, std::string*) override { return true; }
  std::string output_problem() override { return {}; }
  void note_ending_signals(void (*)(int)) override {}
  void clrscr() override {}
  void print(std::string_view) override {}
  [[noreturn]] void exit(int status) override { throw status; }
};
