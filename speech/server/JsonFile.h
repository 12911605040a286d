// The server's atomic JSON writer.
#pragma once

#include <ctime>
#include <string>

#include "base/Json.h"

namespace speech {

// Writes `dictionary` as compact JSON to `url` so that readers never see a
// half-written file: the bytes go to the sibling `url` + ".partial", which is
// then renamed over `url`. Whatever lay at the partial name before (a
// leftover of a killed run, a link) is removed first and never followed.
// `durable` flushes the bytes to disk before the rename; progress files,
// rewritten many times a second and removed soon after, skip it.
// `newerThan`, when given, is a time the file's modification time must come
// after (it is moved past it when the clock has not). Failures are silent:
// nothing is reported, retried or logged, and no partial file is left behind.
void write(const base::Json& dictionary, const std::string& url, bool durable = true,
           const timespec* newerThan = nullptr);

// Whether the regular file at `url` was written after `time` (its
// modification time comes later): the other side of `newerThan`.
bool writtenAfter(const std::string& url, const timespec& time);

// Removes what a write to `url` killed midway left at the partial name.
void removePartial(const std::string& url);

}  // namespace speech
