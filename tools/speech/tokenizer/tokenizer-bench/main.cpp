// Tokenizer speed: load time, encode and decode throughput in MB/s of UTF-8
// text, on one thread and on several.
//
//   tokenizer-bench [--tokenizer DIR] [--file TEXT | --corpus prose|random] [--megabytes N] [--threads N]
//
// Without --file the text is generated: multilingual prose (sentences in ten
// languages, shuffled, with numbers), where most words repeat as in real text,
// and random words, where almost none do (the BPE merge loop's own speed).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Files.h"
#include "speech/tokenizer/Tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process: on a busy machine, wall time also counts waiting for a core.
double cpuSeconds() {
  timespec t{};
  // This clock adds up the time of all threads: four busy threads can use about 4 CPU seconds in 1
  // s of wall time, so the rate per CPU second stays comparable with one thread.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Wall time and CPU time of one measurement.
struct Timer {
  // Both clocks start when the object is made, so assigning a new Timer() restarts the
  // measurement.
  Clock::time_point wall = Clock::now();
  double cpu = cpuSeconds();
  double wallSeconds() const { return secondsSince(wall); }
  double cpuSecondsUsed() const { return cpuSeconds() - cpu; }
};

const char* const kSentences[] = {
    "The quick brown fox jumps over the lazy dog, and nobody seems to mind it at all.",
    "It's five o'clock; we'll see what they've done before the meeting ends.",
    "Speech synthesis turns written text into natural sounding audio, one frame at a time.",
    "今天天气很好，我们一起去公园散步吧。人工智能正在改变世界。",
    "こんにちは、世界！今日はいい天気ですね。駅の近くに新しい店ができました。",
    "안녕하세요, 세계! 오늘 날씨가 정말 좋네요. 내일 다시 만나요.",
    "Größere Häuser müssen über die Straße gebaut werden, sagte der Bürgermeister.",
    "L'élève a réussi l'examen. « Où est la bibliothèque ? » demanda-t-il.",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "مرحبا بالعالم! كيف حالك اليوم؟ أتمنى لك يوما سعيدا.",
    "Il treno delle otto è in ritardo di venti minuti a causa della nebbia.",
    "El niño pequeño juega en el jardín con su perro durante la tarde.",
    "O relatório final será entregue na próxima segunda-feira às nove horas.",
    "Wait... what?!  (really)  -- yes: see section 4.2, page 17.\n\n",
};

// The seed fixes the text, so runs are comparable. Whole sentences are added until the size is
// reached, and the result may run past `bytes` by the last one.
std::string prose(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    text += kSentences[random() % std::size(kSentences)];
    text += random() % 4 == 0 ? "\n" : " ";
    // About one sentence in three is followed by a number of up to five digits, which adds words
    // that seldom repeat.
    if (random() % 3 == 0) text += std::to_string(random() % 100000) + " ";
  }
  return text;
}

std::string randomWords(size_t bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    // Words have 3 to 12 letters, each drawn evenly from a to z.
    const size_t length = 3 + random() % 10;
    text += ' ';
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + random() % 26);
  }
  return text;
}

// Cuts `text` into pieces of about `size` bytes at spaces, like a caller encoding sentence by sentence.
std::vector<std::string> pieces(const std::string& text, size_t size) {
  // Joined together the pieces give back `text` exactly: a space starts the next piece and is not
  // dropped. Cuts fall at an ASCII space or the end, so no UTF-8 character is split. With size 1,
  // "ab cd ef" becomes "ab", " cd" and " ef". `size` must be above zero for the loop to advance,
  // and text with few spaces gives longer pieces.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.size(), start + size);
    while (end < text.size() && text[end] != ' ') ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Decimal megabytes, while --megabytes is shifted by 20 bits: the default 8 makes 8,388,608 bytes
// and is reported as 8.4 MB.
double megabytes(size_t bytes) { return bytes / 1e6; }

// Reads both clocks before printing, so the output is not part of the measurement.
void report(const char* what, size_t bytes, const Timer& timer, size_t ids) {
  const double wall = timer.wallSeconds(), cpu = timer.cpuSecondsUsed();
  std::printf("  %-40s %7.1f MB/s wall %7.1f MB/s per CPU second  (%.2f MB, %.3f s, %zu ids)\n", what,
              megabytes(bytes) / wall, megabytes(bytes) / cpu, megabytes(bytes), wall, ids);
}

// Takes every `step`-th piece from `first` on, so threads can share the list without overlap: with
// 4 threads, thread 1 encodes pieces 1, 5, 9 and so on. (0, 1) means all pieces.
size_t encodeAll(const ferrule::Tokenizer& tokenizer, const std::vector<std::string>& parts, size_t first,
                 size_t step) {
  size_t ids = 0;
  std::vector<int32_t> out;
  for (size_t i = first; i < parts.size(); i += step) {
    // Clearing keeps the vector's capacity, so later calls can reuse the buffer instead of
    // allocating.
    out.clear();
    tokenizer.encode(parts[i], out);
    ids += out.size();
  }
  return ids;
}

// The passes share one tokenizer and their order matters: only the first meets an empty word
// cache, and the later ones measure encoding of words already seen.
void runEncode(const char* name, const std::string& source, const std::string& text, unsigned threads) {
  std::printf("%s (%.1f MB)\n", name, megabytes(text.size()));
  const std::vector<std::string> parts = pieces(text, 64 * 1024);
  {
    // A fresh tokenizer: every word is new to the word cache.
    const ferrule::Tokenizer tokenizer = ferrule::Tokenizer::fromFolder(source);
    // Started after the load, which main reports separately.
    Timer timer;
    const size_t ids = encodeAll(tokenizer, parts, 0, 1);
    report("encode, 1 thread, first pass", text.size(), timer, ids);
    timer = Timer();
    const size_t again = encodeAll(tokenizer, parts, 0, 1);
    report("encode, 1 thread, second pass", text.size(), timer, again);

    // Cut before the timer restarts, so splitting the text is not counted. The short pieces show
    // the cost per call, which the 64 KiB pieces hide.
    const std::vector<std::string> sentences = pieces(text, 200);
    timer = Timer();
    const size_t shortIds = encodeAll(tokenizer, sentences, 0, 1);
    report("encode, 1 thread, 200-byte calls", text.size(), timer, shortIds);
    std::printf("  %-40s %7.0f calls/s per CPU second\n", "", sentences.size() / timer.cpuSecondsUsed());

    if (threads > 1) {
      std::vector<std::thread> workers;
      // One slot per thread, each written by its own worker and read after the joins, so no lock
      // is needed.
      std::vector<size_t> counts(threads);
      // Starting and joining the threads falls within the measured time.
      timer = Timer();
      for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { counts[t] = encodeAll(tokenizer, parts, t, threads); });
      for (auto& worker : workers) worker.join();
      size_t total = 0;
      for (size_t c : counts) total += c;
      const std::string label = "encode, " + std::to_string(threads) + " threads, shared tokenizer";
      report(label.c_str(), text.size(), timer, total);
    }

    // Encoded outside the timing; the decode rate below counts the bytes of text produced.
    const std::vector<int32_t> allIds = tokenizer.encode(text);
    timer = Timer();
    const std::string back = tokenizer.decode(allIds);
    report("decode, 1 thread", back.size(), timer, allIds.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = DEFAULT_TOKENIZER, file, corpus;
  size_t size = 8;
  // hardware_concurrency may return 0 when the count is unknown; the minimum of 2 keeps the
  // threaded pass in the default run.
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tokenizer" && i + 1 < argc) source = argv[++i];
    else if (arg == "--file" && i + 1 < argc) file = argv[++i];
    else if (arg == "--corpus" && i + 1 < argc) corpus = argv[++i];
    else if (arg == "--megabytes" && i + 1 < argc) size = std::stoul(argv[++i]);
    else if (arg == "--threads" && i + 1 < argc) threads = std::stoul(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: tokenizer-bench [--tokenizer DIR] [--file TEXT | --corpus prose|random] [--megabytes N] "
                   "[--threads N]\n");
      return 1;
    }
  }
  try {
    // The tokenizer is destroyed before the clock is read, so this time includes freeing it.
    // runEncode loads its own, to begin with an empty word cache.
    const Timer timer;
    { const ferrule::Tokenizer tokenizer = ferrule::Tokenizer::fromFolder(source); }
    std::printf("load %s: %.0f ms (%.0f ms CPU)\n", source.c_str(), timer.wallSeconds() * 1000,
                timer.cpuSecondsUsed() * 1000);
    if (!file.empty()) {
      const auto text = base::readFile(file, size_t(1) << 32);
      if (!text) {
        std::fprintf(stderr, "tokenizer-bench: cannot read %s\n", file.c_str());
        return 2;
      }
      runEncode(file.c_str(), source, *text, threads);
    } else {
      // Without --corpus both texts run, each from its own seed.
      if (corpus.empty() || corpus == "prose") runEncode("multilingual prose", source, prose(size << 20, 1), threads);
      if (corpus.empty() || corpus == "random") runEncode("random words", source, randomWords(size << 20, 2), threads);
    }
  } catch (const ferrule::TokenizerError& e) {
    std::fprintf(stderr, "tokenizer-bench: %s\n", e.what());
    return 2;
  }
  return 0;
}
