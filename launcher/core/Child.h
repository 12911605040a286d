// The child: the one process the launcher starts and supervises.
#pragma once

#include <memory>
#include <string>

#include "base/Loop.h"

namespace launcher {

class ChildOutput;
struct Fixed;

struct Child {
  std::unique_ptr<base::ChildProcess> process;  // absent when it could not be built
  std::string buildError;                       // why, then
  base::Fd output;                              // read end of its standard output pipe (piped only)
  std::shared_ptr<ChildOutput> reader;          // set by listen()

  bool running() const { return process && process->running(); }
  pid_t pid() const { return process ? process->pid() : 0; }
  bool signal(int number) const { return process && process->signal(number); }
};

struct MadeChild {
  std::unique_ptr<Child> child;
  base::Fd input;  // write end of the child's standard input; invalid when not piped
};

// Builds (does not start) a child from values fixed at start-up: the
// program `executable`, the arguments (`runtime` "shell" first unless
// `frozen`, then `commandLine`), `environment`, and for a piped application
// pipes for standard input and output; otherwise the null device and the
// launcher's own standard output. Standard error is always the launcher's.
MadeChild makeChild(const Fixed& fixed);

}  // namespace launcher
