/*
 * Turns the runner's events into log lines. Each event type builds its own text from the views it
 * holds, and event_text, event_priority and event_file reach the type inside the variant through
 * std::visit, so a type added to runner_event must offer text() and priority() or the build fails.
 * Directory and file names pass through log_quote, except the path in config_created. The start
 * line and a step's end take their wording from settings_text and launch_text.
 */
#include "kov/events.h"

#include <cstring>

#include "platform/charset.h"
#include "platform/log_file.h"

namespace kov_event {

std::string config_created::text() const {
  return "created " + std::string(path) + " filled with zeros";
}
std::string started::text() const { return "start " + settings_text(settings); }
std::string ended::text() const {
  return "end: " + std::string(why) + ", status " + std::to_string(status);
}
std::string output_failed::text() const {
  return "cannot write the standard output: " + std::string(reason);
}

std::string directory_unreadable::text() const {
  return "cannot read the directory " + log_quote(dir) + ": " + std::string(reason);
}
std::string directory_readable::text() const {
  return "the directory " + log_quote(dir) + " can be read again";
}
std::string full_reads::text() const {
  return "the directory " + log_quote(dir) +
         " is read in full on every poll from now on: " + std::string(why);
}

std::string claim_caveat::text() const {
  return "the claims on " + log_quote(dir) + " may not hold across hosts: " + std::string(caveat);
}
std::string held_passed_over::text() const {
  return "passed over " + log_quote(path) + ": " + std::string(why);
}
std::string files_refused::text() const {
  return "the files of " + log_quote(dir) + " are passed over: " + std::string(why);
}
std::string files_unclaimed::text() const {
  return "the files of " + log_quote(dir) + " run unclaimed: " + std::string(why);
}

std::string detected::text() const { return "detected " + log_quote(path); }
std::string changed_during_delay::text() const {
  return log_quote(path) + " changed during the Enable Delay; waiting " + std::to_string(seconds) +
         " s more";
}
std::string still_changing::text() const {
  return "passed over " + log_quote(path) + ": still changing after " + std::to_string(delays) +
         " Enable Delays; looked at again in the next pass";
}
std::string gone::text() const { return log_quote(path) + " is gone"; }
std::string no_longer_named::text() const {
  return log_quote(path) + " no longer names the file detected; looked at again";
}

std::string step_started::text() const {
  const std::string words = logged_words(plan);
  // The blank is added only when the plan has words to show, so a line without them does not end
  // in a space.
  return std::string(step) + " starts" + (words.empty() ? "" : " ") + words;
}
std::string step_ended::text() const { return std::string(step) + " " + launch_text(end); }

}  // namespace kov_event

std::string event_text(const runner_event& event) {
  return std::visit([](const auto& e) { return e.text(); }, event);
}

log_priority event_priority(const runner_event& event) {
  return std::visit([](const auto& e) { return e.priority(); }, event);
}

std::string_view event_file(const runner_event& event) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        // file() is optional and looked for at compile time: detected has one, while started has
        // none and gives an empty view. The view returned is the event's own, so it lasts no
        // longer than the text behind it.
        if constexpr (requires { e.file(); })
          return e.file();
        else
          return {};
      },
      event);
}

std::string launch_text(const platform::launch_end& end) {
  // The order of the tests matters: the error is read only when nothing started, and the exit
  // status only when no signal ended the program.
  if (!end.started) return std::string("could not be started: ") + std::strerror(end.error);
  if (end.signaled)
    return "ended by signal " + std::to_string(end.signal) + " (" +
           platform::signal_description(end.signal) + ")";
  return "ended with exit status " + std::to_string(end.status);
}

std::string settings_text(const config_record& settings) {
  std::string out;
  for (const record_field& f : record_fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    if (f.text_of) {
      // strnlen stops at the field's end, so a text without a NUL is not read past its width. The
      // bytes are converted to the host's charset first and quoted after, so log_quote works on
      // what the log will show.
      std::span<const char> text = f.text_of(settings);
      out += log_quote(platform::cp437_to_host(
          std::string_view(text.data(), strnlen(text.data(), text.size()))));
    } else {
      // The cast shows a stored -1 as 65535.
      out += std::to_string(static_cast<unsigned short>(settings.*f.number));
    }
  }
  return out;
}
