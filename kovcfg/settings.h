// kovcfg --print and kovcfg --set: the nine settings as name=value lines, so scripts and
// configuration management read and write kov.cfg without the form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_record.h"

namespace kovcfg_settings {

// The settings in the order of the form.
extern const record_field* const form_order[9];

// A setting's value as --print writes it: a delay in decimal; a text in the locale's character
// set, with a backslash as \\, a line feed as \n, and every other control byte and every byte
// the locale has no character for as \xHH, so that --set reads back exactly the bytes stored.
std::string format_value(const config_record& record, const record_field& field);

// All nine as name=value lines, in the order of the form.
std::string format_settings(const config_record& record);

// One name=value of --set, checked: the field, and its text as record bytes or its number.
struct setting {
  const record_field* field = nullptr;
  std::string text;
  std::int16_t number = 0;
};

// Reads `arg` ("dos1=mv %3 done/"). False, with the reason in `*err`, for an unknown name, a
// number that is none or lies outside -32768..32767, a text longer than its field holds, a
// character code page 437 cannot hold, or an unknown escape.
bool parse_setting(std::string_view arg, setting& out, std::string* err);

// Puts the setting into the working record; the rest of a text field is zero-filled.
void apply(config_record& working, const setting& s);

// True when the command line asks for --print or --set.
bool wanted(int argc, char** argv);

// Runs kovcfg --print or kovcfg --set NAME=VALUE... in the current directory; the exit status:
// 0, 1 when kov.cfg cannot be read, created or saved, 2 for a wrong command line.
int run(int argc, char** argv, std::FILE* out, std::FILE* err);

// kovcfg --set's work once the settings are checked: loads the record at `path` (creating the
// zero-filled file when there is none) under the save lock, puts the settings into it and
// saves it, as the form saves on F1. The exit status: 0, or 1 with the reason on `err`.
int save_settings(std::span<const setting> settings, const char* path, std::FILE* err);

}  // namespace kovcfg_settings
