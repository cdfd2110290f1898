// port-probe PORT: opens PORT with the serial unit, as another program or
// another user would, and says what happened: "opened" (exit 0), or the kind
// and the reason (exit 1).
#include <cstdio>

#include "com_port/com_port.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: port-probe PORT\n", stderr);
    return 2;
  }
  tarnwick::TComPort port;
  port.SetPort(argv[1]);
  if (port.Open()) {
    std::puts("opened");
    return 0;
  }
  std::printf("%s: %s\n", tarnwick::describe(port.LastErrorKind()), port.LastError().c_str());
  return 1;
}
