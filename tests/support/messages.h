// The messages of kov and kovcfg as a user reads them, typed out here once for every test kind.
// They are written again, not taken from the programs, so a changed message fails a test.
#pragma once

#include <string>

namespace messages {

// Both programs, when kov.cfg is missing.
inline const std::string creating = " KORVALENTH Configuration file not found, creating one....\n";

// kov.
inline const std::string banner_line =
    "Ver 1.0                           KORVALENTH                By Orvendel";
inline const std::string banner = "\n\n\n\n" + banner_line + "\n\n\n";
inline const std::string waiting = "Waiting (ESC to Exit)";
inline const std::string detected_line = "Enabling File Detected....";
inline const std::string detected =
    "\n" + detected_line + "\nBeginning Execution Sequence.....\n\n";
inline const std::string dos1 = "Executing DOS 1 Command\n";
inline const std::string dos2 = "Executing DOS 2 Command\n";
inline const std::string enable = "Executing ENABLE Commandline\n";
inline const std::string dos3 = "Executing DOS 3 Command\n";
inline const std::string dos4 = "Executing DOS 4 Command\n";
inline const std::string error_line = "  ERROR executing requested command !!!";
inline const std::string error = "\n\n\n" + error_line + "\n\n";
// On the standard error, followed by "kov.cfg: <reason>\n".
inline const std::string kov_cannot_load = "kov: cannot read or create ";
// On the standard error when kov.cfg names no TARGET File.
inline const std::string kov_target_not_set =
    "kov: kov.cfg: TARGET File is not set; kovcfg sets it\n";
// On the standard error, followed by "<directory>: <reason>\n".
inline const std::string kov_cannot_read_dir = "kov: cannot read the directory ";

// kovcfg.
inline const std::string not_saved = "NEW DATA NOT SAVED... EXITING";
inline const std::string saved = "NEW DATA SAVED... EXITING";
// On the form, followed by "<path>: <reason>".
inline const std::string save_failed = "NEW DATA NOT SAVED: ";
// On the standard error, followed by "<path>: <reason>\n".
inline const std::string kovcfg_cannot_load = "kovcfg: cannot read or create ";
inline const std::string kovcfg_save_failed = "kovcfg: NEW DATA NOT SAVED: ";

}  // namespace messages
