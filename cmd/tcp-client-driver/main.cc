// Entry point. Until the platform side is wired in, the program only explains how it is run and
// refuses to start: it must never look as if it were collecting data when it is not.
#include <cstdio>

int main() {
  std::fprintf(stderr,
               "usage: tcp-client-driver --config <dir> --serviceId <id> [--project <id>] "
               "[--groupId <id>]\n"
               "tcp-client-driver: the driver runtime is not wired into this build yet\n");
  return 2;
}
