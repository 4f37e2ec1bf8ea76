// What the runner tells of its work, as a small set of typed events: the log writes each one's
// text with its priority (the journal's), and anything else that reports on the runner (the
// service manager's status) can take the same events instead of parsing the log's lines.
//
// An event holds views of the runner's own texts: it is made, reported and dropped at once.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "config/config_record.h"
#include "kov/expansion.h"
#include "kov/kov_log.h"
#include "platform/dos.h"

namespace kov_event {

// ---- start and end ----

// kov.cfg was missing and has been created, zero-filled.
struct config_created {
  std::string_view path;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
};
// The settings the runner starts with.
struct started {
  const config_record& settings;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
};
// The program ends with `status`, for `why`.
struct ended {
  std::string_view why;
  int status;
  std::string text() const;
  log_priority priority() const { return status == 0 ? log_priority::info : log_priority::error; }
};
// A write on the standard output failed.
struct output_failed {
  std::string_view reason;
  std::string text() const;
  log_priority priority() const { return log_priority::error; }
};

// ---- the directory watched ----

struct directory_unreadable {
  std::string_view dir;
  std::string_view reason;
  std::string text() const;
  log_priority priority() const { return log_priority::error; }
};
struct directory_readable {
  std::string_view dir;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
};
// The host gave up keeping the directory's names: every poll reads it whole from now on.
struct full_reads {
  std::string_view dir;
  std::string_view why;
  std::string text() const;
  log_priority priority() const { return log_priority::notice; }
};

// ---- claims ----

// What the directory's file system is known not to give the claims.
struct claim_caveat {
  std::string_view dir;
  std::string_view caveat;
  std::string text() const;
  log_priority priority() const { return log_priority::notice; }
};
// A file another runner holds (or that no program could be handed) is passed over.
struct held_passed_over {
  std::string_view path;
  std::string_view why;
  std::string text() const;
  log_priority priority() const { return log_priority::notice; }
  std::string_view file() const { return path; }
};
// A lock file this runner cannot use holds back every file of the directory.
struct files_refused {
  std::string_view dir;
  std::string_view why;
  std::string text() const;
  log_priority priority() const { return log_priority::error; }
};
// No claim can be had in the directory: its files run as a lone runner runs them.
struct files_unclaimed {
  std::string_view dir;
  std::string_view why;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
};

// ---- a file found ----

struct detected {
  std::string_view path;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
  std::string_view file() const { return path; }
};
// It changed during the Enable Delay: another delay of `seconds` follows.
struct changed_during_delay {
  std::string_view path;
  unsigned seconds;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
  std::string_view file() const { return path; }
};
// It still changed after `delays` Enable Delays: passed over for this pass.
struct still_changing {
  std::string_view path;
  int delays;
  std::string text() const;
  log_priority priority() const { return log_priority::notice; }
  std::string_view file() const { return path; }
};
struct gone {
  std::string_view path;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
  std::string_view file() const { return path; }
};
// The name now stands for another entry than the one claimed: it is claimed and detected anew.
struct no_longer_named {
  std::string_view path;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
  std::string_view file() const { return path; }
};

// ---- the steps of a sequence ----

struct step_started {
  std::string_view step;  // "DOS 1", "ENABLE" ...
  const launch_plan& plan;
  std::string text() const;
  log_priority priority() const { return log_priority::info; }
};
struct step_ended {
  std::string_view step;
  const platform::launch_end& end;
  std::string text() const;
  // One that could not be started is an error.
  log_priority priority() const { return end.started ? log_priority::info : log_priority::error; }
};

}  // namespace kov_event

using runner_event =
    std::variant<kov_event::config_created, kov_event::started, kov_event::ended,
                 kov_event::output_failed, kov_event::directory_unreadable,
                 kov_event::directory_readable, kov_event::full_reads, kov_event::claim_caveat,
                 kov_event::held_passed_over, kov_event::files_refused, kov_event::files_unclaimed,
                 kov_event::detected, kov_event::changed_during_delay, kov_event::still_changing,
                 kov_event::gone, kov_event::no_longer_named, kov_event::step_started,
                 kov_event::step_ended>;

// The event's line in the log, without its time.
std::string event_text(const runner_event& event);
log_priority event_priority(const runner_event& event);
// The file the event is about, for the journal's KOV_FILE; empty when it names none of its own
// (the runner then names the file whose sequence is under way).
std::string_view event_file(const runner_event& event);

// How a launch ended, as the log says it after the step's name.
std::string launch_text(const platform::launch_end& end);
// The settings as the start line shows them: each field of the record by its name, the delays
// as the seconds they wait.
std::string settings_text(const config_record& settings);
