// Ending the launcher.
#pragma once

namespace launcher {

// Ends the process at once with `status`: flushes the standard streams and
// skips static destructors, which must not run while other threads (the
// reader of the child's output, the interrupt forwarder) still read what
// start-up fixed.
[[noreturn]] void leave(int status);

}  // namespace launcher
