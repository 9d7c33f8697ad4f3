/*
 * Plays the part of the tape builder in the test host: it turns a tape of 32-bit words into host
 * values and reports a finding wherever the tape breaks its own format. A reading checks the
 * builder's arguments first, then walks the ops recursively, with separate cursors into the words,
 * the eight-byte slots, the two text pools and the side values. At the end the slots, pools and
 * side values must be used up exactly. Names and shapes outlive a reading, so that later calls of
 * the same generation can refer to them.
 */
#include "tape_reader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/tape_ops.h"
#include "decode/term_reader.h"
#include "module_driver.h"

namespace etfcodec_fuzz {
namespace {

// The builder's SIDE_CHUNK_BITS: the module gathers the side values in arrays of 2^12.
constexpr unsigned kSideChunkBits = 12;
// 4096 values: side value 5000 is entry 904 of chunk 1.
constexpr std::uint32_t kSideChunkLength = std::uint32_t{1} << kSideChunkBits;
// Up to this many side values come as the builder's last arguments, the chunks null.
constexpr std::size_t kInlineSideValues = 64;
// The low bits of a word hold the op, and the bits above them its operand.
constexpr std::int32_t kOpMask = (1 << etf::kTapeOpBits) - 1;
// Identifiers nest their node term one level below the grammar's own bound.
constexpr unsigned kMaxTapeDepth = etf::MAX_DECODE_DEPTH + 2;

// The places of the builder's arguments. kArgumentCount is at once the number of fixed arguments
// and the index of the first inline side value.
enum BuilderArgument : std::size_t {
  kTape,
  kLatin1Pool,
  kUtf16Pool,
  kSideChunks,
  kGeneration,
  kBytePool,
  kErlangTypes,
  kArgumentCount
};

// Being noreturn lets the checks go straight on to code that relies on them, and lets next end
// without a return.
[[noreturn]] void tapeFault(const std::string& what) { reportFinding("the tape " + what); }

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// What the builder keeps of one generation from call to call, as text: the values of a
// call go with its scope.
struct Generation {
  // In order of definition; a name's index here is the operand by which TAPE_NAME refers to it.
  std::vector<std::u16string> names;
  std::vector<std::vector<std::u16string>> shapes;  // the keys of each
};

// The generation the builder holds; a call of generation 0 has one to itself.
struct KeptGeneration {
  std::int32_t number = 0;
  // Shared, so that a reading keeps its tables even if a later take replaces them here.
  std::shared_ptr<Generation> tables;

  // The same number again gives the same tables, with the names and shapes of earlier calls;
  // another number starts empty ones and drops the old. Generation 0 leaves the kept tables
  // untouched.
  std::shared_ptr<Generation> take(std::int32_t generation) {
    if (generation == 0) return std::make_shared<Generation>();
    if (generation != number || tables == nullptr) {
      number = generation;
      tables = std::make_shared<Generation>();
    }
    return tables;
  }
};

// One pass over one tape. The cursors only move forward, so the methods must read in exactly the
// order the tape was written, and an object serves for a single readAll.
class TapeReading {
 public:
  TapeReading(testhost::Environment& env, const std::vector<napi_value>& arguments,
              KeptGeneration& kept, const std::function<void()>& convertingKey)
      : env_(env), convertingKey_(convertingKey) {
    if (arguments.size() < kArgumentCount ||
        arguments.size() > kArgumentCount + kInlineSideValues) {
      tapeFault("builder was called with the wrong arguments");
    }
    if (env.kindOf(arguments[kTape]) != testhost::Kind::ArrayBuffer) tapeFault("is no ArrayBuffer");
    bytes_ = env.arrayBufferData(arguments[kTape], &length_);
    latin1_ = poolUnits(arguments[kLatin1Pool]);
    utf16_ = poolUnits(arguments[kUtf16Pool]);
    takeSideChunks(arguments[kSideChunks]);
    inlineSide_.assign(arguments.begin() + kArgumentCount, arguments.end());
    if (!inlineSide_.empty()) {
      // sideValue looks at one source only, chosen by whether there are chunks, so the two may not
      // be mixed.
      if (sideCount_ != 0) tapeFault("side values come both as arguments and in chunks");
      sideCount_ = inlineSide_.size();
    }
    napi_value generation = arguments[kGeneration];
    if (env.kindOf(generation) != testhost::Kind::Number) tapeFault("generation is no number");
    double number = env.numberOf(generation);
    // The range is tested before the cast, as converting a double outside int32 is undefined. The
    // negated form also catches NaN, and the comparison after it refuses fractions such as 2.5.
    if (!(number >= 0 && number <= INT32_MAX) || number != static_cast<std::int32_t>(number)) {
      tapeFault("generation is no int32 at or above 0");
    }
    tables_ = kept.take(static_cast<std::int32_t>(number));
    // This reading knows the default mapping's tape: no binaries of the term model.
    if (env.kindOf(arguments[kBytePool]) != testhost::Kind::Null) tapeFault("has a byte pool");
    napi_value erlangTypes = arguments[kErlangTypes];
    if (env.kindOf(erlangTypes) != testhost::Kind::Boolean || env.booleanOf(erlangTypes)) {
      tapeFault("builder was not told the default mapping");
    }
  }

  // Word 0 counts the slots, the ops follow them, and one op with all that it contains is the
  // whole value. The leftover checks come last because only then has every cursor stopped.
  napi_value readAll() {
    std::int32_t slotCount = word(0);
    if (slotCount < 0) tapeFault("counts a negative number of slots");
    slotCount_ = static_cast<std::uint32_t>(slotCount);
    // The two header words take the room of slot 0, hence the one added: 3 slots need at least 32
    // bytes. The 64-bit sum keeps a large count from wrapping.
    if ((std::uint64_t{slotCount_} + 1) * 8 > length_) {
      tapeFault("counts more slots than its buffer holds");
    }
    // Counted in 4-byte words: with 3 slots the ops start at word 8.
    at_ = 2 + std::uint64_t{slotCount_} * 2;
    napi_value value = next(0);
    // slotAt_ starts at 1, so after 3 slots are read it stands at 4.
    if (slotAt_ != slotCount_ + 1) tapeFault("left eight-byte slots unread");
    if (latin1At_ != latin1_.size()) tapeFault("left one-byte pool text unread");
    if (utf16At_ != utf16_.size()) tapeFault("left UTF-16 pool text unread");
    if (sideAt_ != sideCount_) tapeFault("left side values unread");
    return value;
  }

 private:
  // An empty pool comes as null and is never read.
  std::u16string poolUnits(napi_value pool) {
    testhost::Kind kind = env_.kindOf(pool);
    if (kind == testhost::Kind::Null) return {};
    if (kind != testhost::Kind::String) tapeFault("pool is neither a string nor null");
    std::u16string units = env_.unitsOf(pool);
    if (units.empty()) tapeFault("pool is an empty string instead of null");
    return units;
  }

  // Collects the chunks and the total of their values, without reading the values themselves.
  void takeSideChunks(napi_value chunks) {
    if (env_.kindOf(chunks) == testhost::Kind::Null) return;
    if (env_.kindOf(chunks) != testhost::Kind::Array) tapeFault("side values are not an array");
    std::uint32_t count = env_.arrayLength(chunks);
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value chunk = env_.element(chunks, i);
      if (env_.kindOf(chunk) != testhost::Kind::Array) tapeFault("side chunk is not an array");
      std::uint32_t length = env_.arrayLength(chunk);
      bool last = i + 1 == count;
      // Every chunk but the last must be full, because sideValue finds a value by shift and mask
      // alone. 5000 values come as 4096 and 904.
      if (length == 0 || length > kSideChunkLength || (!last && length != kSideChunkLength)) {
        tapeFault("side chunk " + std::to_string(i) + " holds " + std::to_string(length) +
                  " values");
      }
      chunks_.push_back(chunk);
      sideCount_ += length;
    }
    if (count == 0) tapeFault("side values are an empty array instead of null");
    // 64 values or fewer belong in the arguments, so 65 is the smallest total allowed here.
    if (sideCount_ <= kInlineSideValues) tapeFault("few side values are gathered in chunks");
  }

  // Every op and operand word is read through here, so this bound covers them all. The copy avoids
  // reading through a pointer that may not be aligned for an int32.
  std::int32_t word(std::uint64_t index) const {
    if (index * 4 + 4 > length_) {
      tapeFault("is read past its buffer at word " + std::to_string(index));
    }
    std::int32_t value;
    std::memcpy(&value, bytes_ + index * 4, sizeof value);
    return value;
  }

  std::uint32_t nextWord() { return static_cast<std::uint32_t>(word(at_++)); }

  // The slots sit between the two header words and the ops, from slot 1.
  std::uint64_t nextSlotBits() {
    // readAll has compared the slot count with the buffer's length, so staying within the count
    // also stays within the buffer.
    if (slotAt_ > slotCount_) tapeFault("reads more eight-byte slots than it counts");
    std::uint64_t bits;
    std::memcpy(&bits, bytes_ + std::uint64_t{slotAt_} * 8, sizeof bits);
    slotAt_ += 1;
    return bits;
  }

  napi_value poolText(const std::u16string& pool, std::uint64_t* position, std::uint32_t length,
                      const char* name) {
    // An empty text takes nothing from the pool and may come when the pool is null; returning here
    // also keeps front and back below from seeing an empty view.
    if (length == 0) return env_.string("");
    if (*position + length > pool.size()) {
      tapeFault(std::string("reads past the ") + name + " pool");
    }
    std::u16string_view units(pool.data() + *position, length);
    *position += length;
    // Texts lie end to end in a pool, so one that starts with a low surrogate or ends with a high
    // one marks a cut in the wrong place.
    if (isLowSurrogate(units.front()) || isHighSurrogate(units.back())) {
      tapeFault("cuts a text inside a surrogate pair");
    }
    return env_.stringFromUnits(units);
  }

  // Values and names share this one cursor, so side values are handed out strictly in tape order.
  napi_value sideValue() {
    if (sideAt_ >= sideCount_) tapeFault("reads more side values than were given");
    if (chunks_.empty()) return inlineSide_[sideAt_++];
    // Index 4096 gives chunk 1, entry 0.
    napi_value chunk = chunks_[sideAt_ >> kSideChunkBits];
    napi_value value = env_.element(chunk, sideAt_ & (kSideChunkLength - 1));
    sideAt_ += 1;
    return value;
  }

  // Stores the text, not the handle, since handles do not outlast the call. The name is returned
  // as well, so the op that defines it also serves as its first use.
  napi_value addName(napi_value name) {
    if (env_.kindOf(name) != testhost::Kind::String) tapeFault("names a value that is no string");
    tables_->names.push_back(env_.unitsOf(name));
    return name;
  }

  // The tables may come from earlier calls of the generation, so a tape can use an index that it
  // did not define itself.
  const std::u16string& namedText(std::uint32_t index) const {
    if (index >= tables_->names.size()) {
      tapeFault("names " + std::to_string(index) + " before it is defined");
    }
    return tables_->names[index];
  }

  // Each element takes a word at least, which bounds a count that the tape cannot back.
  void checkCount(std::uint64_t count) const {
    // The subtraction cannot wrap, as at_ never passes the number of whole words. With 40 bytes
    // and at_ at 6, a count of 4 passes and 5 does not. Callers check before reserving, so a false
    // count cannot ask for huge memory.
    if (count > length_ / 4 - at_) tapeFault("announces more values than its words hold");
  }

  napi_value array(std::uint32_t count, unsigned depth) {
    checkCount(count);
    std::vector<napi_value> elements;
    elements.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) elements.push_back(next(depth + 1));
    return env_.array(elements);
  }

  // A pair takes one of three forms, told apart by the op where its key would stand: a __proto__
  // pair without a key, a pair whose key is a term to convert, or a plain key and value.
  napi_value object(std::uint32_t count, unsigned depth) {
    checkCount(count);
    napi_value object = env_.object();
    for (std::uint32_t i = 0; i < count; ++i) {
      // Only looks at the word; for a plain pair the cursor has to stay put, because next reads
      // this same word as the key.
      std::int32_t op = word(at_) & kOpMask;
      if (op == etf::TAPE_PROTO_PAIR) {
        at_ += 1;
        // Plain assignment to __proto__ in JavaScript sets the prototype, so the key has to be
        // defined as an own property.
        env_.define(object, "__proto__", next(depth + 1));
      } else if (op == etf::TAPE_CONVERTED_PAIR) {
        at_ += 1;
        // Term and value are both read before the conversion, and the callback runs right before
        // toText, so its caller learns of each key conversion.
        napi_value term = next(depth + 1);
        napi_value value = next(depth + 1);
        convertingKey_();
        std::string key = env_.toText(term);
        // A converted term can also come out as this text, and then needs the same care as
        // TAPE_PROTO_PAIR.
        if (key == "__proto__") {
          env_.define(object, key, value);
        } else {
          env_.set(object, key, value);
        }
      } else {
        // The key is read in a statement of its own, because C++ does not fix the order in which
        // arguments are evaluated and both reads move the cursor.
        napi_value key = next(depth + 1);
        env_.set(object, key, next(depth + 1));
      }
    }
    return object;
  }

  // The first map of a key sequence: its keys become a shape once its values are built,
  // so that shapes are numbered in the order the maps finish.
  napi_value shapeObject(std::uint32_t count, unsigned depth) {
    checkCount(count);
    napi_value object = env_.object();
    std::vector<std::u16string> keys;
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value key = next(depth + 1);
      if (env_.kindOf(key) != testhost::Kind::String) tapeFault("gives a shape a key that is no name");
      keys.push_back(env_.unitsOf(key));
      env_.set(object, key, next(depth + 1));
    }
    // For {a: {b: 1}} with both maps new, the inner map finishes first and gets the lower shape
    // number.
    tables_->shapes.push_back(std::move(keys));
    return object;
  }

  // Each key's NAME word must name the shape's own key, which the builder takes unread.
  napi_value shapedObject(std::uint32_t shape, unsigned depth) {
    if (shape >= tables_->shapes.size()) tapeFault("uses shape " + std::to_string(shape) + " before it is made");
    // A copy, because reading a value can add shapes and reallocate the vector, which would leave
    // a reference dangling.
    const std::vector<std::u16string> keys = tables_->shapes[shape];
    // Each pair takes at least two words, one for the key and one or more for the value.
    checkCount(std::uint64_t{keys.size()} * 2);
    napi_value object = env_.object();
    for (const std::u16string& key : keys) {
      std::uint32_t word = nextWord();
      if ((word & kOpMask) != etf::TAPE_NAME || namedText(word >> etf::kTapeOpBits) != key) {
        tapeFault("gives a shaped map a key word that does not name the shape's key");
      }
      env_.set(object, env_.stringFromUnits(key), next(depth + 1));
    }
    return object;
  }

  // Each element is a full word with its own op, although the array already tells the kind; the op
  // is checked and the signed shift keeps negative values negative.
  napi_value smallIntArray(std::uint32_t count) {
    checkCount(count);
    std::vector<napi_value> elements;
    elements.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      auto word = static_cast<std::int32_t>(nextWord());
      if ((word & kOpMask) != etf::TAPE_SMALL_INT) tapeFault("holds a small-integer array element that is not one");
      elements.push_back(env_.number(word >> etf::kTapeOpBits));
    }
    return env_.array(elements);
  }

  napi_value doubleArray(std::uint32_t count) {
    // The elements take slots and no words, so the slots bound the count, before the reserve. With
    // 5 slots and slotAt_ at 3, three are left: a count of 3 passes and 4 is a fault.
    if (std::uint64_t{slotAt_} + count > std::uint64_t{slotCount_} + 1) {
      tapeFault("reads more eight-byte slots than it counts");
    }
    std::vector<napi_value> elements;
    elements.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) elements.push_back(doubleValue());
    return env_.array(elements);
  }

  napi_value doubleValue() {
    std::uint64_t bits = nextSlotBits();
    double number;
    std::memcpy(&number, &bits, sizeof number);
    return env_.number(number);
  }

  napi_value unsignedWord() { return env_.number(nextWord()); }

  // A V4_PORT_EXT id: the low word, then the high one; a number where it is safe.
  napi_value wideWord() {
    // Read in two statements so that the low word surely comes first. Low 5 and high 1 give
    // 4294967301.
    std::uint64_t low = nextWord();
    std::uint64_t id = (std::uint64_t{nextWord()} << 32) | low;
    // Below 2^53 a double holds each integer exactly; from there on the id becomes a bigint.
    if (id < (std::uint64_t{1} << 53)) return env_.number(static_cast<double>(id));
    return env_.bigint(false, {id});
  }

  // A count word followed by that many unsigned words, given as an array even when there is just
  // one.
  napi_value idWords() {
    auto count = static_cast<std::int32_t>(nextWord());
    if (count < 0) tapeFault("gives an identifier a negative word count");
    checkCount(static_cast<std::uint64_t>(count));
    std::vector<napi_value> words;
    for (std::int32_t i = 0; i < count; ++i) words.push_back(unsignedWord());
    return env_.array(words);
  }

  // `wide`: a port whose id takes two words.
  napi_value identifier(std::int32_t op, bool wide, unsigned depth) {
    napi_value object = env_.object();
    if (op == etf::TAPE_EXPORT) {
      env_.set(object, "mod", next(depth + 1));
      env_.set(object, "fun", next(depth + 1));
      env_.set(object, "arity", next(depth + 1));
      return object;
    }
    // The node comes first for all four remaining kinds. It is a term of its own, so it goes
    // through next and counts as a level of nesting.
    env_.set(object, "node", next(depth + 1));
    switch (op) {
      case etf::TAPE_PID:
        env_.set(object, "id", unsignedWord());
        env_.set(object, "serial", unsignedWord());
        env_.set(object, "creation", unsignedWord());
        break;
      case etf::TAPE_PORT:
        env_.set(object, "id", wide ? wideWord() : unsignedWord());
        env_.set(object, "creation", unsignedWord());
        break;
      // The two reference forms differ in order: here the id words precede the creation, in
      // TAPE_REFERENCE they follow it.
      case etf::TAPE_OLD_REFERENCE:
        env_.set(object, "id", idWords());
        env_.set(object, "creation", unsignedWord());
        break;
      default:  // TAPE_REFERENCE
        env_.set(object, "creation", unsignedWord());
        env_.set(object, "id", idWords());
        break;
    }
    return object;
  }

  // The slot holds the magnitude as an unsigned 64-bit number; the sign comes from the op alone.
  napi_value bigint(bool negative) { return env_.bigint(negative, {nextSlotBits()}); }

  // Reads one value with all that it contains, starting at the cursor. The container methods call
  // back with depth + 1, and the limit is tested before a word is taken, so a faulty tape cannot
  // recurse without end.
  napi_value next(unsigned depth) {
    if (depth > kMaxTapeDepth) tapeFault("nests deeper than the grammar allows");
    std::int32_t word = static_cast<std::int32_t>(nextWord());
    // The operand is shifted unsigned, as counts, lengths and indices are never negative;
    // TAPE_SMALL_INT shifts the signed word instead to keep its sign.
    std::uint32_t operand = static_cast<std::uint32_t>(word) >> etf::kTapeOpBits;
    switch (word & kOpMask) {
      case etf::TAPE_SMALL_INT: return env_.number(word >> etf::kTapeOpBits);
      case etf::TAPE_INT: return env_.number(static_cast<std::int32_t>(nextWord()));
      case etf::TAPE_DOUBLE: return doubleValue();
      case etf::TAPE_LATIN1_TEXT: return poolText(latin1_, &latin1At_, operand, "one-byte");
      case etf::TAPE_UTF16_TEXT: return poolText(utf16_, &utf16At_, operand, "UTF-16");
      case etf::TAPE_SIDE_VALUE: return sideValue();
      case etf::TAPE_TRUE: return env_.boolean(true);
      case etf::TAPE_FALSE: return env_.boolean(false);
      case etf::TAPE_NULL: return env_.null();
      case etf::TAPE_ARRAY: return array(operand, depth);
      case etf::TAPE_OBJECT: return object(operand, depth);
      case etf::TAPE_LATIN1_NAME:
        return addName(poolText(latin1_, &latin1At_, operand, "one-byte"));
      case etf::TAPE_UTF16_NAME: return addName(poolText(utf16_, &utf16At_, operand, "UTF-16"));
      case etf::TAPE_SIDE_NAME: return addName(sideValue());
      case etf::TAPE_NAME: return env_.stringFromUnits(namedText(operand));
      case etf::TAPE_PID:
      case etf::TAPE_PORT:
      case etf::TAPE_OLD_REFERENCE:
      case etf::TAPE_REFERENCE:
      // An operand of 1 matters only to TAPE_PORT; identifier ignores the flag for the other ops.
      case etf::TAPE_EXPORT: return identifier(word & kOpMask, operand == 1, depth);
      case etf::TAPE_BIG64: return bigint(false);
      case etf::TAPE_NEGATIVE_BIG64: return bigint(true);
      case etf::TAPE_SHAPE_OBJECT: return shapeObject(operand, depth);
      case etf::TAPE_SHAPED_OBJECT: return shapedObject(operand, depth);
      case etf::TAPE_SMALL_INT_ARRAY: return smallIntArray(operand);
      case etf::TAPE_DOUBLE_ARRAY: return doubleArray(operand);
      default:
        // nextWord has already moved on, so the op's own word is at at_ - 1.
        tapeFault("holds the unknown op " + std::to_string(word & kOpMask) + " at word " +
                  std::to_string(at_ - 1));
    }
  }

  testhost::Environment& env_;
  // A reference only: the function has to outlive the reading.
  const std::function<void()>& convertingKey_;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t length_ = 0;
  std::u16string latin1_;
  std::u16string utf16_;
  // Empty when the side values came as arguments, which is how sideValue chooses its source.
  std::vector<napi_value> chunks_;
  std::vector<napi_value> inlineSide_;
  std::uint64_t sideCount_ = 0;
  std::shared_ptr<Generation> tables_;
  std::uint32_t slotCount_ = 0;
  // Counts 4-byte words from the start of the buffer, while slotAt_ below counts eight-byte units.
  std::uint64_t at_ = 0;
  std::uint32_t slotAt_ = 1;
  std::uint64_t latin1At_ = 0;
  std::uint64_t utf16At_ = 0;
  std::uint64_t sideAt_ = 0;
};

}  // namespace

// Both functions hold env by reference, so it has to outlive them. The kept generation belongs to
// this one builder and is shared by its calls; a second builder starts with none.
TapeBuilderFunctions makeTapeBuilder(testhost::Environment& env,
                                     std::function<void()> convertingKey) {
  TapeBuilderFunctions functions;
  auto kept = std::make_shared<KeptGeneration>();
  functions.build = env.function([&env, kept, convertingKey](napi_env, napi_callback_info info) {
    return TapeReading(env, env.argumentsOf(info), *kept, convertingKey).readAll();
  });
  // Gives back its arguments as one array, in order, and keeps nothing between calls.
  functions.collect = env.function(
      [&env](napi_env, napi_callback_info info) { return env.array(env.argumentsOf(info)); });
  return functions;
}

}  // namespace etfcodec_fuzz
