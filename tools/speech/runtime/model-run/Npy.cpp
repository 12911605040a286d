/*
 * Converts between the bytes of a .npy file, held in one string, and a runtime array. Reading
 * checks the magic, takes the header length by format version, picks the dict text apart with
 * regular expressions, and compares the data size with the shape before it copies. Writing packs
 * the elements, builds a padded version 1 header and hands the whole file over in one call.
 * Element bytes are copied unswapped in both directions, so the host must be little-endian; only
 * float64 input is converted value by value.
 */
#include "tools/speech/runtime/model-run/Npy.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/Files.h"

namespace tools {

using speech::runtime::ElementType;
using speech::runtime::MultiArray;
using speech::runtime::Shape;

namespace {

// The array also holds a terminating zero, so its users pass the length 6 themselves.
const char MAGIC[] = "\x93NUMPY";

const char* descrOf(ElementType type) {
  switch (type) {
    case ElementType::float16:
      return "<f2";
    case ElementType::float32:
      return "<f4";
    case ElementType::int32:
      return "<i4";
  }
  return "";
}

size_t sizeOf(ElementType type) { return type == ElementType::float16 ? 2 : 4; }

// The header's dtype, order and shape: the Python dict literal numpy writes.
struct Header {
  std::string descr;
  bool fortran = false;
  Shape shape;
};

// Each key is searched for on its own, so their order in the dict does not matter.
Header parseHeader(const std::string& text, const std::string& path) {
  auto fail = [&](const std::string& what) { return NpyError(path + ": " + what); };
  std::smatch match;
  Header header;
  if (!std::regex_search(text, match, std::regex(R"('descr'\s*:\s*'([^']*)')"))) throw fail("header has no descr");
  header.descr = match[1];
  if (!std::regex_search(text, match, std::regex(R"('fortran_order'\s*:\s*(True|False))")))
    throw fail("header has no fortran_order");
  header.fortran = match[1] == "True";
  if (!std::regex_search(text, match, std::regex(R"('shape'\s*:\s*\(([^)]*)\))"))) throw fail("header has no shape");
  std::string dims = match[1];
  // One number with an optional comma: "3, 4" gives 3 and 4, "5," gives 5, and the empty text of a
  // scalar's "()" leaves the shape empty.
  std::regex number(R"(\s*(\d+)\s*,?)");
  for (auto it = std::sregex_iterator(dims.begin(), dims.end(), number); it != std::sregex_iterator(); ++it)
    header.shape.push_back(std::stoll((*it)[1]));
  return header;
}

}  // namespace

MultiArray readNpy(const std::string& path) {
  auto bytes = base::readFile(path, size_t(1) << 31);
  if (!bytes) throw NpyError(path + ": cannot read");
  const std::string& b = *bytes;
  if (b.size() < 10 || b.compare(0, 6, MAGIC, 6) != 0) throw NpyError(path + ": not a .npy file");
  const int major = static_cast<unsigned char>(b[6]);
  size_t headerLength = 0, start = 0;
  if (major == 1) {
    headerLength = static_cast<unsigned char>(b[8]) | (size_t(static_cast<unsigned char>(b[9])) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) throw NpyError(path + ": not a .npy file");
    // Four bytes, lowest first in the file, so the loop starts at the highest.
    for (int i = 3; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<unsigned char>(b[8 + size_t(i)]);
    start = 12;
  } else {
    throw NpyError(path + ": .npy format version " + std::to_string(major) + " is not supported");
  }
  // The size checks above ensure b.size() >= start, so the subtraction cannot wrap.
  if (headerLength > b.size() - start) throw NpyError(path + ": header longer than the file");
  Header header = parseHeader(b.substr(start, headerLength), path);
  if (header.fortran) throw NpyError(path + ": Fortran order is not supported");
  const size_t dataStart = start + headerLength;
  int64_t count = 1;
  for (int64_t d : header.shape) count *= d;
  ElementType type;
  size_t stored;
  if (header.descr == "<f2")
    type = ElementType::float16, stored = 2;
  else if (header.descr == "<f4")
    type = ElementType::float32, stored = 4;
  else if (header.descr == "<f8")
    type = ElementType::float32, stored = 8;
  else if (header.descr == "<i4")
    type = ElementType::int32, stored = 4;
  else
    throw NpyError(path + ": dtype " + header.descr + " is not supported (<f2, <f4, <f8, <i4)");
  if (b.size() - dataStart != size_t(count) * stored)
    throw NpyError(path + ": " + std::to_string(b.size() - dataStart) + " data bytes for shape of " +
                   std::to_string(count) + " elements");
  // A scalar has no dimensions but one element (count stays 1), so it becomes an array of shape
  // {1}.
  MultiArray array(header.shape.empty() ? Shape{1} : header.shape, type);
  if (stored == 8) {
    for (int64_t i = 0; i < count; ++i) {
      double v;
      std::memcpy(&v, b.data() + dataStart + size_t(i) * 8, 8);
      array.setValue(i, v);
    }
  } else {
    std::memcpy(array.dataPointer(), b.data() + dataStart, size_t(count) * stored);
  }
  return array;
}

void writeNpy(const MultiArray& array, const std::string& path) {
  const MultiArray contiguous = array.copy();
  std::ostringstream dict;
  dict << "{'descr': '" << descrOf(array.elementType()) << "', 'fortran_order': False, 'shape': (";
  // A single dimension needs the trailing comma to be a Python tuple: (5,) against (2, 3).
  for (size_t i = 0; i < array.shape().size(); ++i)
    dict << array.shape()[i] << (array.shape().size() == 1 ? "," : i + 1 < array.shape().size() ? ", " : "");
  dict << "), }";
  std::string header = dict.str();
  // Pads so that the 10 bytes before the dict, the dict, the spaces and the newline fill a
  // multiple of 64. Shape (2, 3) in float32 gives a dict of 59 characters: 10 + 59 + 1 = 70, so 58
  // spaces bring it to 128.
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string out(MAGIC, 6);
  out += '\x01';
  out += '\x00';
  out += char(header.size() & 0xFF);
  out += char(header.size() >> 8);
  out += header;
  out.append(static_cast<const char*>(contiguous.dataPointer()),
             size_t(contiguous.count()) * sizeOf(array.elementType()));
  std::string error;
  if (!base::replaceFile(path, out, &error)) throw NpyError(path + ": " + error);
}

}  // namespace tools
