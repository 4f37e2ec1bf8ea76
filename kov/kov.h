// The trigger runner: start-up, the watch loop and the launching of one command line.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config_io.h"
#include "kov/events.h"
#include "kov/expansion.h"
#include "kov/kov_log.h"
#include "kov/options.h"
#include "platform/dos.h"

class kov_runner {
 public:
  // A runner on `record`, its texts in the locale's set as it is now (use_host_texts); main
  // loads kov.cfg over it, and action makes the texts again.
  explicit kov_runner(platform::dos_services& dos, const config_record& record = {});

  // Enters the -C directories and opens the log, loads kov.cfg, clears the screen, shows the
  // banner, waits 3 seconds and runs `action`. A directory that cannot be entered, a log that
  // cannot be opened, a kov.cfg that can be neither read nor created, one cut short inside a
  // field, or one whose TARGET File is empty (nothing to watch) ends the program with status 1 and
  // the reason on the standard error.
  [[noreturn]] void main(const kov_options& options = {},
                         const char* config_path = config_file_name);
  // The watch loop, on the record's texts in the locale's set (use_host_texts); the program
  // ends inside it: by ESC or a signal, or with `once` at the end of the first pass.
  [[noreturn]] void action();
  // What a pass would start, shown for each file it would run (or for each of `names`, as if
  // found in the TARGET Directory), on the texts made last; runs, claims and waits for nothing.
  // Ends with status 0, or 1 when the directory cannot be read.
  [[noreturn]] void dry_run(const std::vector<std::string>& names);
  // One pass over the matching files, then the end (--once): no waiting line, no pause. The
  // status is 1 when the directory could not be read or a command could not be started.
  bool once = false;
  // One poll of the watch loop, on the texts made last.
  void poll();
  // Opens the log at `path` ("-": the standard error); a signal that ends the program is told
  // in it. False with the reason in `*err` when it cannot be opened.
  bool open_log(const std::string& path, std::string* err);

  // The record's texts in the locale's set.
  struct host_texts {
    std::string target_dir, target, dos1, dos2, dos3, dos4, enable;
  };

 private:
  // The record holds code page 437; file names and command lines are in the locale's set.
  // Converts the record's texts once, into `host`, which the loop uses.
  void use_host_texts();
  // Launches the command line `rline` the way `doscom` says, its %1 %2 %3 being `values`;
  // `command_name` is the step as the log names it.
  void run_external(const std::string& rline, int doscom, const launch_values& values,
                    std::string_view command_name);
  // The file found and claimed: announced, then the Enable Delay and the settle. True when its
  // sequence is to run: it held still, and the name still names the entry claimed. An entry
  // put under the name meanwhile is claimed anew (into `claim`) and detected anew; false when
  // the file is passed over (still changing, held by another runner, or gone).
  bool detect(std::unique_ptr<platform::held_claim>& claim);
  // After the Enable Delay: while the file found changed during the last delay (its stamp),
  // waits another delay, up to settle_delays in all. True once it held still or is gone; false
  // when it still changed after the last one, and so is passed over for this pass.
  bool settle(platform::file_stamp at_detection, unsigned short delay);
  // Waits `seconds` (an exact wait, which only ESC ends early), then takes the keys typed
  // meanwhile: ESC among them ends the program.
  void wait_taking_keys(unsigned short seconds);
  [[noreturn]] void end(int status, std::string_view why);
  // What the service manager is told (platform/service_notice.h): READY=1 once the directory
  // has been looked at, STATUS= with what the runner does and has done.
  void tell_ready();
  void tell_waiting();
  void tell_running(std::string_view step_name);
  // The end of a single pass: its status and why.
  [[noreturn]] void end_pass();
  // What the sequence for `values` would start, step by step, as text.
  std::string sequence_text(const launch_values& values);
  // Takes every key waiting; the first ESC among them ends the program.
  void take_keys();
  void begin_pass();
  void note_search(bool new_pass);
  // Claims the file the search just found. The handle when its sequence may run; null when it
  // is passed over (another runner holds it: the log tells once while it stays held; or gone).
  std::unique_ptr<platform::held_claim> claim_found();
  void note_output();
  // Writes one event to the log, when there is one; in the journal about the file it names, or
  // else about the file whose sequence is under way.
  void report(const runner_event& event);
  // How the command `name` just run ended (last_end); one that could not be started is an
  // error.
  void log_launch(const std::string& name);

  // Runner state, alive for the whole run.
  config_record config{};
  host_texts host;                 // config's texts in the locale's set
  std::string eline;               // the search pattern of the poll
  int found = 0;                   // matches in the current search pass; 0 starts a new pass
  platform::ffblk ffblk;           // state of the current search pass
  std::string found_name;          // name of the last file found, no directory
  int cycle = 0;                   // 0: the waiting line is due; 1: a dot is due
  platform::launch_end last_end;   // how the last command started ended
  bool launch_failed = false;      // a command could not be started since the start
  bool ready_told = false;         // READY=1 has been sent
  bool ran_since_waiting = false;  // a step was launched since the last waiting status
  long long sequences = 0;         // sequences that launched a step, since the start
  std::string last_status;         // the last sequence: its file, its end, how its last step ended
  // The log goes to the standard error, where a message said there would stand twice.
  bool log_on_stderr = false;
  std::string found_path;      // the file found: the directory searched joined with found_name
  std::string log_subject;     // the file whose sequence is under way, for the log; or empty
  int dir_error = 0;           // why the directory searched last could not be read; 0: it could
  bool searched = false;       // a search pass has begun
  std::string output_problem;  // the output failure the log has told of
  std::string unclaimed;       // why files run unclaimed, as the log has told; empty: claimed
  std::set<std::string> claim_caveats;  // what the log has said the claims may not give
  std::string refused;  // why files are passed over for want of a lock file, as told
  // Names held by another runner that the log has told of, and those passed over in the
  // current pass: each is told once for as long as it stays held.
  std::set<std::string> passed_over, passed_over_in_pass;
  kov_log log;

  platform::dos_services& dos_;
};
