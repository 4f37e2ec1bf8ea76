// kovcfg: edits kov.cfg, the settings of kov, on one full-screen form.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kovcfg/kovcfg.h"
#include "kovcfg/options.h"
#include "kovcfg/settings.h"
#include "platform/charset.h"
#include "platform/console.h"
#include "platform/program_text.h"
#include "platform/screen_session.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would be taken by the first file.
  platform::open_missing_standard_streams();
  // UTF-8 on every host: on Windows read from the UTF-16 command line, not the ANSI code page.
  platform::program_arguments arguments(argc, argv);
  argc = arguments.argc(), argv = arguments.argv();
  // Settings printed and set, typed keys and the glyphs shown are in the locale's character set.
  platform::use_host_locale();
  // --print and --set need no terminal.
  if (kovcfg_settings::wanted(argc, argv)) return kovcfg_settings::run(argc, argv, stdout, stderr);
  kovcfg_options options;
  std::string why;
  if (!parse_kovcfg_command_line(std::vector<std::string>(argv + 1, argv + argc), options, &why)) {
    platform::print_text(stderr, "kovcfg: %s; %s\n", platform::escape_controls(why).c_str(),
                         kovcfg_usage);
    return 2;
  }
  if (options.help) {
    std::fputs(kovcfg_help, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("kovcfg %s\n", KOV_VERSION);
    return 0;
  }

  platform::text_console con;
  // The terminal is checked before kov.cfg is touched, and before anything is sent to it.
  if (const std::string refusal = platform::terminal_refusal(); !refusal.empty()) {
    platform::print_text(stderr, "kovcfg: %s\n", refusal.c_str());
    return 1;
  }
  platform::screen_session session;
  if (!session.active()) {
    session.end();
    platform::print_text(stderr,
                         "kovcfg: needs a terminal (standard input and output) that $TERM "
                         "describes\n");
    return 1;
  }
  if (!session.big_enough()) {
    const int width = session.width(), height = session.height();
    session.end();
    platform::print_text(stderr, "kovcfg: the terminal is %dx%d; the form needs at least %dx%d\n",
                         width, height, platform::text_console::columns,
                         platform::text_console::rows);
    return 1;
  }
  session.attach(con);
  // Most of what kovcfg writes while the form is up is the characters typed into a field.
  session.screen_display().rest_in(kovcfg_program::field_attribute);

  // Messages before the form stand where the form will be drawn, as on the console they were
  // written to.
  kovcfg_hooks hooks{
      {[&con](const char* text) {
         for (const char* p = text; *p != '\0'; ++p) {
           if (*p == '\n') con.put_text("\r");
           con.put_text(std::string_view(p, 1));
         }
         con.refresh();
       },
       [](unsigned short seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }},
      // Fatal messages stay in the terminal after the screen is given back.
      [&session](const std::string& text) {
        session.end();
        platform::write_text(stderr, text);
      }};
  kovcfg_program program(con, hooks);
  const int status = program.run();
  session.end();
  return status;
}
