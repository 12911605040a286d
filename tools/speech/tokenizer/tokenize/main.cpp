// tokenize --tokenizer DIR            UTF-8 text on stdin -> JSON array of ids on stdout
// tokenize --tokenizer DIR --decode   JSON array of ids on stdin -> text on stdout
//
// DIR is a folder holding tokenizer.json, or the tokenizer.json file itself.
// Exit status: 0 done, 1 usage, 2 the tokenizer or the input could not be used.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/tokenizer/Tokenizer.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: tokenize --tokenizer DIR [--decode [--skip-special-tokens]] < input\n");
  return 1;
}

std::string readStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  bool decode = false, skipSpecial = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tokenizer" && i + 1 < argc) source = argv[++i];
    else if (arg == "--decode") decode = true;
    else if (arg == "--skip-special-tokens") skipSpecial = true;
    else return usage();
  }
  if (source.empty() || (skipSpecial && !decode)) return usage();

  try {
    const ferrule::Tokenizer tokenizer =
        base::isFolder(source) ? ferrule::Tokenizer::fromFolder(source) : ferrule::Tokenizer::fromFile(source);
    const std::string input = readStandardInput();
    if (!decode) {
      std::string out = "[";
      for (int32_t id : tokenizer.encode(input)) {
        if (out.size() > 1) out += ',';
        out += std::to_string(id);
      }
      out += "]\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
    const auto ids = base::parseJson(input);
    if (!ids || !ids->is_array()) {
      std::fprintf(stderr, "tokenize: the input is not a JSON array of token ids\n");
      return 2;
    }
    std::vector<int32_t> list;
    for (const auto& id : *ids) {
      if (!id.is_number_integer() || id.get<int64_t>() < INT32_MIN || id.get<int64_t>() > INT32_MAX) {
        std::fprintf(stderr, "tokenize: %s is not a token id\n", base::compact(id).c_str());
        return 2;
      }
      list.push_back(id.get<int32_t>());
    }
    const std::string text = tokenizer.decode(list, skipSpecial);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  } catch (const ferrule::TokenizerError& e) {
    std::fprintf(stderr, "tokenize: %s\n", e.what());
    return 2;
  }
}
