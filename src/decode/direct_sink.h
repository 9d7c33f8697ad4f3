// The sink that makes every value through Node-API as the grammar reads it: the
// reference behaviour, and the decoder of hosts that cannot run the tape's builder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/module_state.h"
#include "decode/tape_ops.h"
#include "term_grammar.h"

namespace etf {

// Map keys already made in this call, by their bytes: a key that repeats across the maps
// of one input is made once. Direct-mapped; entries live as long as the call's handles.
struct KeyCache {
  static constexpr unsigned kSlots = 256;
  static constexpr std::size_t kMaxKeyLength = 32;
  struct Entry {
    const std::uint8_t* bytes;
    std::uint32_t length;
    std::uint8_t latin1;  // Latin-1 and UTF-8 text of the same bytes differ beyond ASCII;
                          // bit 1 set: the atom of the text, under erlangTypes
    napi_value value;     // null: the slot is empty
  };
  bool cleared = false;  // the slots are wiped at the first key, not for every call
  Entry entries[kSlots];
};

class DirectSink {
 public:
  using Value = napi_value;
  using Array = napi_value;
  using Object = napi_value;

  // Under `erlangTypes` the values are those of the term model, made through its factory
  // (model_values.h), which the caller has checked to be there.
  DirectSink(const ModuleState& state, OptionalBool bigintsAsStrings, bool erlangTypes = false)
      : state_(state), env_(state.env), bigintsAsStrings_(isTrue(bigintsAsStrings)),
        erlangTypes_(erlangTypes) {}

  ErrorCode makeInteger(std::int32_t number, Value* value);
  ErrorCode makeDouble(double number, Value* value);
  ErrorCode makeAtomWord(AtomWord word, Value* value);
  ErrorCode makeText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                     TextRole role, Value* value);
  ErrorCode makeBigInteger(bool negative, const std::uint8_t* digits, std::uint32_t digitCount,
                           Value* value);

  ErrorCode beginArray(std::uint32_t count, std::uint32_t reserve, Array* array);
  ErrorCode setElement(Array& array, std::uint32_t index, Value element);
  ErrorCode putIntegers(Array& array, std::uint32_t index, const std::int32_t* numbers,
                        std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      Value element;
      ETF_TRY(makeInteger(numbers[i], &element));
      ETF_TRY(setElement(array, index + i, element));
    }
    return ErrorCode::Ok;
  }
  ErrorCode setArrayLength(Array&, std::uint32_t) { return ErrorCode::Ok; }  // set_element grew it
  ErrorCode finishArray(Array& array, Value* value) { *value = array; return ErrorCode::Ok; }
  ErrorCode beginTuple(std::uint32_t count, std::uint32_t reserve, Array* array) {
    return beginArray(count, reserve, array);
  }
  ErrorCode finishTuple(Array& array, Value* value);
  ErrorCode finishImproperList(Array& array, std::uint32_t length, Value tail, Value* value);
  ErrorCode makeBitString(const std::uint8_t* bytes, std::uint32_t byteCount, std::uint8_t bits,
                          Value* value);

  ErrorCode beginObject(Object* object);
  ErrorCode announcePairs(Object&, std::uint32_t) { return ErrorCode::Ok; }
  ErrorCode beginPair(Object&, PairKind) { return ErrorCode::Ok; }
  ErrorCode setPair(Object& object, PairKind kind, Value key, Value value);
  ErrorCode finishObject(Object& object, Value* value);
  ErrorCode makeKeyText(const std::uint8_t* text, std::size_t length, std::uint32_t, Value* key) {
    return makeText(text, length, AtomEncoding::Utf8, TextRole::Key, key);
  }
  // Keys are found in the call's key cache instead.
  bool predictKey(Object&, const std::uint8_t**, std::uint32_t*) { return false; }
  ErrorCode takePredictedKey(Object&, Value*) { return ErrorCode::Ok; }
  void missPrediction(Object&) {}

  ErrorCode beginIdentifier(IdentifierKind kind, Object* object);
  ErrorCode setField(Object& object, Field field, Value value);
  ErrorCode setFieldNumber(Object& object, Field field, std::uint32_t number);
  ErrorCode setWideFieldNumber(Object& object, Field field, std::uint64_t number);
  ErrorCode beginIdWords(std::uint32_t count, Array* words);
  ErrorCode setIdWord(Array& words, std::uint32_t index, std::uint32_t word);
  ErrorCode setIdWords(Object& object, Array& words) { return setField(object, Field::Id, words); }
  ErrorCode finishIdentifier(Object& object, IdentifierKind kind, Value* value);

 private:
  enum class CachedText : std::uint8_t { Key, Atom };

  ErrorCode makeCachedText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                           CachedText use, Value* value);
  ErrorCode makeUncachedText(const std::uint8_t* bytes, std::size_t length, AtomEncoding encoding,
                             CachedText use, Value* value);
  ErrorCode makeModel(TapeOp kind, std::size_t argumentCount, const napi_value* arguments,
                      Value* value);

  const ModuleState& state_;
  napi_env env_;
  bool bigintsAsStrings_;
  bool erlangTypes_;
  napi_value factory_ = nullptr;  // fetched at the first model value of the call
  KeyCache keyCache_;
};

// Decodes the term behind the version byte of `bytes` (`length` bytes in all) with the
// direct sink, as `request` asks; it learns where the term ended or failed.
ErrorCode decodeDirect(const ModuleState& state, const std::uint8_t* bytes, std::uint64_t length,
                       DecodeRequest& request, napi_value* value);

}  // namespace etf
