// The expansion of any command line, target_dir and found name, and the runner launching it on a
// detection against a recording launcher. The words of the plan are checked against a reference
// written here from the rules: split at spaces and line feeds, %1 %2 %3 replaced where they
// stand, any other % kept, nothing cut; on the interpreter path a found name can never add,
// split or change a word. The runner must launch the plan as it is, and end only when the
// interpreter could not be started.
//
// Input: one byte of flags, then the command line, target_dir and found name separated by NUL.
//   bit 0: through the interpreter (doscom 1 + bits 4-7), else started directly (doscom 0)
//   bit 1: the interpreter reports that it could not be started
//   bit 2: the started program cannot be found
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kov/kov.h"
#include "platform/path.h"
#include "support/fake_dos.h"
#include "support/messages.h"

namespace {

const std::string& error_message = messages::error;

// Characters a POSIX shell takes literally wherever they stand in a word.
bool shell_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("_./:@%+,=-", c) != nullptr);
}

bool all_plain(std::string_view s, bool separators_too) {
  for (unsigned char c : s)
    if (!shell_plain(c) && !(separators_too && (c == ' ' || c == '\n'))) return false;
  return true;
}

std::vector<std::string> reference_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string reference_replace(std::string_view word, const std::string (&value)[3]) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] >= '1' && word[i + 1] <= '3') {
      out += value[word[i + 1] - '1'];
      ++i;
    } else {
      out += word[i];
    }
  }
  return out;
}

// How sh splits a line into words, for lines that hold only plain characters, blanks, single
// quotes and backslashes: anything else outside quotes (an operator, a line feed that ends the
// command, an expansion) means the line is not one plain command, and yields nothing.
std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else if (c == '\\') {
      if (i + 1 == line.size() || line[i + 1] == '\n') return std::nullopt;
      word += line[++i];
      in_word = true;
    } else if (shell_plain(c)) {
      word += static_cast<char>(c);
      in_word = true;
    } else {
      return std::nullopt;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string show(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto take = [&rest]() {
    const std::size_t nul = rest.find('\0');
    std::string part(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return part;
  };
  const std::string line = take();
  std::string target_dir = take();
  const std::string found_name = take();
  // target_dir comes from its 120-byte field.
  if (target_dir.size() > sizeof(config_record::target_dir) - 1)
    target_dir.resize(sizeof(config_record::target_dir) - 1);

  const std::string value[3] = {target_dir, found_name, target_dir + "/" + found_name};
  const int doscom = (flags & 1) ? 1 + static_cast<int>(flags >> 4) : 0;
  const launch_plan plan = expand_command(line, doscom, {value[0], value[1], value[2]});
  std::vector<std::string> words;
  for (const auto& w : reference_words(line)) words.push_back(reference_replace(w, value));

  if (doscom == 0 && !line.empty()) {
    // Started directly: the first word names the program, and the list is every word (the
    // name as argv[0]) up to the first that expanded to nothing.
    std::vector<std::string> list(words.begin(),
                                  std::find(words.begin(), words.end(), std::string()));
    const std::string name = words.empty() ? std::string() : words[0];
    FUZZ_REQUIRE(plan.kind == launch_plan::direct, "direct launch went to the interpreter");
    FUZZ_REQUIRE(plan.program == name, "starts \"%s\", not \"%s\"", plan.program.c_str(),
                 name.c_str());
    FUZZ_REQUIRE(plan.arguments == list, "list %s, want %s", show(plan.arguments).c_str(),
                 show(list).c_str());
  } else {
    FUZZ_REQUIRE(plan.kind != launch_plan::direct, "interpreter line started a program directly");
    std::vector<std::string> nonempty;
    for (const auto& w : words)
      if (!w.empty()) nonempty.push_back(w);
    if (nonempty.empty()) {
      FUZZ_REQUIRE(plan.kind == launch_plan::nothing, "an empty line runs \"%s\"",
                   plan.line.c_str());
    } else {
      FUZZ_REQUIRE(plan.kind == launch_plan::interpreter, "a line of words runs nothing");
      const std::string& joined = plan.line;
      // Ordinary values change nothing: each word followed by one space when the next word is
      // not empty, byte for byte.
      if (all_plain(value[0], false) && all_plain(value[1], false)) {
        std::string want;
        for (std::size_t i = 0; i < words.size(); ++i)
          want += words[i] + (i + 1 < words.size() && !words[i + 1].empty() ? " " : "");
        FUZZ_REQUIRE(joined == want, "line \"%s\", want \"%s\"", joined.c_str(), want.c_str());
      }
      // Whatever the values hold, a line of plain words reaches the shell as exactly its words.
      if (all_plain(line, true)) {
        auto split = shell_words(joined);
        FUZZ_REQUIRE(split.has_value(), "the shell would act on \"%s\"", joined.c_str());
        FUZZ_REQUIRE(*split == nonempty, "the shell gets %s from \"%s\", want %s",
                     show(*split).c_str(), joined.c_str(), show(nonempty).c_str());
      }
    }
  }

  // The runner on a detection of `found_name` in `target_dir`, with the line as its DOS 1
  // (interpreter) or ENABLE (direct) command: a line that fits the field, and a name a
  // directory can hold.
  config_record record{};
  const std::span<char> field(doscom != 0 ? record.dos1 : record.enable);
  if (line.empty() || line.size() >= field.size() || found_name.empty()) return 0;
  std::memcpy(record.target_dir, target_dir.data(), target_dir.size());
  record.target[0] = '*';
  std::memcpy(field.data(), line.data(), line.size());
  fake_dos dos;
  const platform::launch_end not_started{false, ENOENT, false, 0, 0};
  if (flags & 2) dos.interpreter_end = not_started;
  if (flags & 4) dos.direct_end = not_started;
  dos.dirs[platform::split_pattern(target_dir + "/*").dir] = {found_name};
  dos.max_polls = 1;
  kov_runner runner(dos, record);
  std::optional<int> exit_status;
  try {
    runner.action();
  } catch (const program_exit& e) {
    exit_status = e.status;
  }
  FUZZ_REQUIRE(exit_status.has_value(), "the runner returned");
  if (plan.kind == launch_plan::direct) {
    FUZZ_REQUIRE(dos.systems.empty() && dos.spawns.size() == 1, "%zu launches",
                 dos.systems.size() + dos.spawns.size());
    std::vector<std::string> want{plan.program};
    want.insert(want.end(), plan.arguments.begin(), plan.arguments.end());
    FUZZ_REQUIRE(dos.spawns[0] == want, "spawned %s, planned %s", show(dos.spawns[0]).c_str(),
                 show(want).c_str());
    FUZZ_REQUIRE(*exit_status == -1, "a direct launch ended the runner with %d", *exit_status);
    return 0;
  }
  FUZZ_REQUIRE(dos.spawns.empty(), "interpreter line started a program directly");
  if (plan.kind == launch_plan::nothing) {
    FUZZ_REQUIRE(dos.systems.empty(), "an empty line ran \"%s\"", dos.systems[0].c_str());
    FUZZ_REQUIRE(*exit_status == -1, "an empty line ended the runner with %d", *exit_status);
    return 0;
  }
  FUZZ_REQUIRE(dos.systems.size() == 1 && dos.systems[0] == plan.line, "ran %s, planned \"%s\"",
               show(dos.systems).c_str(), plan.line.c_str());
  if (!dos.interpreter_end.started) {
    FUZZ_REQUIRE(*exit_status == 1, "a failed interpreter did not end the runner with 1");
    FUZZ_REQUIRE(dos.output.ends_with(error_message), "no error message: \"%s\"",
                 dos.output.c_str());
    FUZZ_REQUIRE(dos.errors.starts_with("kov: cannot start the command interpreter /bin/sh: "),
                 "no reason: \"%s\"", dos.errors.c_str());
  } else {
    FUZZ_REQUIRE(*exit_status == -1, "a line that ran ended the runner with %d", *exit_status);
  }
  return 0;
}
