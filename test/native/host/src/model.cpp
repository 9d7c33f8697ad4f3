/*
 * Builds and operates on the JavaScript-like values of a Node-API test host. Values are made in
 * the environment's store and handed out as pointers, with string contents held as UTF-8 that may
 * carry lone surrogates. Property reads and writes turn a key into either an element index or a
 * lookup in the object's property list, then follow the prototype chain for reads. Errors travel
 * through the environment's pending exception: a failing conversion or call sets it and returns
 * false or null, and callers pass that upward. A separate step counts host calls and can answer
 * one of them with a planned failure.
 */
#include "model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testhost::detail {
namespace {

// Past this many properties a name index replaces the linear search, so that maps with
// many keys stay linear to build.
constexpr std::size_t kIndexedPropertyCount = 16;

}  // namespace

napi_value newValue(napi_env env, Kind kind) {
  // Growing a deque at its end leaves references to existing elements valid, so handles given out
  // earlier survive this call. A vector here would break every one of them on reallocation.
  napi_value__& value = env->values.emplace_back();
  value.kind = kind;
  return &value;
}

napi_value newString(napi_env env, std::string_view utf8) {
  napi_value value = newValue(env, Kind::String);
  std::size_t units = 0;
  // Only the cleaned text is kept; the UTF-16 length is computed because sanitizeUtf8 writes it
  // unconditionally and needs a valid pointer.
  value->text = sanitizeUtf8(utf8, &units);
  return value;
}

napi_value newNumber(napi_env env, double number) {
  napi_value value = newValue(env, Kind::Number);
  value->number = number;
  return value;
}

napi_value newError(napi_env env, std::string_view message) {
  napi_value error = newValue(env, Kind::Object);
  // An error is an ordinary object with this flag set. Its text holds the class name, which
  // toStringAtDepth puts before the message, and the message is a non-enumerable property so that
  // enumerable-only key listings leave it out.
  error->isError = true;
  error->text = "Error";
  defineProperty(error, Key{nullptr, "message"}, newString(env, message), nullptr, false);
  return error;
}

napi_value newTypeError(napi_env env, std::string_view message) {
  napi_value error = newError(env, message);
  // Reuses the error built by newError and changes just the class name, so the text form becomes
  // "TypeError: ..." while the message property stays the same.
  error->text = "TypeError";
  return error;
}

// setProperty uses this to decide which values may become a prototype.
bool isObjectLike(napi_value value) {
  switch (value->kind) {
    case Kind::Object:
    case Kind::Array:
    case Kind::Buffer:
    case Kind::Function:
    case Kind::External:
    case Kind::ArrayBuffer:
      return true;
    default:
      return false;
  }
}

// Decodes as V8 does: each maximal ill-formed subpart becomes one U+FFFD.
std::string sanitizeUtf8(std::string_view bytes, std::size_t* utf16Length) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t units = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++units;
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, such as 80, C0 or FF; the byte then counts
    // as ill-formed by itself and yields one replacement.
    int following = 0;
    // The permitted range of the second byte is narrower after four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED would admit surrogates, and F4 would admit code points
    // above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Counts the bytes accepted so far, and on failure it is also the length of the bad part. For
    // E2 82 41 the 82 is accepted and 41 is not, so two bytes become one U+FFFD and decoding
    // resumes at 41, which is kept. An encoded surrogate ED A0 80 fails at its second byte, and
    // each of its three bytes gives its own U+FFFD.
    std::size_t taken = 1;
    bool whole = following > 0;
    for (int j = 0; j < following; ++j) {
      if (i + taken >= n) {
        whole = false;
        break;
      }
      auto next = static_cast<std::uint8_t>(bytes[i + taken]);
      std::uint8_t min = j == 0 ? low : 0x80;
      std::uint8_t max = j == 0 ? high : 0xBF;
      if (next < min || next > max) {
        whole = false;
        break;
      }
      ++taken;
    }
    if (whole) {
      out.append(bytes.data() + i, taken);
      // A four-byte sequence is a code point above U+FFFF, which takes a surrogate pair in UTF-16.
      units += following == 3 ? 2 : 1;
    } else {
      out.append(kReplacement, 3);
      ++units;
    }
    i += taken;
  }
  *utf16Length = units;
  return out;
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // Latin-1 byte values equal their code points, so two bytes are enough for the upper half:
      // E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string utf16ToWtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    // A proper pair must be joined into one code point: D83D DE00 gives 1F600 and four bytes. A
    // surrogate without its partner keeps its own value and falls to the three-byte branch below,
    // so D800 becomes ED A0 80 and can be recovered by wtf8ToUtf16.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::u16string wtf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<std::uint8_t>(text[i]);
    // Reads continuation bytes without checking bounds or form. The input must therefore be
    // well-formed already, as the output of sanitizeUtf8, latin1ToUtf8 and utf16ToWtf8 is; a
    // sequence cut short would read past the end.
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i + k]) & 0x3F); };
    std::uint32_t code;
    if (lead < 0x80) {
      code = lead;
      i += 1;
    } else if (lead < 0xE0) {
      code = ((lead & 0x1F) << 6) | at(1);
      i += 2;
    } else if (lead < 0xF0) {
      code = ((lead & 0x0F) << 12) | (at(1) << 6) | at(2);
      i += 3;
    } else {
      code = ((lead & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      i += 4;
    }
    if (code >= 0x10000) {
      // Undoes the pairing of utf16ToWtf8: 1F600 less 10000 is F600, whose upper bits give D83D
      // and lower ten bits DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

void replaceSurrogates(char* text, std::size_t length) {
  for (std::size_t i = 0; i + 2 < length; ++i) {
    // In UTF-8 a second byte of A0 to BF after ED marks a surrogate, while ED 80 to ED 9F are
    // ordinary characters and must stay. The replacement is also three bytes long, so the text is
    // changed in place and its length holds.
    if (static_cast<std::uint8_t>(text[i]) == 0xED && (static_cast<std::uint8_t>(text[i + 1]) & 0xE0) == 0xA0) {
      text[i] = static_cast<char>(0xEF);
      text[i + 1] = static_cast<char>(0xBF);
      text[i + 2] = static_cast<char>(0xBD);
      i += 2;
    }
  }
}

// Number::toString of ECMAScript, from the shortest round-trip digits.
std::string numberToString(double number) {
  if (std::isnan(number)) return "NaN";
  // Catches negative zero too, which prints without a sign.
  if (number == 0) return "0";
  if (std::isinf(number)) return number < 0 ? "-Infinity" : "Infinity";
  std::string sign = number < 0 ? "-" : "";
  char buffer[64];
  auto converted = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(number),
                                 std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(converted.ptr - buffer));
  std::size_t e = scientific.find('e');
  std::string digits(1, scientific[0]);
  // With a single digit there is no decimal point: "1e+21" has its 'e' at position 1, and there is
  // no fraction to append.
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  // The value is 0.digits times 10 to the power n, so n is where the decimal point falls among the
  // k digits. 123.456 gives digits 123456, k = 6 and n = 3, hence "123" and "456" around the
  // point.
  int n = exponent + 1;
  // An integer with up to 21 places is written out and padded with zeros: 1500 has digits 15 and n
  // = 4, so two zeros follow. 1e21 has n = 22 and goes on to the exponent form.
  if (k <= n && n <= 21) return sign + digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) {
    return sign + digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  }
  // Small values keep plain notation down to 0.000001, where n is -5 and five zeros follow the
  // point. 5e-7 has n = -6 and is printed with an exponent.
  if (-6 < n && n <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  std::string power = (n - 1 < 0 ? "-" : "+") + std::to_string(std::abs(n - 1));
  if (k == 1) return sign + digits + "e" + power;
  return sign + digits.substr(0, 1) + "." + digits.substr(1) + "e" + power;
}

std::string bigintToDecimal(const napi_value__& bigint) {
  // A copy, because the long division below overwrites the words with each quotient.
  std::vector<std::uint64_t> words = bigint.words;
  if (words.empty()) return "0";
  // The largest power of ten that fits in 64 bits, so each pass of the division yields 19 decimal
  // digits.
  constexpr std::uint64_t kChunk = 10000000000000000000ull;  // 10^19
  std::vector<std::uint64_t> chunks;
  while (!words.empty()) {
    unsigned __int128 remainder = 0;
    // Long division from the most significant word, which is stored last. The remainder is always
    // below the divisor, so each quotient fits back into 64 bits. For 2^64, stored as words 0 and
    // 1, the first pass leaves remainder 8446744073709551616 and quotient 1, and the second pass
    // leaves 1.
    for (std::size_t i = words.size(); i-- > 0;) {
      unsigned __int128 current = (remainder << 64) | words[i];
      words[i] = static_cast<std::uint64_t>(current / kChunk);
      remainder = current % kChunk;
    }
    chunks.push_back(static_cast<std::uint64_t>(remainder));
    while (!words.empty() && words.back() == 0) words.pop_back();
  }
  std::string text = bigint.negative ? "-" : "";
  text += std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    // Chunks after the leading one must keep their zeros: 10^19 splits into 1 and 0, and without
    // padding it would read "10".
    text += std::string(19 - part.size(), '0') + part;
  }
  return text;
}

bool parseArrayIndex(std::string_view text, std::uint32_t* index) {
  // Ten digits are enough for the largest index, and the limit also keeps the 64-bit sum from
  // overflowing.
  if (text.empty() || text.size() > 10) return false;
  // Only the canonical spelling is an index: "0" qualifies, while "01" remains an ordinary
  // property name.
  if (text.size() > 1 && text[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The highest index is 2^32 - 2, which keeps index + 1 within a 32-bit length.
  if (value > 4294967294u) return false;
  *index = static_cast<std::uint32_t>(value);
  return true;
}

namespace {

bool joinElements(napi_env env, napi_value array, int depth, std::string* text);

bool toStringAtDepth(napi_env env, napi_value value, int depth, std::string* text) {
  switch (value->kind) {
    case Kind::Undefined: *text = "undefined"; return true;
    case Kind::Null: *text = "null"; return true;
    case Kind::Boolean: *text = value->boolean ? "true" : "false"; return true;
    case Kind::Number: *text = numberToString(value->number); return true;
    case Kind::String: *text = value->text; return true;
    case Kind::BigInt: *text = bigintToDecimal(*value); return true;
    case Kind::Symbol:
      // An exception that is already pending is kept. On false the text may hold a partly joined
      // array, so callers must not use it.
      if (env->exception == nullptr) {
        env->exception = newTypeError(env, "Cannot convert a Symbol value to a string");
      }
      return false;
    case Kind::Array: return joinElements(env, value, depth, text);
    case Kind::Buffer: {
      text->clear();
      for (std::size_t i = 0; i < value->bytes.size(); ++i) {
        if (i != 0) text->push_back(',');
        *text += std::to_string(value->bytes[i]);
      }
      return true;
    }
    case Kind::Function: *text = "function () { [native code] }"; return true;
    case Kind::Object:
      if (value->isError) {
        napi_value message = nullptr;
        // Looks at the object's own message alone and runs no getter. If it is absent, empty or
        // not a string, the class name stands by itself.
        Property* own = findOwnProperty(value, Key{nullptr, "message"});
        if (own != nullptr) message = own->value;
        *text = value->text;
        if (message != nullptr && message->kind == Kind::String && !message->text.empty()) {
          *text += ": " + message->text;
        }
        return true;
      }
      *text = "[object Object]";
      return true;
    case Kind::External: *text = "[object Object]"; return true;
    case Kind::ArrayBuffer: *text = "[object ArrayBuffer]"; return true;
  }
  return true;
}

// Array.prototype.join(","): holes, undefined and null give empty text; a cycle (as V8
// detects) gives empty text as well.
bool joinElements(napi_env env, napi_value array, int depth, std::string* text) {
  text->clear();
  // Caps the nesting, since an array that contains itself would otherwise recurse until the stack
  // ran out. Depths 0 to 64 are joined; anything deeper counts as empty text and as success.
  if (depth > 64) return true;
  for (std::uint32_t i = 0; i < array->length; ++i) {
    if (i != 0) text->push_back(',');
    // The length may exceed the stored elements, and positions beyond them are holes: length 3
    // with nothing stored gives ",,".
    napi_value element = i < array->elements.size() ? array->elements[i] : nullptr;
    if (element == nullptr || element->kind == Kind::Undefined || element->kind == Kind::Null) {
      continue;
    }
    std::string part;
    if (!toStringAtDepth(env, element, depth + 1, &part)) return false;
    *text += part;
  }
  return true;
}

void indexProperty(napi_value object, std::size_t position) {
  const Property& property = object->properties[position];
  // Symbol keys stay out of the index and are found by linear search. The index stores a position
  // instead of a pointer because the property vector may move its storage as it grows.
  if (property.symbol == nullptr) object->propertyIndex.emplace(property.name, position);
}

}  // namespace

bool toString(napi_env env, napi_value value, std::string* text) {
  return toStringAtDepth(env, value, 0, text);
}

bool toPropertyKey(napi_env env, napi_value value, Key* key) {
  if (value->kind == Kind::Symbol) {
    // Both fields are set on each path, so a Key can be reused. Symbols are compared by handle,
    // while other values become text, which makes the number 1 and the string "1" the same key.
    key->symbol = value;
    key->name.clear();
    return true;
  }
  key->symbol = nullptr;
  return toString(env, value, &key->name);
}

Property* findOwnProperty(napi_value object, const Key& key) {
  // An empty index means that it has not been built or that no string key has entered it, and the
  // linear search then covers both cases. The returned pointer is good only until a property is
  // added to the object.
  if (key.symbol == nullptr && !object->propertyIndex.empty()) {
    auto found = object->propertyIndex.find(key.name);
    return found == object->propertyIndex.end() ? nullptr : &object->properties[found->second];
  }
  for (Property& property : object->properties) {
    if (key.symbol != nullptr ? property.symbol == key.symbol
                              : property.symbol == nullptr && property.name == key.name) {
      return &property;
    }
  }
  return nullptr;
}

void defineProperty(napi_value object, const Key& key, napi_value value, napi_value getter,
                    bool enumerable) {
  // Redefining a key replaces value, getter and enumerability in place, so it keeps its position
  // in the listing order. Array and buffer elements are not handled here; setProperty deals with
  // them before it calls this.
  Property* existing = findOwnProperty(object, key);
  if (existing == nullptr) {
    Property property;
    property.symbol = key.symbol;
    property.name = key.name;
    property.isIndex = key.symbol == nullptr && parseArrayIndex(key.name, &property.index);
    object->properties.push_back(std::move(property));
    std::size_t count = object->properties.size();
    // The sixteenth property triggers indexing of all sixteen, and later ones are added singly.
    // Each new string key must enter the index from then on, or findOwnProperty would report it
    // missing and a duplicate could be added.
    if (count == kIndexedPropertyCount) {
      for (std::size_t i = 0; i < count; ++i) indexProperty(object, i);
    } else if (count > kIndexedPropertyCount) {
      indexProperty(object, count - 1);
    }
    existing = &object->properties.back();
  }
  existing->value = value;
  existing->getter = getter;
  existing->enumerable = enumerable;
}

namespace {

bool elementIndex(napi_value object, const Key& key, std::uint32_t* index) {
  return (object->kind == Kind::Array || object->kind == Kind::Buffer) && key.symbol == nullptr &&
         parseArrayIndex(key.name, index);
}

}  // namespace

void setElementAt(napi_value array, std::uint32_t index, napi_value value) {
  // The gap is filled with holes: setting index 5 on an empty array stores six slots, five of them
  // null, and makes the length 6.
  if (index >= array->elements.size()) array->elements.resize(std::size_t{index} + 1, nullptr);
  array->elements[index] = value;
  if (index >= array->length) array->length = index + 1;
}

bool getProperty(napi_env env, napi_value object, const Key& key, napi_value* result) {
  std::uint32_t index = 0;
  // Elements are answered here without consulting the prototype chain: a hole or an index beyond
  // the end reads as undefined.
  if (elementIndex(object, key, &index)) {
    if (object->kind == Kind::Buffer) {
      *result = index < object->bytes.size() ? newNumber(env, object->bytes[index])
                                             : env->undefinedValue;
    } else {
      napi_value element = index < object->elements.size() ? object->elements[index] : nullptr;
      *result = element != nullptr ? element : env->undefinedValue;
    }
    return true;
  }
  if (key.symbol == nullptr && key.name == "length") {
    if (object->kind == Kind::Array) {
      *result = newNumber(env, object->length);
      return true;
    }
    if (object->kind == Kind::Buffer) {
      *result = newNumber(env, static_cast<double>(object->bytes.size()));
      return true;
    }
  }
  for (napi_value holder = object; holder != nullptr; holder = holder->prototype) {
    Property* property = findOwnProperty(holder, key);
    if (property == nullptr) continue;
    if (property->getter != nullptr) {
      // The getter receives the object the read began on, not the prototype that holds the
      // accessor.
      napi_value got = invoke(env, property->getter, object, nullptr, 0);
      // This tests the environment's pending exception, so one left over from before the call
      // would also count as a failure. The result is not written in that case.
      if (env->exception != nullptr) return false;
      *result = got;
      return true;
    }
    *result = property->value;
    return true;
  }
  *result = env->undefinedValue;
  return true;
}

void setProperty(napi_env env, napi_value object, const Key& key, napi_value value) {
  (void)env;
  std::uint32_t index = 0;
  if (elementIndex(object, key, &index)) {
    if (object->kind == Kind::Array) {
      setElementAt(object, index, value);
    } else if (index < object->bytes.size() && value->kind == Kind::Number) {
      // Going through a 64-bit integer makes the byte wrap modulo 256, so 257 stores 1 and -1
      // stores 255. Writes beyond the buffer's end or of a non-number are dropped, and a buffer
      // never grows here.
      object->bytes[index] = static_cast<std::uint8_t>(static_cast<std::int64_t>(value->number));
    }
    return;
  }
  if (key.symbol == nullptr && key.name == "__proto__") {
    // The Object.prototype setter: objects and null change the prototype, anything else
    // is ignored; no own property appears.
    if (isObjectLike(value)) object->prototype = value;
    if (value->kind == Kind::Null) object->prototype = nullptr;
    return;
  }
  Property* existing = findOwnProperty(object, key);
  if (existing != nullptr) {
    if (existing->getter == nullptr) existing->value = value;  // no setter: ignored
    return;
  }
  defineProperty(object, key, value, nullptr, true);
}

napi_value listKeys(napi_env env, napi_value object, const KeyListing& listing) {
  napi_value keys = newValue(env, Kind::Array);
  auto addIndex = [&](std::uint32_t index) {
    // Indices count as string keys for the filter, even when they are to be returned as numbers.
    if (listing.skipStrings) return;
    napi_value key = listing.numbersAsStrings ? newString(env, std::to_string(index))
                                              : newNumber(env, index);
    setElementAt(keys, keys->length, key);
  };
  std::vector<Key> seen;
  auto alreadyListed = [&](const Property& property) {
    for (const Key& key : seen) {
      if (key.symbol == property.symbol && key.name == property.name) return true;
    }
    return false;
  };
  // Each object contributes its elements, then index-like properties in ascending order, then
  // other strings and finally symbols, both in insertion order. An object given b, 2, a symbol and
  // 1 lists 1, 2, b and the symbol.
  for (napi_value holder = object; holder != nullptr; holder = holder->prototype) {
    if (holder->kind == Kind::Array) {
      for (std::uint32_t i = 0; i < holder->elements.size(); ++i) {
        if (holder->elements[i] != nullptr) addIndex(i);
      }
    } else if (holder->kind == Kind::Buffer) {
      for (std::uint32_t i = 0; i < holder->bytes.size(); ++i) addIndex(i);
    }
    // Pointers into the property list stay valid during the listing, because creating key values
    // adds to the environment and to the new array, not to the object being listed.
    std::vector<const Property*> indices;
    for (const Property& property : holder->properties) {
      if (property.isIndex) indices.push_back(&property);
    }
    std::sort(indices.begin(), indices.end(),
              [](const Property* a, const Property* b) { return a->index < b->index; });
    std::vector<const Property*> ordered = indices;
    for (const Property& property : holder->properties) {
      if (!property.isIndex && property.symbol == nullptr) ordered.push_back(&property);
    }
    for (const Property& property : holder->properties) {
      if (property.symbol != nullptr) ordered.push_back(&property);
    }
    for (const Property* property : ordered) {
      if (listing.onlyEnumerable && !property->enumerable) continue;
      if (listing.includePrototypes) {
        if (alreadyListed(*property)) continue;
        // Recorded before the string and symbol filters apply, so a key found again on a prototype
        // is passed over. Without prototypes this is not needed, as defineProperty keeps the keys
        // of one object unique.
        seen.push_back(Key{property->symbol, property->name});
      }
      if (property->symbol != nullptr) {
        if (!listing.skipSymbols) setElementAt(keys, keys->length, property->symbol);
      } else if (property->isIndex) {
        addIndex(property->index);
      } else if (!listing.skipStrings) {
        setElementAt(keys, keys->length, newString(env, property->name));
      }
    }
    if (!listing.includePrototypes) break;
  }
  return keys;
}

napi_value invoke(napi_env env, napi_value function, napi_value receiver,
                  const napi_value* arguments, std::size_t count) {
  // This record and the argument array are borrowed for the duration of the call, so a callback
  // must not keep pointers to them.
  napi_callback_info__ info{receiver != nullptr ? receiver : env->undefinedValue, arguments, count,
                            function->data};
  // A native function takes precedence over a Node-API callback, so one of the two must be set.
  napi_value result = function->native ? function->native(env, &info)
                                       : function->callback(env, &info);
  // Null is returned exactly when an exception is pending; a callback that returns null without
  // throwing yields undefined. Callers can rely on a non-null result otherwise.
  if (env->exception != nullptr) return nullptr;
  return result != nullptr ? result : env->undefinedValue;
}

Api apiByName(std::string_view name) {
  const auto& names = nodeApiFunctionNames();
  for (unsigned i = 0; i < names.size(); ++i) {
    // The cast needs the name list to be in the same order as the enumerators of Api. An unknown
    // name ends the process instead of returning a wrong entry.
    if (names[i] == name) return static_cast<Api>(i);
  }
  std::fprintf(stderr, "testhost: no host function named %.*s\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

bool injectedFailure(napi_env env, Api function, napi_status* status) {
  auto slot = static_cast<unsigned>(function);
  // Counting comes before matching, so calls are numbered from 1: a failure set for call 3 of a
  // function fires on its third call. Entries for any function are compared with the overall total
  // instead.
  std::uint64_t count = ++env->counts[slot];
  std::uint64_t total = ++env->total;
  if (env->recording) env->log.push_back(nodeApiFunctionNames()[slot]);
  for (auto failure = env->failures.begin(); failure != env->failures.end(); ++failure) {
    bool due = failure->anyFunction ? failure->atCall == total
                                    : failure->function == function && failure->atCall == count;
    if (!due) continue;
    // Copied first because erasing destroys the entry. Each entry therefore fires once.
    Failure fired = *failure;
    env->failures.erase(failure);
    // An entry with an ok status is used up without effect: the real call goes ahead, and later
    // entries due on the same call are not examined. The status output is left untouched whenever
    // false is returned.
    if (fired.status == napi_ok) return false;
    if (fired.throws && env->exception == nullptr) env->exception = newError(env, fired.message);
    *status = fired.status;
    return true;
  }
  return false;
}

}  // namespace testhost::detail
