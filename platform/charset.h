// The record holds its text in code page 437; file names, command lines and the terminal use
// the locale's character set. Both programs convert between the two at their edges, so a
// directory typed as "café" in the form is the "café" on disk.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Code page 437: the character a byte stands for (the glyphs of 0x01-0x1F and 0x7F included;
// 0x00 gives U+0000), and the byte for a character, -1 when the code page has none.
char32_t cp437_to_unicode(unsigned char byte);
int unicode_to_cp437(char32_t ch);

// Takes the character set from the environment (LC_ALL, LC_CTYPE, LANG); the C and POSIX
// locales, or a locale that cannot be had, are taken as UTF-8. Call once at start.
void use_host_locale();

// True when the locale's set is plain ASCII (the C and POSIX locales). Text then passes both
// ways unchanged, byte for byte.
bool host_is_ascii();
// True when the locale's set is UTF-8.
bool host_is_utf8();

// Record text to the locale's set. Bytes below 0x80 stay as they are (a tab or line feed in a
// command line is still one), others become their character in the locale's set; a character the
// locale cannot hold becomes '?'.
std::string cp437_to_host(std::string_view text);

// Text in the locale's set to record text. False, with `err` naming the cause, when the text
// holds a character code page 437 has no byte for, or bytes that are no character of the set;
// `out` is then unchanged.
bool host_to_cp437(std::string_view text, std::string* out, std::string* err);

}  // namespace platform
