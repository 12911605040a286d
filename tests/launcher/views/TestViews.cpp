// A views library for the panel host's tests. Every entry point appends one
// line, "<entry> <look>", to the file named by TEST_VIEWS_LOG. The "open"
// and "prepare" entries of clip also answer through the act callback: once
// at once, once from another thread (after a null text, which the host must
// ignore), and, for the look "bytes", with text that is not UTF-8.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Act = void (*)(const char*);

void note(const char* entry, const char* look) {
  const char* path = getenv("TEST_VIEWS_LOG");
  if (!path) return;
  FILE* file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%s %s\n", entry, look ? look : "-");
  fclose(file);
}

void answer(const char* look, Act act) {
  std::string text(look);
  act(("here:" + text).c_str());
  if (text == "bytes") act("\xff\xfe");
  std::thread([text, act] {
    act(nullptr);
    act(("there:" + text).c_str());
  }).detach();
}

}  // namespace

extern "C" {

void clip_prepare(const char* look, Act act) {
  note("clip_prepare", look);
  answer(look, act);
}
void clip_open(const char* look, Act act) {
  note("clip_open", look);
  answer(look, act);
}
void clip_update(const char* look) { note("clip_update", look); }
void clip_close() { note("clip_close", nullptr); }
// Exists, but "spin" is not one of the four calls: never called.
void clip_spin() { note("clip_spin", nullptr); }

void a_open(const char* look, Act) { note("a_open", look); }
void a_close() { note("a_close", nullptr); }
void b_prepare(const char* look, Act) { note("b_prepare", look); }
void b_close() { note("b_close", nullptr); }
// Opened panels without a close entry are skipped when closing.
void c_open(const char* look, Act) { note("c_open", look); }
}
