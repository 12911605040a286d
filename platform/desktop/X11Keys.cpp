/*
 * Translates between virtual keys, keysyms, keycodes and modifier masks, and works out the
 * keyboard's shape. A fixed table gives each listed virtual key a US keysym and a keycode.
 * Keyboard keeps a copy of the server's keysym table, filled by refresh, and searches it for the
 * keysym first, so the table's keycode is only the fallback. The copy goes stale when the mapping
 * changes, until refresh runs again.
 */
#include "platform/desktop/X11Keys.h"

#include <algorithm>

#include "platform/desktop/X11Connection.h"

namespace desktop::x11 {

namespace {

// Virtual key -> keysym on a US layout, keycode of the position (evdev:
// Linux key code + 8). Keys known only by position (the ISO section key
// and the JIS keys) carry keysym 0.
constexpr KeyPosition kPositions[] = {
    {0, 'a', 38},        {1, 's', 39},         {2, 'd', 40},         {3, 'f', 41},         {4, 'h', 43},
    {5, 'g', 42},        {6, 'z', 52},         {7, 'x', 53},         {8, 'c', 54},         {9, 'v', 55},
    {10, 0, 49},         {11, 'b', 56},        {12, 'q', 24},        {13, 'w', 25},        {14, 'e', 26},
    {15, 'r', 27},       {16, 'y', 29},        {17, 't', 28},        {18, '1', 10},        {19, '2', 11},
    {20, '3', 12},       {21, '4', 13},        {22, '6', 15},        {23, '5', 14},        {24, '=', 21},
    {25, '9', 18},       {26, '7', 16},        {27, '-', 20},        {28, '8', 17},        {29, '0', 19},
    {30, ']', 35},       {31, 'o', 32},        {32, 'u', 30},        {33, '[', 34},        {34, 'i', 31},
    {35, 'p', 33},       {36, 0xff0d, 36},     {37, 'l', 46},        {38, 'j', 44},        {39, '\'', 48},
    {40, 'k', 45},       {41, ';', 47},        {42, '\\', 51},       {43, ',', 59},        {44, '/', 61},
    {45, 'n', 57},       {46, 'm', 58},        {47, '.', 60},        {48, 0xff09, 23},     {49, ' ', 65},
    {50, '`', 49},       {51, 0xff08, 22},     {53, 0xff1b, 9},      {64, 0xffce, 195},    {65, 0xffae, 91},
    {67, 0xffaa, 63},    {69, 0xffab, 86},     {72, 0x1008ff13, 123}, {73, 0x1008ff11, 122}, {74, 0x1008ff12, 121},
    {75, 0xffaf, 106},   {76, 0xff8d, 104},    {78, 0xffad, 82},     {79, 0xffcf, 196},    {80, 0xffd0, 197},
    {81, 0xffbd, 125},   {82, 0xffb0, 90},     {83, 0xffb1, 87},     {84, 0xffb2, 88},     {85, 0xffb3, 89},
    {86, 0xffb4, 83},    {87, 0xffb5, 84},     {88, 0xffb6, 85},     {89, 0xffb7, 79},     {90, 0xffd1, 198},
    {91, 0xffb8, 80},    {92, 0xffb9, 81},     {93, 0, 132},         {94, 0, 97},          {95, 0, 129},
    {96, 0xffc2, 71},    {97, 0xffc3, 72},     {98, 0xffc4, 73},     {99, 0xffc0, 69},     {100, 0xffc5, 74},
    {101, 0xffc6, 75},   {102, 0, 102},        {103, 0xffc8, 95},    {104, 0, 101},        {105, 0xffca, 191},
    {106, 0xffcd, 194},  {107, 0xffcb, 192},   {109, 0xffc7, 76},    {111, 0xffc9, 96},    {113, 0xffcc, 193},
    {114, 0xff63, 118},  {115, 0xff50, 110},   {116, 0xff55, 112},   {117, 0xffff, 119},   {118, 0xffc1, 70},
    {119, 0xff57, 115},  {120, 0xffbf, 68},    {121, 0xff56, 117},   {122, 0xffbe, 67},    {123, 0xff51, 113},
    {124, 0xff53, 114},  {125, 0xff54, 116},   {126, 0xff52, 111},
};

constexpr uint32_t kNumLockKeysym = 0xff7f;

}  // namespace

// The pointer leads into the constant table, so it stays valid. Null means the key is not listed,
// as with 52.
const KeyPosition* keyPositionOf(uint32_t virtualKey) {
  for (const KeyPosition& position : kPositions)
    if (position.virtualKey == virtualKey) return &position;
  return nullptr;
}

// Capitals fold to the lower case the table uses: 'K' becomes 'k' and gives 40. Keysym 0 matches
// nothing, since several position-only keys share it.
std::optional<uint32_t> virtualKeyOf(uint32_t keysym) {
  if (keysym >= 'A' && keysym <= 'Z') keysym += 'a' - 'A';
  for (const KeyPosition& position : kPositions)
    if (keysym != 0 && position.keysym == keysym) return position.virtualKey;
  return std::nullopt;
}

// Each bit is tested by itself, so combinations add up: Command and Shift, 256 + 512, give 0x40 |
// 0x01 = 0x41.
uint16_t xModifiersOf(uint32_t carbon) {
  uint16_t mask = 0;
  if (carbon & kHotKeyCommand) mask |= XCB_MOD_MASK_4;
  if (carbon & kHotKeyShift) mask |= XCB_MOD_MASK_SHIFT;
  if (carbon & kHotKeyOption) mask |= XCB_MOD_MASK_1;
  if (carbon & kHotKeyControl) mask |= XCB_MOD_MASK_CONTROL;
  return mask;
}

KeyboardType keyboardTypeOf(const std::string& model, const std::string& layouts) {
  // Only the first layout of a comma-separated list counts: "us,de" is read as "us". Without a
  // comma, find returns npos and substr keeps the whole string.
  std::string layout = layouts.substr(0, layouts.find(','));
  if (model.starts_with("jp") || layout == "jp") return KeyboardType::jis;
  if (model.find("iso") != std::string::npos) return KeyboardType::iso;
  // A 102/105-key model is the ISO shape; with a US layout it is nearly
  // always the generic default on an ANSI keyboard, so only other layouts
  // count.
  bool isoShape = model == "pc102" || model.starts_with("pc105");
  // With model "pc105", layout "de" gives iso, while "us" or an empty layout falls through to
  // ansi.
  if (isoShape && !layout.empty() && layout != "us") return KeyboardType::iso;
  return KeyboardType::ansi;
}

Keyboard::Keyboard(Connection& x) : x_(x) { refresh(); }

void Keyboard::refresh() {
  const xcb_setup_t* setup = xcb_get_setup(x_.xcb());
  minKeycode_ = setup->min_keycode;
  uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  // Both requests go out before either reply is awaited, which saves a round trip. For keycodes 8
  // to 255 the count is 248, which still fits the byte.
  auto mappingCookie = xcb_get_keyboard_mapping(x_.xcb(), minKeycode_, count);
  auto modifierCookie = xcb_get_modifier_mapping(x_.xcb());
  Owned<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(x_.xcb(), mappingCookie, nullptr));
  Owned<xcb_get_modifier_mapping_reply_t> modifiers(xcb_get_modifier_mapping_reply(x_.xcb(), modifierCookie, nullptr));
  // Cleared first, so that a failed reply leaves an empty table: keycodeOf then uses the fixed
  // keycodes and keysymOf returns 0.
  keysyms_.clear();
  perKeycode_ = 0;
  if (mapping) {
    perKeycode_ = mapping->keysyms_per_keycode;
    xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
  }
  if (!modifiers) return;
  xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
  int perModifier = modifiers->keycodes_per_modifier;
  // The reply holds eight rows of keycodes in the order of the modifier bits, so the row number is
  // the bit number. Num Lock found in row 4 gives 1 << 4 = 16, which is Mod2.
  for (int modifier = 0; modifier < 8; modifier++)
    for (int k = 0; k < perModifier; k++) {
      xcb_keycode_t code = codes[modifier * perModifier + k];
      // Unused slots hold keycode 0, which lies below the minimum and would make the index below
      // wrap around.
      if (code < minKeycode_ || perKeycode_ == 0) continue;
      // The table is flat, perKeycode_ entries for each keycode: with minimum 8 and 7 entries,
      // keycode 77 starts at 69 * 7 = 483.
      size_t at = size_t(code - minKeycode_) * perKeycode_;
      for (size_t column = 0; column < perKeycode_ && at + column < keysyms_.size(); column++)
        if (keysyms_[at + column] == kNumLockKeysym) numLock_ = uint16_t(1 << modifier);
    }
}

std::optional<xcb_keycode_t> Keyboard::keycodeOf(uint32_t virtualKey) const {
  const KeyPosition* position = keyPositionOf(virtualKey);
  if (!position) return std::nullopt;
  // On a French layout virtual key 0 ('a') is found at keycode 24, not at its US position 38.
  // Position-only keys skip the search, because keysym 0 would match the empty slots of the table.
  if (position->keysym != 0 && perKeycode_ > 0) {
    // The unshifted column first, so that a digit is not found on the
    // shifted column of another key.
    for (size_t column = 0; column < std::min<size_t>(perKeycode_, 2); column++)
      for (size_t at = 0; at + column < keysyms_.size(); at += perKeycode_)
        if (keysyms_[at + column] == position->keysym) return xcb_keycode_t(minKeycode_ + at / perKeycode_);
  }
  // Reached for position-only keys, and when the first two columns lack the keysym, as on a layout
  // without Latin letters.
  return position->keycode;
}

xcb_keysym_t Keyboard::keysymOf(xcb_keycode_t keycode) const {
  if (keycode < minKeycode_ || perKeycode_ == 0) return 0;
  size_t at = size_t(keycode - minKeycode_) * perKeycode_;
  return at < keysyms_.size() ? keysyms_[at] : 0;
}

// A passive grab matches the modifier state exactly, so each lock state needs its own. With Num
// Lock on Mod2 the masks are 0, 2, 16 and 18.
std::vector<uint16_t> Keyboard::lockVariants() const {
  return {0, capsLockMask(), numLock_, uint16_t(capsLockMask() | numLock_)};
}

KeyboardType Keyboard::type() const {
  std::vector<std::string> names = x_.texts(x_.root(), x_.atom("_XKB_RULES_NAMES"));
  // Padding to three entries makes a missing or short property read as empty strings, which
  // keyboardTypeOf turns into ansi.
  names.resize(std::max<size_t>(names.size(), 3));
  return keyboardTypeOf(names[1], names[2]);
}

}  // namespace desktop::x11
