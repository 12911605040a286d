// The death log: an append-only JSON-lines file of supervision events that
// every part of the launcher writes to.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/Json.h"

namespace launcher {

struct Fixed;

// The file for records about child `pid`:
//   runtime "log" ending in ".jsonl"  that file, for every child;
//   runtime "log" otherwise           a folder: its first "shell-…-<pid>.jsonl"
//                                     entry, else a new
//                                     "shell-<clock with - for :>-<pid>.jsonl";
//   no "log"                          ~/Library/Application Support/<identity>/shell.jsonl
std::string deathLog(const Fixed& fixed, pid_t pid);

// The record envelope: a record with a "kind" gets "at" (its own, else `now`)
// and "pid" = `launcherPid`; other records are returned unchanged.
base::Json withEnvelope(base::Json record, pid_t launcherPid, const std::string& now);

// Appends `record` (enveloped, sorted keys, one line) to `file`, creating its
// folder and the file. One write, so concurrent appenders never interleave.
bool append(base::Json record, const std::string& file);

// Seconds as a JSON number: integral values are written as integers.
base::Json numberJson(double value);

}  // namespace launcher
