// What kovcfg_program holds inside, for the tests that arrange or read it; the one way in.
#pragma once

#include <string>

#include "config/config_record.h"
#include "kovcfg/kovcfg.h"

struct kovcfg_probe {
  // The field being edited, 1-9.
  static int select(const kovcfg_program& p) { return p.select; }
  // The working copy.
  static const config_record& config1(const kovcfg_program& p) { return p.config1; }
  // Where kov.cfg was loaded from, to be changed before a save.
  static config_place& place(kovcfg_program& p) { return p.place; }
  static const std::string& save_error(const kovcfg_program& p) { return p.save_error; }
};
