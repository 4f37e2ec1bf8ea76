// The record as kovcfg saves it: what a text no longer says is not kept behind it.
#pragma once

#include "config/config_record.h"

// `record` with every text cut at its first NUL (or at its last byte, when it has none) and
// zero-filled from there to the end of its field; the delays as they are. Every form begins its
// texts so, and kovcfg --set changes this before it saves.
config_record normalized(const config_record& record);
