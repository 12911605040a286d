/*
 * Parses the JSON through nlohmann's SAX events, so no tree is built for the two large lists. The
 * mode in Reader decides where an event goes: in Dom mode values are placed into file_.rest
 * through a stack of open containers, while in the other two modes they go straight into
 * file_.vocab or file_.merges. Opening one of these lists switches the mode and closing it
 * switches back. A handler that returns false stops the parse with its reason in error, which
 * readTokenizerFile throws.
 */
#include "speech/tokenizer/TokenizerFile.h"

#include <limits>
#include <stdexcept>

#include "base/Json.h"

namespace ferrule::tokenization {

namespace {

using Json = nlohmann::json;

class Reader {
 public:
  explicit Reader(TokenizerFile& file) : file_(file) {}

  std::string error;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) {
    // A number beyond int64_t is clamped instead of wrapping to a negative one:
    // 9223372036854775808 is stored as 9223372036854775807.
    return integer(v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                     : static_cast<int64_t>(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
  bool binary(Json::binary_t&) { return value(nullptr); }

  bool string(Json::string_t& v) {
    if (mode_ == Mode::Merges) {
      // A string directly in the merges array is the legacy form and is kept unsplit; strings
      // inside a pair are collected, and a third one fails at once.
      if (pairDepth_ == 0) {
        file_.merges.push_back({std::move(v), std::string(), true});
        return true;
      }
      parts_.push_back(std::move(v));
      return parts_.size() <= 2 || badMerge();
    }
    return value(std::move(v));
  }

  bool start_object(std::size_t) {
    if (mode_ == Mode::Vocab) return badVocab();
    if (mode_ == Mode::Merges) return badMerge();
    if (at("vocab")) {
      // The tree gets a null in place of the list and nothing is pushed on the stacks, which is
      // why end_object leaves Vocab mode without calling close().
      place(nullptr);
      mode_ = Mode::Vocab;
      file_.hasVocab = true;
      file_.vocab.clear();
      return true;
    }
    return open(Json::object(), true);
  }

  bool key(Json::string_t& k) {
    if (mode_ == Mode::Vocab) {
      vocabKey_ = std::move(k);
      return true;
    }
    keys_.back() = k;
    return true;
  }

  bool end_object() {
    if (mode_ == Mode::Vocab) {
      mode_ = Mode::Dom;
      return true;
    }
    close();
    return true;
  }

  bool start_array(std::size_t) {
    if (mode_ == Mode::Vocab) return badVocab();
    if (mode_ == Mode::Merges) {
      if (pairDepth_ > 0) return badMerge();
      pairDepth_ = 1;
      parts_.clear();
      return true;
    }
    if (at("merges")) {
      place(nullptr);
      mode_ = Mode::Merges;
      file_.hasMerges = true;
      file_.merges.clear();
      return true;
    }
    return open(Json::array(), false);
  }

  bool end_array() {
    if (mode_ == Mode::Merges) {
      // At depth 0 the merges array itself ends; otherwise a pair does, and one with fewer than
      // two strings is refused below.
      if (pairDepth_ == 0) {
        mode_ = Mode::Dom;
        return true;
      }
      pairDepth_ = 0;
      if (parts_.size() != 2) return badMerge();
      file_.merges.push_back({std::move(parts_[0]), std::move(parts_[1]), false});
      return true;
    }
    close();
    return true;
  }

  // The parser calls this for its own errors, not when a handler returns false, so a reason set by
  // a handler is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = "not valid JSON: " + base::jsonProblemOf(e);
    return false;
  }

 private:
  enum class Mode { Dom, Vocab, Merges };

  // True when the container about to open is model.<name> of the root object.
  bool at(const char* name) const {
    // Exactly two open containers means the root and model, so a "vocab" nested deeper stays an
    // ordinary part of the tree.
    return stack_.size() == 2 && isObject_[0] && isObject_[1] && keys_[0] == "model" && keys_[1] == name;
  }

  bool integer(int64_t v) {
    if (mode_ == Mode::Vocab) {
      file_.vocab.emplace_back(std::move(vocabKey_), v);
      return true;
    }
    return value(v);
  }

  template <typename T>
  bool value(T&& v) {
    if (mode_ == Mode::Vocab) return badVocab();
    if (mode_ == Mode::Merges) return badMerge();
    place(Json(std::forward<T>(v)));
    return true;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      file_.rest = std::move(v);
      return &file_.rest;
    }
    Json& parent = *stack_.back();
    if (parent.is_object()) {
      // A repeated key reuses its slot, so the last value wins.
      Json& slot = parent[keys_.back()];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();  // stays valid: nothing else is added to parent until this child closes
  }

  // Everything outside the vocabulary and the merges becomes one document,
  // which the loader copies and walks: its depth is bounded like any JSON
  // read from outside.
  bool open(Json&& container, bool isObject) {
    if (stack_.size() >= base::kJsonMaxDepth) {
      error = base::tooDeepProblem();
      return false;
    }
    Json* placed = place(std::move(container));
    stack_.push_back(placed);
    isObject_.push_back(isObject);
    // Arrays get a key entry too, though unused, so that the three stacks keep equal height and
    // close() can pop them together.
    keys_.emplace_back();
    return true;
  }

  void close() {
    stack_.pop_back();
    isObject_.pop_back();
    keys_.pop_back();
  }

  bool badVocab() {
    error = "vocabulary entry \"" + vocabKey_ + "\" has no integer id";
    return false;
  }
  bool badMerge() {
    // Only complete merges are in the list, so its size is the zero-based index of the failing
    // one: after two good merges this says "merge 2".
    error = "merge " + std::to_string(file_.merges.size()) + " is neither \"a b\" nor [\"a\", \"b\"]";
    return false;
  }

  TokenizerFile& file_;
  Mode mode_ = Mode::Dom;
  std::vector<Json*> stack_;
  std::vector<bool> isObject_;
  std::vector<std::string> keys_;  // the last key read in each open object
  std::string vocabKey_;
  int pairDepth_ = 0;
  std::vector<std::string> parts_;
};

}  // namespace

TokenizerFile readTokenizerFile(std::string_view json) {
  TokenizerFile file;
  Reader reader(file);
  const bool ok = Json::sax_parse(json.begin(), json.end(), &reader);
  if (!ok) throw std::invalid_argument(reader.error.empty() ? std::string("not valid JSON") : reader.error);
  return file;
}

}  // namespace ferrule::tokenization
