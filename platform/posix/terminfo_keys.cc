// The keys' own sequences from terminfo, apart from terminfo.cc, whose <term.h> macros would
// clash with the decoder's names.
#include "platform/key_decode.h"
#include "platform/keys.h"
#include "platform/posix/terminfo.h"

namespace platform::posix {

namespace {

// terminfo names of the keys this program knows, with their scan codes.
constexpr struct {
  const char* name;
  int scan;
} terminfo_keys[] = {
    {"kcuu1", scan_up},     {"kcud1", scan_down},   {"kcub1", scan_left}, {"kcuf1", scan_right},
    {"khome", scan_home},   {"kend", scan_end},     {"kpp", scan_pgup},   {"knp", scan_pgdn},
    {"kich1", scan_insert}, {"kdch1", scan_delete}, {"kf1", scan_f1},     {"kf2", scan_f2},
    {"kf3", scan_f3},       {"kf4", scan_f4},       {"kf5", scan_f5},     {"kf6", scan_f6},
    {"kf7", scan_f7},       {"kf8", scan_f8},       {"kf9", scan_f9},     {"kf10", scan_f10},
    {"kf11", scan_f11},     {"kf12", scan_f12},
};

}  // namespace

void load_terminfo_keys(key_decoder& decoder) {
  for (const auto& k : terminfo_keys) decoder.add_sequence(terminfo_string(k.name), k.scan);
}

}  // namespace platform::posix
