// unlink_last: removes the file named by its last argument, as kov's direct launch hands it
// over: a line `unlink_last %3` arrives as: unlink_last PATH. With no argument it removes nothing.
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  return ::unlink(argv[argc - 1]) == 0 ? 0 : 1;
}
