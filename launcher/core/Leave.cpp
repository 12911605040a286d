/*
 * Flushes both output streams, since `_exit` would drop their buffers.
 */
#include "launcher/core/Leave.h"

#include <cstdio>
#include <unistd.h>

namespace launcher {

void leave(int status) {
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

}  // namespace launcher
