// The launcher program: the start-up sequence, then the main queue for good.
#pragma once

namespace launcher {

// Runs the launcher; returns only through `leave`.
int run(int argc, char** argv);

}  // namespace launcher
