// record_args: appends its argument vector to the file named by RECORD_ARGS_FILE, so tests can
// check exactly what a launched program received (see args_record.h).
#include "support/args_record.h"

int main(int argc, char** argv) { return append_args_record(argc, argv); }
