// Reads tokenizer.json in one pass. The vocabulary and the merges (almost all
// of the file) are streamed straight into plain lists; everything else is
// kept as a JSON tree. Building a tree of 300 000 small JSON values for them
// would take most of the load time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrule::tokenization {

struct TokenizerFile {
  // The whole file except model.vocab and model.merges, which hold null here.
  nlohmann::json rest;

  bool hasVocab = false;  // model.vocab was an object
  std::vector<std::pair<std::string, int64_t>> vocab;

  struct Merge {
    std::string left, right;  // for a merge written "a b": the whole line in left, legacy set
    bool legacy = false;
  };
  bool hasMerges = false;  // model.merges was an array
  std::vector<Merge> merges;
};

// Throws std::invalid_argument with a readable reason ("not valid JSON: ...",
// "vocabulary entry \"x\" has no integer id", ...).
TokenizerFile readTokenizerFile(std::string_view json);

}  // namespace ferrule::tokenization
