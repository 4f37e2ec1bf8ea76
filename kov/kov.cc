#include "kov/kov.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/charset.h"
#include "platform/keys.h"
#include "platform/path.h"
#include "platform/service_notice.h"

namespace {

constexpr const char* banner =
    "\n\n\n\nVer 1.0                           KORVALENTH                By Orvendel\n\n\n";
constexpr const char* detected_message =
    "\nEnabling File Detected....\nBeginning Execution Sequence.....\n\n";
constexpr const char* error_message = "\n\n\n  ERROR executing requested command !!!\n\n";

// How many Enable Delays a file found may take to hold still: the delay itself and two more.
// A writer that pauses between its writes gets a second and a third look; a file that changes
// through all three is passed over for this pass, so that it holds the other files back for at
// most three delays in each pass, and is looked at again in the next one.
constexpr int settle_delays = 3;

struct command_step {
  std::string kov_runner::host_texts::*field;
  int doscom;
  const char* message;
  const char* name;  // in the log
};

// The execution sequence in run order, which differs from the record's storage order.
constexpr command_step command_table[] = {
    {&kov_runner::host_texts::dos1, 1, "Executing DOS 1 Command\n", "DOS 1"},
    {&kov_runner::host_texts::dos2, 1, "Executing DOS 2 Command\n", "DOS 2"},
    {&kov_runner::host_texts::enable, 0, "Executing ENABLE Commandline\n", "ENABLE"},
    {&kov_runner::host_texts::dos3, 1, "Executing DOS 3 Command\n", "DOS 3"},
    {&kov_runner::host_texts::dos4, 1, "Executing DOS 4 Command\n", "DOS 4"},
};

// The path of a file called `name` found by a search for `pattern`: the pattern's directory part
// as written, then the name.
std::string path_in_pattern_dir(const std::string& pattern, const std::string& name) {
  return platform::split_pattern(pattern).dir_as_written + name;
}

// An ending signal: its line in the log, and STOPPING=1 to the service manager.
void ending_noted(int sig) {
  kov_log::note_ending_signal(sig);
  platform::send_service_notice("STOPPING=1");
}

// 1234567 as "1,234,567".
std::string with_thousands(long long n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

kov_runner::kov_runner(platform::dos_services& dos, const config_record& record)
    : config(record), dos_(dos) {
  use_host_texts();
}

void kov_runner::main(const kov_options& options, const char* config_path) {
  platform::use_host_locale();  // file names and command lines are in the locale's set
  if (platform::open_service_notices()) dos_.note_ending_signals(&ending_noted);
  log_on_stderr = options.log_path == "-";
  std::string err;
  for (const std::string& dir : options.directories) {
    if (!dos_.chdir(dir, &err)) {
      dos_.print_error("kov: cannot change to the directory " + err + "\n");
      dos_.exit(1);
    }
  }
  if (!options.log_path.empty()) {
    if (!open_log(options.log_path, &err)) {
      dos_.print_error("kov: cannot open the log " + err + "\n");
      dos_.exit(1);
    }
  }
  if (options.dry_run) {
    // Nothing is written, not even the zero-filled kov.cfg a missing one would be.
    if (!read_config(config, config_path, &err)) {
      dos_.print_error("kov: " + err + "\n");
      dos_.exit(1);
    }
    use_host_texts();
    dry_run(options.names);
  }
  once = options.once;
  load_options load;
  load.path = config_path;
  load.hooks = {[this](const char* text) { dos_.print(text); },
                [this](unsigned short s) { dos_.sleep(s); }, true};
  // Only the record and what was found are kept: the place would hold its directory open.
  load_info info;
  {
    load_result loaded = load_config(load);
    if (!loaded.loaded) {
      if (loaded.info.untrusted) {
        dos_.print_error("kov: " + loaded.error + "\n");
        end(1, loaded.error);
      }
      dos_.print_error("kov: cannot read or create " + loaded.error + "\n");
      end(1, "cannot read or create " + loaded.error);
    }
    config = loaded.record;
    info = std::move(loaded.info);
  }
  if (info.created) report(kov_event::config_created{config_path});
  if (!info.cut.empty()) {
    // The zeros that fill a cut text would make a shorter command of it: nothing runs.
    dos_.print_error("kov: " + info.cut + "; nothing is run\n");
    end(1, info.cut);
  }
  report(kov_event::started{config});
  if (config.target[0] == '\0') {
    // Nothing to watch: polling for it would only spin and print dots.
    dos_.print_error(std::string("kov: ") + config_path +
                     ": TARGET File is not set; kovcfg sets it\n");
    end(1, "TARGET File is not set");
  }
  if (!once) {  // a single pass is for scripts: no screen of its own
    dos_.clrscr();
    dos_.print(banner);
    dos_.sleep(3);
  }
  action();
}

bool kov_runner::open_log(const std::string& path, std::string* err) {
  if (!log.open(path, err)) return false;
  dos_.note_ending_signals(&ending_noted);
  return true;
}

void kov_runner::report(const runner_event& event) {
  if (!log.is_open()) return;
  const std::string_view file = event_file(event);
  log.write(dos_.now(), event_text(event), event_priority(event),
            file.empty() ? log_subject : file);
}

void kov_runner::log_launch(const std::string& name) {
  report(kov_event::step_ended{name, last_end});
}

void kov_runner::end(int status, std::string_view why) {
  platform::send_service_notice("STOPPING=1");
  report(kov_event::ended{why, status});
  dos_.exit(status);
  std::abort();  // exit does not return; the compiler cannot see it through the virtual call
}

// A new pass: the held files the last one passed over stay told while this one passes them
// over too.
void kov_runner::begin_pass() {
  std::erase_if(passed_over,
                [&](const std::string& p) { return !passed_over_in_pass.contains(p); });
  passed_over_in_pass.clear();
}

// What the search met besides a match: a directory that cannot be read, said once on the
// standard error for each new reason, and the end of keeping its names.
void kov_runner::note_search(bool new_pass) {
  if (!ready_told) tell_ready();
  const bool first_pass = !searched;
  searched = true;
  if (const std::string why = dos_.take_full_reads_reason(); !why.empty())
    report(kov_event::full_reads{ffblk.ff_dir, why});
  if (!new_pass || ffblk.ff_error == dir_error) return;
  if (ffblk.ff_error != 0) {
    std::string reason =
        ffblk.ff_refusal.empty() ? std::strerror(ffblk.ff_error) : ffblk.ff_refusal;
    platform::send_service_notice("STATUS=cannot read the directory " + log_quote(ffblk.ff_dir) +
                                  ": " + reason);
    // Quoted as in the log: the directory's name comes from kov.cfg, whose bytes are never sent
    // to a terminal as they stand. With the log on the standard error (the journal, under a
    // unit) the log's line says it there.
    if (!log_on_stderr)
      dos_.print_error("kov: cannot read the directory " + log_quote(ffblk.ff_dir) + ": " + reason +
                       "\n");
    report(kov_event::directory_unreadable{ffblk.ff_dir, reason});
    // A way to the directory that is not to be trusted ends the runner as it starts; one that
    // becomes so later (a link planted where the directory was missing) is said once and looked
    // at again, so that no other user can end the runner by it.
    if (first_pass && !ffblk.ff_refusal.empty()) end(1, "the TARGET Directory is refused");
  } else {
    report(kov_event::directory_readable{ffblk.ff_dir});
    tell_waiting();
  }
  dir_error = ffblk.ff_error;
}

void kov_runner::tell_ready() {
  ready_told = true;
  platform::send_service_notice("READY=1\nSTATUS=waiting; 0 sequences since start");
}

void kov_runner::tell_waiting() {
  if (ran_since_waiting) {
    ran_since_waiting = false;
    ++sequences;
    const platform::wall_time at = dos_.now();
    const long long day_seconds = (at.seconds % 86400 + 86400) % 86400;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", day_seconds / 3600,
                  day_seconds / 60 % 60, day_seconds % 60);
    std::string how = !last_end.started   ? "not started"
                      : last_end.signaled ? "signal " + std::to_string(last_end.signal)
                                          : "status " + std::to_string(last_end.status);
    last_status = "; last " + log_quote(found_name) + " at " + clock + " UTC, " + how;
  }
  platform::send_service_notice("STATUS=waiting; " + with_thousands(sequences) +
                                (sequences == 1 ? " sequence" : " sequences") + " since start" +
                                last_status);
}

void kov_runner::tell_running(std::string_view step_name) {
  ran_since_waiting = true;
  platform::send_service_notice("STATUS=running " + std::string(step_name) + " for " +
                                log_quote(found_name));
}

std::unique_ptr<platform::held_claim> kov_runner::claim_found() {
  platform::claim_answer answer = dos_.claim(ffblk);
  if (!answer.caveat.empty() && claim_caveats.insert(answer.caveat).second)
    report(kov_event::claim_caveat{ffblk.ff_dir, answer.caveat});
  switch (answer.status) {
    case platform::claim_status::held:
    case platform::claim_status::unsafe_name: {
      std::string path = path_in_pattern_dir(eline, ffblk.ff_name);
      passed_over_in_pass.insert(path);
      // A held file waits for another runner, or for what answer.why says.
      const std::string why = answer.status == platform::claim_status::held && answer.why.empty()
                                  ? std::string("another runner holds it")
                                  : answer.why;
      if (passed_over.insert(path).second) report(kov_event::held_passed_over{path, why});
      return nullptr;
    }
    case platform::claim_status::gone:
      return nullptr;
    case platform::claim_status::refused:
      // A lock file this runner cannot use holds every file back until it is mended: said once
      // on the standard error too, as a directory that cannot be read is, and again should it
      // come back after a file was taken.
      if (answer.why != refused) {
        refused = answer.why;
        dos_.print_error("kov: the files of " + log_quote(ffblk.ff_dir) +
                         " are passed over: " + refused + "\n");
        report(kov_event::files_refused{ffblk.ff_dir, refused});
      }
      return nullptr;
    case platform::claim_status::claimed:
    case platform::claim_status::unclaimed:
      break;
  }
  refused.clear();
  if (answer.why != unclaimed) {
    unclaimed = answer.why;
    if (!unclaimed.empty()) report(kov_event::files_unclaimed{ffblk.ff_dir, unclaimed});
  }
  return std::move(answer.handle);
}

void kov_runner::note_output() {
  if (!log.is_open() || !output_problem.empty()) return;
  output_problem = dos_.output_problem();
  if (!output_problem.empty()) report(kov_event::output_failed{output_problem});
}

void kov_runner::use_host_texts() {
  const auto text = [](const auto& field) {
    return platform::cp437_to_host(std::string_view(field, strnlen(field, sizeof field)));
  };
  host.target_dir = text(config.target_dir);
  host.target = text(config.target);
  host.dos1 = text(config.dos1);
  host.dos2 = text(config.dos2);
  host.dos3 = text(config.dos3);
  host.dos4 = text(config.dos4);
  host.enable = text(config.enable);
}

void kov_runner::action() {
  use_host_texts();
  for (;;) {
    poll();
    if (once && found == 0) end_pass();
  }
}

void kov_runner::end_pass() {
  if (dir_error != 0) end(1, "one pass: the directory could not be read");
  if (launch_failed) end(1, "one pass: a command could not be started");
  end(0, "one pass done");
}

std::string kov_runner::sequence_text(const launch_values& values) {
  std::string text = log_quote(values.path) + "\n";
  bool any = false;
  for (const command_step& step : command_table) {
    const std::string& field = host.*step.field;
    if (field.empty()) continue;  // skipped, as a pass skips it
    any = true;
    const launch_plan plan = expand_command(field, step.doscom, values);
    text += "  " + std::string(step.name) + ": ";
    if (plan.kind == launch_plan::nothing) {
      text += "nothing to start\n";
    } else if (plan.kind == launch_plan::interpreter) {
      text += "through the command interpreter " + log_quote(dos_.interpreter()) + ", the line\n";
      text += "    " + log_quote(plan.line) + "\n";
    } else {
      text += "started directly, the program " + log_quote(plan.program) + ", its arguments\n";
      for (const std::string& word : plan.arguments) {
        if (word.empty()) break;  // the list ends at its first empty entry
        text += "    " + log_quote(word) + "\n";
      }
    }
  }
  if (!any) text += "  nothing: every command line is empty\n";
  return text;
}

void kov_runner::dry_run(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    dos_.print(
        sequence_text({host.target_dir, name, host.target_dir + platform::path_separator + name}));
  if (names.empty()) {
    if (host.target.empty()) {
      dos_.print_error(std::string("kov: ") + config_file_name +
                       ": TARGET File is not set; kovcfg sets it\n");
      dos_.exit(1);
    }
    eline = host.target_dir + platform::path_separator + host.target;
    int result = dos_.findfirst(eline.c_str(), ffblk, 0);
    if (ffblk.ff_error != 0) {
      dos_.print_error("kov: cannot read the directory " + log_quote(ffblk.ff_dir) + ": " +
                       std::strerror(ffblk.ff_error) + "\n");
      dos_.exit(1);
    }
    int shown = 0;
    for (; result == 0; result = dos_.findnext(ffblk), ++shown) {
      const std::string path = path_in_pattern_dir(eline, ffblk.ff_name);
      dos_.print(sequence_text({host.target_dir, ffblk.ff_name, path}));
    }
    if (shown == 0) dos_.print("no file matches " + log_quote(eline) + "\n");
  }
  dos_.exit(0);
  std::abort();  // exit does not return; the compiler cannot see it through the virtual call
}

void kov_runner::take_keys() {
  while (dos_.bioskey(1) != 0) {
    if ((dos_.bioskey(0) & 0xff) == platform::key_esc) end(0, "ESC");
  }
}

void kov_runner::poll() {
  take_keys();

  eline = host.target_dir + platform::path_separator + host.target;
  const bool new_pass = found == 0;
  int result = new_pass ? dos_.findfirst(eline.c_str(), ffblk, 0) : dos_.findnext(ffblk);
  if (new_pass) begin_pass();
  // The file found is claimed for its sequence; one passed over (another runner's, or gone since
  // the search saw it) lets the pass go on within this poll.
  std::unique_ptr<platform::held_claim> claim;
  while (result == 0 && (claim = claim_found()) == nullptr) result = dos_.findnext(ffblk);
  note_search(new_pass);

  if (result == 0) {
    ++found;
    found_name = ffblk.ff_name;
    found_path = path_in_pattern_dir(eline, found_name);
    log_subject = found_path;
    const bool runs = detect(claim);
    const launch_values values{host.target_dir, found_name, found_path};
    for (const command_step& step : command_table) {
      // Passed over: nothing runs on a file that keeps changing, nor on one not claimed.
      if (!runs) break;
      const std::string& field = host.*step.field;
      if (field.empty()) continue;
      dos_.print(step.message);
      run_external(field, step.doscom, values, step.name);
    }
    claim.reset();  // the sequence has ended: let go
    log_subject.clear();
  } else {
    found = 0;
  }
  if (once) {  // the pass goes on at once, or ends in action
    note_output();
    return;
  }

  if (cycle == 0) {
    if (ran_since_waiting) tell_waiting();
    dos_.print("Waiting (ESC to Exit)");
    cycle = 1;
  } else {
    dos_.print(".");
  }
  note_output();
  dos_.pause(static_cast<unsigned short>(config.detect_delay));
}

bool kov_runner::detect(std::unique_ptr<platform::held_claim>& claim) {
  const auto delay = static_cast<unsigned short>(config.enable_delay);
  for (;;) {
    report(kov_event::detected{found_path});
    // With a delay, it is also the time the file must hold still: a writer may not be done.
    platform::file_stamp at_detection;
    if (delay > 0) at_detection = dos_.stat_file(found_path);
    dos_.print(detected_message);
    cycle = 0;
    wait_taking_keys(delay);
    if (delay == 0) return true;
    if (!settle(at_detection, delay)) return false;
    // The claim holds the entry the name stood for when it was taken: once the name stands for
    // another entry, or none, that one's sequence is not this runner's to run.
    if (claim->still_named()) return true;
    report(kov_event::no_longer_named{found_path});
    claim.reset();
    claim = claim_found();
    if (claim == nullptr) return false;  // held by another runner, or gone: passed over
  }
}

bool kov_runner::settle(platform::file_stamp at_detection, unsigned short delay) {
  for (int waited = 1;; ++waited) {
    platform::file_stamp now = dos_.stat_file(found_path);
    if (!now.exists) {
      report(kov_event::gone{found_path});
      return true;
    }
    if (now == at_detection) return true;
    if (waited == settle_delays) {
      report(kov_event::still_changing{found_path, settle_delays});
      return false;
    }
    report(kov_event::changed_during_delay{found_path, delay});
    at_detection = now;
    wait_taking_keys(delay);
  }
}

void kov_runner::wait_taking_keys(unsigned short seconds) {
  dos_.sleep(seconds);
  if (seconds > 0) take_keys();
}

void kov_runner::run_external(const std::string& rline, int doscom, const launch_values& values,
                              std::string_view command_name) {
  const launch_plan plan = expand_command(rline, doscom, values);
  const std::string name(command_name);
  if (plan.kind == launch_plan::nothing) return;
  tell_running(command_name);
  report(kov_event::step_started{name, plan});
  last_end = dos_.launch(plan);
  log_launch(name);
  if (last_end.started) return;
  if (plan.kind == launch_plan::direct) {
    launch_failed = true;
    return;
  }
  dos_.print(error_message);
  // The reason after the message, on the standard error.
  dos_.print_error("kov: cannot start the command interpreter " + dos_.interpreter() + ": " +
                   std::strerror(last_end.error) + "\n");
  end(1, "ERROR executing requested command");
}
