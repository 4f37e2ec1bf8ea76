// run_external for any command line, target_dir and found name, against a recording launcher.
// The words it hands on are checked against a reference written here from the rules: split at
// spaces and line feeds, %1 %2 %3 replaced where they stand, any other % kept, nothing cut;
// on the interpreter path a found name can never add, split or change a word.
//
// Input: one byte of flags, then the command line, target_dir and found name separated by NUL.
//   bit 0: through the interpreter (doscom 1 + bits 4-7), else started directly (doscom 0)
//   bit 1: the interpreter reports that it could not be started
//   bit 2: the started program cannot be found
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_dos.h"
#include "fuzz_check.h"
#include "kov/kov.h"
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

  fake_dos dos;
  dos.system_result = (flags & 2) ? 1 : 0;
  dos.spawn_result = (flags & 4) ? -1 : 0;
  kov_runner runner(dos);
  std::memcpy(runner.config.target_dir, target_dir.data(), target_dir.size());
  // The C locale the fuzzer runs in passes the record's bytes to the host texts unchanged.
  runner.use_host_texts();
  runner.found_name = found_name;
  runner.eline = line;
  runner.doscom = (flags & 1) ? 1 + static_cast<int>(flags >> 4) : 0;

  std::optional<int> exit_status;
  try {
    runner.run_external();
  } catch (const program_exit& e) {
    exit_status = e.status;
  }

  const std::string value[3] = {target_dir, found_name, target_dir + "/" + found_name};
  std::vector<std::string> words;
  for (const auto& w : reference_words(line)) words.push_back(reference_replace(w, value));

  if (runner.doscom == 0 && !line.empty()) {
    // Started directly: the first word names the program, and the list is every word (the
    // name as argv[0]), then one empty slot.
    std::vector<std::string> list = words;
    list.emplace_back();
    const std::string name = words.empty() ? std::string() : words[0];
    FUZZ_REQUIRE(dos.systems.empty(), "direct launch went to the interpreter");
    FUZZ_REQUIRE(dos.spawns.size() == 1, "%zu launches", dos.spawns.size());
    const std::vector<std::string> got(dos.spawns[0].begin() + 1, dos.spawns[0].end());
    FUZZ_REQUIRE(dos.spawns[0][0] == name, "started \"%s\", not \"%s\"", dos.spawns[0][0].c_str(),
                 name.c_str());
    FUZZ_REQUIRE(got == list, "list %s, want %s", show(got).c_str(), show(list).c_str());
    FUZZ_REQUIRE(!exit_status, "a direct launch ended the runner with %d", *exit_status);
    FUZZ_REQUIRE(runner.readback == dos.spawn_result, "readback %d", runner.readback);
    return 0;
  }

  FUZZ_REQUIRE(dos.spawns.empty(), "interpreter line started a program directly");
  std::vector<std::string> nonempty;
  for (const auto& w : words)
    if (!w.empty()) nonempty.push_back(w);
  if (nonempty.empty()) {
    FUZZ_REQUIRE(dos.systems.empty(), "an empty line ran \"%s\"", dos.systems[0].c_str());
    FUZZ_REQUIRE(!exit_status && runner.readback == 0, "an empty line failed");
    return 0;
  }
  FUZZ_REQUIRE(dos.systems.size() == 1, "%zu interpreter runs", dos.systems.size());
  const std::string& joined = dos.systems[0];

  // Ordinary values change nothing: each word followed by one space when the next word is not
  // empty, byte for byte.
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
    FUZZ_REQUIRE(*split == nonempty, "the shell gets %s from \"%s\", want %s", show(*split).c_str(),
                 joined.c_str(), show(nonempty).c_str());
  }

  if (dos.system_result != 0) {
    FUZZ_REQUIRE(exit_status == 1, "a failed interpreter did not end the runner with 1");
    FUZZ_REQUIRE(dos.output.ends_with(error_message), "no error message: \"%s\"",
                 dos.output.c_str());
  } else {
    FUZZ_REQUIRE(!exit_status && dos.output.empty(), "a line that ran ended the runner");
  }
  return 0;
}
