/*
 * Turns the values fixed at start-up into a child process object that is ready to start, and
 * splits the pipe ends between the child and the launcher.
 */
#include "launcher/core/Child.h"

#include "launcher/core/Fixed.h"

namespace launcher {

MadeChild makeChild(const Fixed& fixed) {
  MadeChild made;
  made.child = std::make_unique<Child>();
  base::ChildProcess::Options options;
  options.program = fixed.executable;
  if (!fixed.frozen) options.arguments.push_back(fixed.runtimeMember("shell").value_or(""));
  options.arguments.insert(options.arguments.end(), fixed.commandLine.begin(), fixed.commandLine.end());
  for (const auto& [name, value] : fixed.environment) options.environment.push_back(name + "=" + value);
  if (fixed.piped) {
    std::string error;
    auto in = base::Pipe::make(&error);
    // The second pipe is tried only when the first was made, so the error text is that of the pipe
    // that failed.
    auto out = in ? base::Pipe::make(&error) : std::nullopt;
    if (!in || !out) {
      // The process stays absent here, so running() is false and pid() is 0; callers find the
      // reason in buildError.
      made.child->buildError = error;
      return made;
    }
    options.input = base::ChildProcess::Stream::from(std::move(in->read));
    made.input = std::move(in->write);
    options.output = base::ChildProcess::Stream::from(std::move(out->write));
    made.child->output = std::move(out->read);
  } else {
    options.input = base::ChildProcess::Stream::null();
    options.output = base::ChildProcess::Stream::inherit(1);
  }
  options.error = base::ChildProcess::Stream::inherit(2);
  made.child->process = std::make_unique<base::ChildProcess>(base::Loop::main(), std::move(options));
  return made;
}

}  // namespace launcher
