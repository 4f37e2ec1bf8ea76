#include "kovcfg/settings.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "config/config_io.h"
#include "config/normalized.h"
#include "kovcfg/options.h"
#include "platform/charset.h"
#include "platform/program_text.h"

namespace kovcfg_settings {

// The loops over this array dereference each entry, so its size must match the list: a larger size
// would leave null pointers at the end.
const record_field* const form_order[9] = {
    &record_field_of<&config_record::detect_delay>(),
    &record_field_of<&config_record::enable_delay>(),
    &record_field_of<&config_record::target_dir>(),
    &record_field_of<&config_record::target>(),
    &record_field_of<&config_record::dos1>(),
    &record_field_of<&config_record::dos2>(),
    &record_field_of<&config_record::enable>(),
    &record_field_of<&config_record::dos3>(),
    &record_field_of<&config_record::dos4>(),
};

namespace {

// Writes two digits even for small bytes, since parse_text reads exactly two: 0x07 becomes \x07.
void append_hex(std::string& out, unsigned char b) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[b >> 4];
  out += digits[b & 15];
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string names() {
  std::string all;
  for (const record_field* f : form_order) all += (all.empty() ? "" : ", ") + std::string(f->name);
  return all;
}

bool parse_number(const record_field& f, std::string_view value, setting& out, std::string* err) {
  // An optional sign, then decimal digits and nothing else.
  std::string_view digits = value;
  // std::from_chars takes a minus sign but no plus, so one plus is removed here.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long n = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(digits.data(), last, n);
  // Without this "+-5" would pass, as the removed plus leaves a valid "-5".
  const bool sign_twice = value.size() > digits.size() && !digits.empty() && digits[0] == '-';
  // Stopping before the end refuses "12x"; an empty value or a lone sign gives invalid_argument. A
  // number too large for long long goes on to the range message below.
  if (end != last || sign_twice || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    *err = std::string(f.name) + ": \"" + std::string(value) + "\" is not a number";
    return false;
  }
  // On overflow from_chars leaves n at 0, which is in range, so ec has to be tested as well.
  if (ec == std::errc::result_out_of_range || n < -32768 || n > 32767) {
    *err = std::string(f.name) + ": " + std::string(value) + " is outside -32768..32767";
    return false;
  }
  out.number = static_cast<std::int16_t>(n);
  return true;
}

// Host text with escapes to record bytes.
bool parse_text(const record_field& f, std::string_view value, setting& out, std::string* err) {
  // Collected apart from `out`, which is written only once the whole value has passed.
  std::string bytes;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '\\') {
      // The run up to the next backslash is converted in one call, so the bytes of a multibyte
      // character stay together.
      std::size_t end = value.find('\\', i);
      if (end == std::string_view::npos) end = value.size();
      std::string converted, why;
      if (!platform::host_to_cp437(value.substr(i, end - i), &converted, &why)) {
        *err = std::string(f.name) + ": " + why;
        return false;
      }
      bytes += converted;
      i = end;
      continue;
    }
    // A backslash at the very end gives '\0' here, which matches no escape and is refused below.
    const char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (next == '\\' || next == 'n') {
      bytes += next == 'n' ? '\n' : '\\';
      i += 2;
      continue;
    }
    // A failed step leaves -1 and makes the next one -1 too, so testing lo alone covers a missing
    // x, a missing digit and a wrong digit.
    const int hi = next == 'x' && i + 2 < value.size() ? hex_digit(value[i + 2]) : -1;
    const int lo = hi >= 0 && i + 3 < value.size() ? hex_digit(value[i + 3]) : -1;
    // \x00 is refused because a zero byte ends the stored text, and what follows it would be lost.
    if (lo < 0 || (hi == 0 && lo == 0)) {
      *err = std::string(f.name) + ": \"" + std::string(value.substr(i, next == 'x' ? 4 : 2)) +
             "\" is no escape (\\\\, \\n or \\x01 to \\xff)";
      return false;
    }
    // For \x82 this is 8 * 16 + 2 = 130.
    bytes += static_cast<char>(hi * 16 + lo);
    i += 4;
  }
  // Counted in record bytes after conversion: an é typed as two UTF-8 bytes counts once. One byte
  // of the field stays free for the ending zero.
  if (bytes.size() > f.size - 1) {
    *err = std::string(f.name) + ": longer than the " + std::to_string(f.size - 1) +
           " characters it holds";
    return false;
  }
  out.text = std::move(bytes);
  return true;
}

int usage(std::FILE* err, const std::string& reason) {
  platform::print_text(err, "kovcfg: %s; %s\n", platform::escape_controls(reason).c_str(),
                       kovcfg_usage);
  return 2;
}

}  // namespace

std::string format_value(const config_record& record, const record_field& f) {
  if (f.number) return std::to_string(record.*f.number);
  std::span<const char> text = f.text_of(record);
  // Bounded by the field's size, so a field without a zero byte is not read past its end.
  const std::size_t n = strnlen(text.data(), text.size());
  const bool ascii = platform::host_is_ascii();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7f) {
      append_hex(out, b);
    } else if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      // One byte is converted at a time, so "?" can only mean that the locale lacks the character;
      // a real question mark is below 0x80 and was handled above. In an ASCII locale cp437_to_host
      // would pass the raw byte through, so it is not asked. Byte 0x82 prints as é under UTF-8 and
      // as \x82 under ASCII.
      const std::string shown =
          ascii ? "?" : platform::cp437_to_host(std::string_view(&text[i], 1));
      if (shown == "?")
        append_hex(out, b);
      else
        out += shown;
    }
  }
  return out;
}

std::string format_settings(const config_record& record) {
  std::string out;
  for (const record_field* f : form_order)
    out += std::string(f->name) + "=" + format_value(record, *f) + "\n";
  return out;
}

bool parse_setting(std::string_view arg, setting& out, std::string* err) {
  // The first = separates, so a value may contain more of them: "dos1=set A=1" sets dos1 to "set
  // A=1".
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    *err = "\"" + std::string(arg) + "\" is not NAME=VALUE";
    return false;
  }
  const std::string_view name = arg.substr(0, eq), value = arg.substr(eq + 1);
  const record_field* f = find_record_field(name);
  if (f == nullptr) {
    *err = "no setting called \"" + std::string(name) + "\" (the settings: " + names() + ")";
    return false;
  }
  out = setting{};
  out.field = f;
  return f->number ? parse_number(*f, value, out, err) : parse_text(*f, value, out, err);
}

void apply(config_record& working, const setting& s) {
  if (s.field->number) {
    working.*s.field->number = s.number;
    return;
  }
  std::span<char> text = s.field->text(working);
  // The whole field is cleared first, or the tail of a longer old text would remain behind a
  // shorter new one.
  std::memset(text.data(), 0, text.size());
  // parse_text has limited the text to one byte less than the field, so the copy fits and a zero
  // follows it. A setting built any other way must keep to that limit.
  std::memcpy(text.data(), s.text.data(), s.text.size());
}

bool wanted(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  return first == "--print" || first == "--set";
}

int run(int argc, char** argv, std::FILE* out, std::FILE* err) {
  const std::string_view mode = argv[1];
  if (mode == "--print") {
    if (argc != 2) return usage(err, "unexpected argument '" + std::string(argv[2]) + "'");
    config_record loaded{};
    std::string why;
    if (!read_config(loaded, config_file_name, &why)) {
      platform::print_text(err, "kovcfg: %s\n", why.c_str());
      return 1;
    }
    const std::string text = format_settings(loaded);
    if (!platform::write_text(out, text)) {
      platform::print_text(err, "kovcfg: standard output: %s\n", std::strerror(errno));
      return 1;
    }
    return 0;
  }

  if (argc < 3) return usage(err, "--set needs at least one NAME=VALUE");
  // Every setting is checked before kov.cfg is touched: a wrong one writes nothing.
  std::vector<setting> settings;
  for (int i = 2; i < argc; ++i) {
    setting s;
    std::string why;
    if (!parse_setting(argv[i], s, &why)) {
      // The reason quotes what was typed, whose controls must not reach the terminal.
      platform::print_text(err, "kovcfg: %s\n", platform::escape_controls(why).c_str());
      return 2;
    }
    settings.push_back(std::move(s));
  }

  return save_settings(settings, config_file_name, err);
}

int save_settings(std::span<const setting> settings, const char* path, std::FILE* err) {
  // No screen: the creation message goes to the standard error (the output is the script's to
  // read), and nothing waits for it to be read.
  const load_hooks hooks{[err](const char* text) { platform::write_text(err, text); },
                         [](unsigned short) {}};
  std::string why;
  // Locked from the load to the save: a --set run at the same time waits its turn.
  load_result loaded = load_config({path, hooks, true});
  if (!loaded.loaded) {
    platform::print_text(err,
                         loaded.info.lock_busy ? "kovcfg: NEW DATA NOT SAVED: %s\n"
                                               : "kovcfg: cannot read or create %s\n",
                         loaded.error.c_str());
    return 1;
  }
  // Saved as it stands, the cut text would become a shorter command for good: only a call
  // that sets that field saves.
  const load_info& info = loaded.info;
  if (info.cut_field != nullptr &&
      std::none_of(settings.begin(), settings.end(),
                   [&](const setting& s) { return s.field == info.cut_field; })) {
    platform::print_text(err, "kovcfg: NEW DATA NOT SAVED: %s; set %s as well\n", info.cut.c_str(),
                         info.cut_field->name);
    return 1;
  }
  config_record working = normalized(loaded.record);
  for (const setting& s : settings) apply(working, s);
  if (!save_config(working, loaded.place, &why)) {
    platform::print_text(err, "kovcfg: NEW DATA NOT SAVED: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace kovcfg_settings
