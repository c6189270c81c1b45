// Values a page hands to its owner (the arguments of __SEND_MESSAGE__), by
// one rule for arguments, list elements and dictionary members alike:
//   boolean -> Bool; a number with an integral value within +-2^53 -> Int
//   (so unsigned and large integers keep their value), other numbers -> Double;
//   null, undefined, functions and symbols -> Null; strings and dates -> String;
//   arrays -> List; other objects -> Dict (own enumerable keys in order).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace caldre::browser {

struct Value {
  enum class Kind { Null, Bool, Int, Double, String, List, Dict };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> dict;

  // Declared, so that the default constructor is not looked at while the
  // type is still incomplete (clang's libstdc++ checks would, for `dict`).
  Value() = default;

  static Value Null() { return {}; }
  static Value Bool(bool v) { Value r; r.kind = Kind::Bool; r.b = v; return r; }
  static Value Int(int64_t v) { Value r; r.kind = Kind::Int; r.i = v; return r; }
  static Value Double(double v) { Value r; r.kind = Kind::Double; r.d = v; return r; }
  static Value String(std::string v) { Value r; r.kind = Kind::String; r.s = std::move(v); return r; }
};

// Limits of one page message; a message beyond them is refused whole, with a
// script exception in the page and a console line in the owner's log.
inline constexpr size_t kMessageArgumentsMax = 64;
inline constexpr int kMessageDepthMax = 16;          // nesting of lists and dictionaries
inline constexpr size_t kMessageBytesMax = 1 << 20;  // serialised size

}  // namespace caldre::browser
