// record_take: records its argument vector the way record_args does (to RECORD_ARGS_FILE), with
// one more item, "taken" or "missing", telling whether the file named by its last argument was
// there to be removed, and removes it. A direct launch `record_take %3` thus shows which file
// kov handed over and whether that file existed at that moment.
#include <unistd.h>

#include <cstdlib>

#include "support/args_record.h"

int main(int argc, char** argv) {
  if (!std::getenv("RECORD_ARGS_FILE") || argc < 2) return 2;
  const bool taken = ::unlink(argv[argc - 1]) == 0;
  return append_args_record(argc, argv, {taken ? "taken" : "missing"});
}
