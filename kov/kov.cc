#include "kov/kov.h"

#include <cstring>
#include <vector>

#include "platform/charset.h"
#include "platform/keys.h"

namespace {

constexpr const char* banner =
    "\n\n\n\nVer 1.0                           KORVALENTH                By Orvendel\n\n\n";
constexpr const char* detected_message =
    "\nEnabling File Detected....\nBeginning Execution Sequence.....\n\n";
constexpr const char* error_message = "\n\n\n  ERROR executing requested command !!!\n\n";

struct command_step {
  std::string kov_runner::host_texts::*field;
  int doscom;
  const char* message;
};

// The execution sequence in run order, which differs from the record's storage order.
constexpr command_step command_table[] = {
    {&kov_runner::host_texts::dos1, 1, "Executing DOS 1 Command\n"},
    {&kov_runner::host_texts::dos2, 1, "Executing DOS 2 Command\n"},
    {&kov_runner::host_texts::enable, 0, "Executing ENABLE Commandline\n"},
    {&kov_runner::host_texts::dos3, 1, "Executing DOS 3 Command\n"},
    {&kov_runner::host_texts::dos4, 1, "Executing DOS 4 Command\n"},
};

bool shell_safe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("_./:@%+,=-", c) != nullptr && c != '\0';
}

// Replaces %1, %2 and %3 where they stand in `word`; any other % is kept as written.
std::string replace_variables(const std::string& word, const std::string& v1,
                              const std::string& v2, const std::string& v3) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 1 < word.size()) {
      const std::string* value = nullptr;
      switch (word[i + 1]) {
        case '1': value = &v1; break;
        case '2': value = &v2; break;
        case '3': value = &v3; break;
        default: break;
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

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\n') ++i;
    if (i > start) words.emplace_back(line, start, i - start);
  }
  return words;
}

std::string shell_quote(const std::string& value) {
  bool safe = true;
  for (unsigned char c : value) safe = safe && shell_safe(c);
  if (safe) return value;
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

void kov_runner::main(const char* config_path) {
  platform::use_host_locale();  // file names and command lines are in the locale's set
  load_hooks hooks{[this](const char* text) { dos_.print(text); },
                   [this](unsigned short s) { dos_.sleep(s); }};
  std::string err;
  if (!load_config(config, hooks, config_path, nullptr, &err)) {
    dos_.print_error("kov: cannot read or create " + err + "\n");
    dos_.exit(1);
  }
  dos_.clrscr();
  dos_.print(banner);
  dos_.sleep(3);
  action();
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
  for (;;) poll();
}

void kov_runner::poll() {
  if (dos_.bioskey(1) != 0) {
    ch = dos_.bioskey(0) & 0xff;
    if (ch == platform::key_esc) dos_.exit(0);
  }

  eline = host.target_dir + "/" + host.target;
  int result = found == 0 ? dos_.findfirst(eline.c_str(), ffblk, 0) : dos_.findnext(ffblk);

  if (result == 0) {
    ++found;
    found_name = ffblk.ff_name;
    dos_.print(detected_message);
    cycle = 0;
    dos_.sleep(static_cast<unsigned short>(config.enable_delay));
    for (const command_step& step : command_table) {
      const std::string& field = host.*step.field;
      if (field.empty()) continue;
      eline = field;
      doscom = step.doscom;
      dos_.print(step.message);
      run_external();
    }
  } else {
    found = 0;
  }

  if (cycle == 0) {
    dos_.print("Waiting (ESC to Exit)");
    cycle = 1;
  } else {
    dos_.print(".");
  }
  dos_.sleep(static_cast<unsigned short>(config.detect_delay));
}

void kov_runner::run_external() {
  const std::string rline = eline;

  // The word table: slot 0 is the program name for the direct launch, then the words, then
  // one empty slot that closes the argument list.
  std::vector<std::string> pm;
  pm.emplace_back();
  for (auto& word : split_words(rline)) pm.push_back(std::move(word));
  pm.emplace_back();
  if (pm.size() > 2) pm[0] = pm[1];

  const std::string target_dir = host.target_dir;
  const std::string path = target_dir + "/" + found_name;
  const bool direct = doscom == 0 && !rline.empty();
  if (direct) {
    for (auto& slot : pm) slot = replace_variables(slot, target_dir, found_name, path);
  } else {
    // The interpreter gets one line: values that hold anything the shell would act on are
    // quoted, so a file's name can never add a command.
    const std::string q1 = shell_quote(target_dir), q2 = shell_quote(found_name),
                      q3 = shell_quote(path);
    for (auto& slot : pm) slot = replace_variables(slot, q1, q2, q3);
  }
  eline.clear();

  readback = 0;
  if (direct) {
    readback = dos_.spawnlp(pm[0], pm);
    return;
  }

  std::string joined;
  for (std::size_t i = 1; i + 1 < pm.size(); ++i) {
    joined += pm[i];
    if (!pm[i + 1].empty()) joined += ' ';
  }
  if (!joined.empty()) readback = dos_.system(joined);
  if (readback != 0) {
    dos_.print(error_message);
    dos_.exit(1);
  }
}
