// unlink_last: removes the file named by its last argument. Meant for kov's direct launch,
// which hands a program its own name as its first argument, so a line `unlink_last %3` arrives
// as: unlink_last unlink_last PATH. With fewer arguments it removes nothing.
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  return ::unlink(argv[argc - 1]) == 0 ? 0 : 1;
}
