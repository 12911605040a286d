/*
 * Converts property lists, XML or binary, to Json values and back, with libplist doing the actual
 * parsing and writing. Reading runs in a fixed order: a shape check on the raw bytes, then
 * libplist's parser, then a recursive copy of the node tree into Json, after which the tree is
 * freed. Writing builds a node tree from the Json value first and serialises that. Failures come
 * back as an empty optional without a reason. A round trip is not exact: dates return as strings,
 * UIDs as plain numbers, and null members are dropped.
 */
#include "base/Plist.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <plist/plist.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Text.h"

namespace base {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr int64_t kPlistEpoch = 978307200;

// Freeing a node frees its whole subtree, so only a root, or a node not yet attached to a parent,
// may be held in a PlistHandle.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

// libplist recurses over the tree while parsing and freeing it, so anything
// deeper than our limit is refused before it gets there.

// XML: counts open <array>/<dict> elements. Text and attribute values cannot
// hold a raw "<", so every "<" starts markup; comments, CDATA and processing
// instructions are skipped.
bool xmlDepthIsSane(std::string_view text) {
  // XML cannot hold a NUL byte; libplist would abort on one inside a string.
  if (text.find('\0') != std::string_view::npos) return false;
  // A character reference to NUL would make libplist abort later.
  for (size_t ref = text.find("&#"); ref != std::string_view::npos; ref = text.find("&#", ref + 2)) {
    size_t at = ref + 2;
    bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    if (hex) at++;
    uint64_t value = 0;
    size_t digits = 0;
    // Twelve digits at most keep the value below 16^12 = 2^48, so it cannot overflow. A reference
    // that opens with twelve zeros is therefore refused whatever follows them.
    for (; at < text.size() && digits < 12; at++, digits++) {
      char c = text[at];
      int digit = c >= '0' && c <= '9'                ? c - '0'
                  : hex && c >= 'a' && c <= 'f'       ? c - 'a' + 10
                  : hex && c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                                      : -1;
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + uint64_t(digit);
    }
    // "&#x00;" gives two digits and value 0 and is refused; "&#x41;" gives 65 and passes. "&#;"
    // has no digits and is left to the parser.
    if (digits > 0 && value == 0) return false;
  }
  int depth = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    // Moves the shared position past the end marker. Without an end marker it goes to the end of
    // the text, which also ends the loop.
    auto skipPast = [&](std::string_view end) {
      size_t close = text.find(end, at);
      at = close == std::string_view::npos ? text.size() : close + end.size();
    };
    if (rest.starts_with("<!--")) {
      skipPast("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
      continue;
    }
    size_t close = text.find('>', at);
    if (close == std::string_view::npos) return true;  // the parser will refuse it
    std::string_view tag = text.substr(at + 1, close - at - 1);
    at = close + 1;
    bool closing = tag.starts_with("/");
    if (closing) tag.remove_prefix(1);
    bool container = tag.starts_with("array") || tag.starts_with("dict");
    if (!container) continue;
    if (closing) {
      // Only the open containers count, so siblings do not add up:
      // "<array><dict></dict><dict></dict></array>" reaches depth 2, not 3.
      depth--;
    } else if (!tag.ends_with("/")) {
      if (++depth > kPlistMaxDepth) return false;
    }
  }
  return true;
}

// Binary: walks the object graph from the top object without recursion and
// refuses cycles, references out of range and nesting beyond the limit.
class BinaryShape {
 public:
  explicit BinaryShape(std::string_view bytes) : bytes_(bytes) {}

  // Validates the trailer before anything else is read, because the later steps index the bytes
  // using its numbers without checking them again. The smallest accepted size is the 8-byte header
  // plus the 32-byte trailer.
  bool sane() {
    if (bytes_.size() < 8 + 32) return false;
    const size_t trailer = bytes_.size() - 32;
    offsetSize_ = uint8_t(bytes_[trailer + 6]);
    refSize_ = uint8_t(bytes_[trailer + 7]);
    uint64_t objects = number(trailer + 8, 8);
    uint64_t top = number(trailer + 16, 8);
    uint64_t table = number(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    // An object takes at least one byte, so a count above the bytes before the trailer is
    // impossible. This also bounds the per-object vectors allocated later by the size of the file.
    if (objects == 0 || objects > trailer || top >= objects) return false;
    // Dividing avoids the overflow that objects * offsetSize_ could have. With the trailer at 100,
    // the table at 90 and 1-byte offsets there is room for 10 objects, so a count of 11 is
    // refused.
    if (table < 8 || table > trailer || (trailer - table) / offsetSize_ < objects) return false;
    count_ = objects;
    table_ = table;
    return heightWithinLimit(top);
  }

 private:
  // Reads a big-endian unsigned integer. There is no bounds check here: callers must have shown
  // that at + width lies inside the bytes, and width must be at most 8 for the value to fit.
  uint64_t number(size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) value = value << 8 | uint8_t(bytes_[at + i]);
    return value;
  }

  // The references held by object `index` (empty for scalars); false when
  // the object lies outside the file, its references do, or it is a string
  // holding a NUL character (libplist aborts on those).
  bool references(uint64_t index, std::vector<uint64_t>& out) const {
    out.clear();
    // In range because the index is below count_ and sane() proved that the table holds count_
    // entries.
    uint64_t offset = number(table_ + index * offsetSize_, offsetSize_);
    const size_t end = bytes_.size() - 32;
    if (offset < 8 || offset >= end) return false;
    uint8_t marker = uint8_t(bytes_[offset]);
    uint8_t kind = marker >> 4;
    bool container = kind == 0xA || kind == 0xC || kind == 0xD;
    bool text = kind == 0x5 || kind == 0x6;
    if (!container && !text) return true;
    uint64_t length = marker & 0xF;
    size_t at = offset + 1;
    // A low nibble of 0xF means the length follows as an integer object of 1, 2, 4 or 8 bytes. For
    // example 0x5F 0x10 0x14 is a one-byte-per-character string of length 20, with its text
    // starting three bytes after the marker.
    if (length == 0xF) {
      if (at >= end) return false;
      uint8_t lengthMarker = uint8_t(bytes_[at]);
      if (lengthMarker >> 4 != 0x1 || (lengthMarker & 0xF) > 3) return false;
      size_t width = size_t(1) << (lengthMarker & 0xF);
      if (at + 1 + width > end) return false;
      length = number(at + 1, width);
      at += 1 + width;
    }
    if (text) {
      size_t unit = kind == 0x6 ? 2 : 1;
      if (length > (end - at) / unit) return false;
      for (size_t i = 0; i < length; i++) {
        // In two-byte text only a pair of zero bytes is a NUL; "A" is stored as 00 41 and passes.
        bool nul = unit == 1 ? bytes_[at + i] == 0 : (bytes_[at + 2 * i] == 0 && bytes_[at + 2 * i + 1] == 0);
        if (nul) return false;
      }
      return true;
    }
    uint64_t refs = kind == 0xD ? length * 2 : length;
    // A dictionary holds a key and a value reference per entry, so its length is doubled. The test
    // on length itself catches a doubling that wrapped: 2^63 entries would give refs = 0 and pass
    // the second test alone.
    if (length > end || refs > (end - at) / refSize_) return false;
    out.reserve(size_t(refs));
    for (uint64_t i = 0; i < refs; i++) {
      uint64_t ref = number(at + size_t(i) * refSize_, refSize_);
      if (ref >= count_) return false;
      out.push_back(ref);
    }
    return true;
  }

  // Post-order walk with an explicit stack; heights are memoised, so shared
  // sub-objects are measured once.
  bool heightWithinLimit(uint64_t top) {
    // kOpen marks objects on the current path, so meeting one again is a cycle. kDone marks
    // objects whose height is final, so meeting one again is ordinary sharing.
    enum : uint8_t { kUnseen, kOpen, kDone };
    std::vector<uint8_t> state(size_t(count_), kUnseen);
    std::vector<int> height(size_t(count_), 0);
    struct Frame {
      uint64_t index;
      std::vector<uint64_t> children;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t index) {
      Frame frame{index, {}};
      if (!references(index, frame.children)) return false;
      state[size_t(index)] = kOpen;
      stack.push_back(std::move(frame));
      return stack.size() <= size_t(kPlistMaxDepth);
    };
    if (!enter(top)) return false;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.children.size()) {
        // The position advances before enter() is called, because its push_back may move the
        // frames and leave `frame` dangling. The loop then starts over and takes the reference
        // afresh.
        uint64_t child = frame.children[frame.next++];
        if (state[size_t(child)] == kOpen) return false;  // a cycle
        if (state[size_t(child)] == kUnseen && !enter(child)) return false;
        continue;
      }
      int tallest = 0;
      for (uint64_t child : frame.children) tallest = std::max(tallest, height[size_t(child)]);
      height[size_t(frame.index)] = tallest + 1;
      // The stack size alone misses depth reached through a shared object that is already done.
      // With a limit of 3, let T hold A and B, A hold a leaf, and B hold A: the stack never
      // exceeds 3, yet B has height 3 and T has height 4, so T is refused here.
      if (tallest + 1 > kPlistMaxDepth) return false;
      state[size_t(frame.index)] = kDone;
      stack.pop_back();
    }
    return true;
  }

  std::string_view bytes_;
  size_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, table_ = 0;
};

// Binary property lists store "ASCII" strings byte for byte, and libplist
// passes any bytes through; its writer then cuts a string at the first
// ill-formed sequence. Strings are made well-formed on the way in and out.
std::string wellFormed(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  appendWithReplacement(text, out);
  return out;
}

// Copies one node and everything below it, so the result does not depend on the libplist tree. A
// single node of an unsupported type, or one too deep, fails the whole conversion rather than
// leaving a gap.
std::optional<Json> toJson(plist_t node, int depth) {
  if (!node || depth > kPlistMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return Json(value != 0);
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // libplist keeps signed integers as their two's complement bits, so
      // anything above INT64_MAX is a negative number.
      return Json(int64_t(value));
    }
    case PLIST_UID: {
      uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return Json(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return Json(value);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      char* value = nullptr;
      if (plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &value);
      else
        plist_get_key_val(node, &value);
      Json text = value ? wellFormed(value) : std::string();
      // libplist hands out an allocated copy of the text, which the caller must free; the same
      // holds for data bytes and dictionary keys below.
      free(value);
      return text;
    }
    case PLIST_DATE: {
      int32_t seconds = 0, micros = 0;
      plist_get_date_val(node, &seconds, &micros);
      using namespace std::chrono;
      // Dates count from 2001, so 0 seconds becomes 978307200 in Unix time, and negative values
      // are dates before 2001. The sum is done in 64 bits.
      TimePoint when{duration_cast<system_clock::duration>(std::chrono::seconds(kPlistEpoch + seconds) +
                                                           microseconds(micros))};
      return Json(clockString(when));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Json::binary_t data(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(bytes),
                                               reinterpret_cast<uint8_t*>(bytes) + length));
      free(bytes);
      return Json::binary(std::move(data));
    }
    case PLIST_ARRAY: {
      Json array = Json::array();
      uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; i++) {
        auto item = toJson(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return array;
    }
    case PLIST_DICT: {
      Json object = Json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      if (!iter) return object;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // A null key is the end of the dictionary. The key belongs to this loop, but the value
        // still belongs to the tree and must not be freed.
        if (!key) break;
        std::string name = wellFormed(key);
        free(key);
        auto item = toJson(value, depth + 1);
        if (!item) {
          free(iter);
          return std::nullopt;
        }
        // When two keys are equal, including after ill-formed bytes were replaced, the later entry
        // wins.
        object[name] = std::move(*item);
      }
      free(iter);
      return object;
    }
    default:
      return std::nullopt;
  }
}

// Builds an unattached tree that the caller owns. Null means failure, and a partly built container
// is then freed by its handle. The depth limit also bounds libplist's own recursion when the tree
// is written and freed.
PlistHandle fromJson(const Json& value, int depth) {
  if (depth > kPlistMaxDepth) return nullptr;
  switch (value.type()) {
    case Json::value_t::boolean:
      return PlistHandle(plist_new_bool(value.get<bool>() ? 1 : 0));
    case Json::value_t::number_integer:
      return PlistHandle(plist_new_uint(uint64_t(value.get<int64_t>())));
    case Json::value_t::number_unsigned:
      return PlistHandle(plist_new_uint(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return PlistHandle(plist_new_real(value.get<double>()));
    case Json::value_t::string:
      return PlistHandle(plist_new_string(wellFormed(value.get_ref<const std::string&>()).c_str()));
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return PlistHandle(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Json::value_t::array: {
      PlistHandle array(plist_new_array());
      for (const Json& item : value) {
        // Property lists have no null here, so null items are left out and later ones move up: [1,
        // null, 2] is written as two items. A null at the top level fails instead.
        if (item.is_null()) continue;
        PlistHandle node = fromJson(item, depth + 1);
        if (!node) return nullptr;
        // The container takes ownership of the node, hence release(); keeping the handle would
        // free the node twice.
        plist_array_append_item(array.get(), node.release());
      }
      return array;
    }
    case Json::value_t::object: {
      PlistHandle dict(plist_new_dict());
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.value().is_null()) continue;
        PlistHandle node = fromJson(it.value(), depth + 1);
        if (!node) return nullptr;
        plist_dict_set_item(dict.get(), wellFormed(it.key()).c_str(), node.release());
      }
      return dict;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<Json> parsePlist(std::string_view bytes) {
  // libplist takes the length as 32 bits, so larger input is refused instead of being cut by the
  // casts below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  if (bytes.starts_with("bplist00")) {
    if (!BinaryShape(bytes).sane()) return std::nullopt;
    plist_from_bin(bytes.data(), uint32_t(bytes.size()), &root);
  } else {
    if (!xmlDepthIsSane(bytes)) return std::nullopt;
    plist_from_xml(bytes.data(), uint32_t(bytes.size()), &root);
  }
  // Owns the tree from here on, so it is freed on both returns, after toJson has copied what it
  // needs.
  PlistHandle handle(root);
  if (!root) return std::nullopt;
  return toJson(root, 0);
}

// An unreadable file and a malformed one give the same empty result.
std::optional<Json> readPlist(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return parsePlist(*bytes);
}

// For callers that look up keys: a valid property list whose top level is an array or a scalar is
// refused too.
std::optional<Json> readPlistDictionary(const std::string& path) {
  auto value = readPlist(path);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> plistBytes(const Json& value, PlistFormat format) {
  PlistHandle root = fromJson(value, 0);
  if (!root) return std::nullopt;
  char* bytes = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::xml) {
    plist_to_xml(root.get(), &bytes, &length);
  } else {
    plist_to_bin(root.get(), &bytes, &length);
  }
  if (!bytes) return std::nullopt;
  // Copied with its explicit length, since binary output may contain zero bytes. The library's
  // buffer is then released with the function that matches the format.
  std::string out(bytes, length);
  if (format == PlistFormat::xml)
    plist_to_xml_free(bytes);
  else
    plist_to_bin_free(bytes);
  return out;
}

}  // namespace base
