#include "kov/expansion.h"

#include <algorithm>

#include "kov/kov_log.h"
#include "platform/interpreter_quote.h"

namespace {

// Replaces %1, %2 and %3 where they stand in `word`; any other % is kept as written.
std::string replace_variables(const std::string& word, const std::string& v1, const std::string& v2,
                              const std::string& v3) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 1 < word.size()) {
      const std::string* value = nullptr;
      switch (word[i + 1]) {
        case '1':
          value = &v1;
          break;
        case '2':
          value = &v2;
          break;
        case '3':
          value = &v3;
          break;
        default:
          break;
      }
      if (value) {
        out += *value;
        ++i;
        continue;
      }
    }
    out += word[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\n') ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

std::string shell_quote(const std::string& value) { return platform::interpreter_quote(value); }

launch_plan expand_command(std::string_view line, int doscom, const launch_values& values) {
  // The word table: slot 0 is the program name for the direct launch, then the words, then
  // one empty slot that closes the argument list.
  std::vector<std::string> pm;
  pm.emplace_back();
  for (auto& word : split_words(line)) pm.push_back(std::move(word));
  pm.emplace_back();
  if (pm.size() > 2) pm[0] = pm[1];

  launch_plan plan;
  if (doscom == 0 && !line.empty()) {
    for (auto& slot : pm) slot = replace_variables(slot, values.dir, values.name, values.path);
    plan.kind = launch_plan::direct;
    plan.program = std::move(pm[0]);
    // A Linux program takes its name as written from argv[0] and its first word from argv[1]:
    // the list starts at slot 1, so slot 0 names the program without being passed twice. An
    // empty slot ends the argument list: the closing one, or a value that expanded to nothing.
    const auto end = std::find(pm.begin() + 1, pm.end(), std::string());
    plan.arguments.assign(std::make_move_iterator(pm.begin() + 1), std::make_move_iterator(end));
    return plan;
  }

  const std::string q1 = shell_quote(values.dir), q2 = shell_quote(values.name),
                    q3 = shell_quote(values.path);
  for (auto& slot : pm) slot = replace_variables(slot, q1, q2, q3);
  for (std::size_t i = 1; i + 1 < pm.size(); ++i) {
    plan.line += pm[i];
    if (!pm[i + 1].empty()) plan.line += ' ';
  }
  if (!plan.line.empty()) plan.kind = launch_plan::interpreter;
  return plan;
}

std::string logged_words(const launch_plan& plan) {
  if (plan.kind != launch_plan::direct) return log_quote(plan.line);
  std::string words;
  for (const std::string& word : plan.arguments) {
    if (!words.empty()) words += ' ';
    words += log_quote(word);
  }
  return words;
}
