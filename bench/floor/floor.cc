// The Node-API floor: replays the host calls that etfcodec's decode or encode makes for
// one payload (recorded by bench/lib/host_calls.js) without reading any term. Its time
// is the least that any add-on making those calls can take on this host.
//
// An ordinary add-on: linked against the host's Node-API as usual. zlib is taken from
// the host process by name, as etfcodec does, so both use the same zlib build.
#include <dlfcn.h>
#include <node_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Keep in step with `Op` in bench/lib/tape.js.
enum Op : std::uint32_t {
  // An op is one 32-bit word on the tape, followed by as many operand words as its case in step
  // reads. The tape stores no operand count, so a case that reads one word too many or too few
  // makes the replay take an operand for the next op.
  GET_INSTANCE_DATA = 1,
  TYPEOF_OPTIONS = 2,
  GET_INPUT_BUFFER_INFO = 3,
  READ_BOOL_OPTION = 4,
  CREATE_INT32 = 10,
  CREATE_DOUBLE = 11,
  CREATE_STRING_UTF8 = 12,
  CREATE_STRING_LATIN1 = 13,
  GET_BOOLEAN = 14,
  PUSH_NULL = 15,
  CREATE_ARRAY_WITH_LENGTH = 16,
  SET_ELEMENT = 17,
  CREATE_OBJECT = 18,
  SET_PROPERTY = 19,
  CREATE_BIGINT_WORDS = 20,
  COERCE_TO_STRING = 21,
  UNCOMPRESS = 22,
  CREATE_STRING_UTF16 = 23,
  REMEMBER = 24,
  RECALL = 25,
  GET_REFERENCE_VALUE = 26,
  CREATE_ARRAYBUFFER = 27,
  CREATE_STRING_LATIN1_POOL = 28,
  CREATE_ARRAY = 29,
  CALL_BUILDER = 30,
  KEEP_SIDE = 31,
  COLLECT = 32,
  CREATE_PROPERTY_KEY_LATIN1 = 33,
  CREATE_PROPERTY_KEY_UTF8 = 34,
  CREATE_PROPERTY_KEY_UTF16 = 35,
  PUSH_SIDE = 36,
  TYPEOF = 40,
  GET_VALUE_BOOL = 41,
  GET_VALUE_DOUBLE = 42,
  GET_VALUE_STRING_UTF8 = 43,
  GET_VALUE_BIGINT_WORDS = 44,
  IS_ARRAY = 45,
  GET_ARRAY_LENGTH = 46,
  GET_ELEMENT = 47,
  GET_ALL_PROPERTY_NAMES = 48,
  GET_PROPERTY = 49,
  POP = 50,
  COMPRESS = 51,
  CREATE_BUFFER_COPY = 52,
  GET_VALUE_STRING_BOUNDED = 53,
};

using ZlibLength = unsigned long;
using ZlibOneShot = int (*)(unsigned char*, ZlibLength*, const unsigned char*, ZlibLength);
using ZlibBound = ZlibLength (*)(ZlibLength);
using PropertyKeyMaker = napi_status (*)(napi_env, const char*, size_t, napi_value*);
using Utf16PropertyKeyMaker = napi_status (*)(napi_env, const char16_t*, size_t, napi_value*);

// Searches the symbols already loaded into the process, so nothing is opened here. The alternative
// is tried only if the first name is not found, and null comes back when neither is.
void* hostSymbol(const char* name, const char* alternative) {
  void* found = dlsym(RTLD_DEFAULT, name);
  if (found == nullptr && alternative != nullptr) found = dlsym(RTLD_DEFAULT, alternative);
  return found;
}

struct Host {
  // The zlib pointers stay null on a host that exports neither name. uncompressInput and
  // compressPlain test for that and fail the op instead of calling through null.
  ZlibOneShot uncompress = reinterpret_cast<ZlibOneShot>(hostSymbol("uncompress", "Cr_z_uncompress"));
  ZlibOneShot compress = reinterpret_cast<ZlibOneShot>(hostSymbol("compress", "Cr_z_compress"));
  ZlibBound compressBound = reinterpret_cast<ZlibBound>(hostSymbol("compressBound", "Cr_z_compressBound"));
  // Older hosts lack property keys; a plain string is the nearest equivalent there.
  PropertyKeyMaker propertyKey = reinterpret_cast<PropertyKeyMaker>(
      hostSymbol("node_api_create_property_key_utf8", "napi_create_string_utf8"));
  PropertyKeyMaker latin1PropertyKey = reinterpret_cast<PropertyKeyMaker>(
      hostSymbol("node_api_create_property_key_latin1", "napi_create_string_latin1"));
  Utf16PropertyKeyMaker utf16PropertyKey = reinterpret_cast<Utf16PropertyKeyMaker>(
      hostSymbol("node_api_create_property_key_utf16", "napi_create_string_utf16"));
};

// The lookups run once, on the first call. Later ops pay only for reading the table, not for
// dlsym.
const Host& host() {
  static const Host table;
  return table;
}

struct Bytes {
  const std::uint8_t* data = nullptr;
  size_t length = 0;
};

// Scratch that outlives a call: the replay stack and the encoder-side copies. The
// benchmark runs on the main thread only.
struct Scratch {
  // What the tape decoder keeps by reference: its builder, its collector and its shared
  // tape buffer (setTapeFunctions).
  napi_ref references[3] = {nullptr, nullptr, nullptr};
  // The vectors keep their capacity from one replay to the next, so after the first replays of a
  // payload the measured time holds little or no allocation. Since they are shared, only one
  // Replay may be alive at a time: the constructor of a second one would clear the first one's
  // stack.
  std::vector<napi_value> stack;
  std::vector<napi_value> side;
  // Not cleared between replays, unlike stack and side. A handle is valid only during the call
  // that made it, so a tape must REMEMBER a slot before it RECALLs it.
  std::vector<napi_value> remembered;
  std::vector<char> text;
  std::vector<std::uint64_t> words;
  // Written by compressPlain and read by CREATE_BUFFER_COPY. Like text and words, it only ever
  // grows.
  std::vector<unsigned char> output;
};

Scratch& scratch() {
  static Scratch kept;
  return kept;
}

bool ok(napi_status status) { return status == napi_ok; }

// Leaves an exception pending and returns null, so a caller can return the result straight to
// JavaScript, where it surfaces as a throw.
napi_value failed(napi_env env, const char* what) {
  napi_throw_error(env, nullptr, what);
  return nullptr;
}

// The status is dropped: data and length start as null and zero, and a call that fills in neither
// leaves an empty Bytes for the caller to test.
Bytes bufferBytes(napi_env env, napi_value buffer) {
  void* data = nullptr;
  size_t length = 0;
  napi_get_buffer_info(env, buffer, &data, &length);
  return {static_cast<const std::uint8_t*>(data), length};
}

struct Arguments {
  napi_value values[4];
  Bytes tape;
  Bytes pool;
};

// A tape without data is refused here, but a pool without data is let through, because only the
// ops that take a pool offset read it.
bool takeArguments(napi_env env, napi_callback_info info, Arguments* arguments) {
  size_t count = 4;
  if (!ok(napi_get_cb_info(env, info, &count, arguments->values, nullptr, nullptr))) return false;
  arguments->tape = bufferBytes(env, arguments->values[1]);
  arguments->pool = bufferBytes(env, arguments->values[2]);
  return arguments->tape.data != nullptr;
}

// One replay: the ops shared by both directions are the call frame's.
class Replay {
 public:
  // The tape is read in place as 32-bit words. The division rounds down, so a tape of 10 bytes
  // gives two words and the last two bytes are ignored.
  Replay(napi_env env, const Arguments& arguments)
      : env_(env), arguments_(arguments), stack_(scratch().stack) {
    stack_.clear();
    scratch().side.clear();
    const auto* words = reinterpret_cast<const std::uint32_t*>(arguments.tape.data);
    next_ = words;
    end_ = words + arguments.tape.length / 4;
    napi_get_null(env, &null_);
  }

  // Strings made from the inflated bytes hold their own copies, so the block can go as soon as the
  // replay ends.
  ~Replay() { std::free(inflated_); }

  // The first argument becomes the bottom of the stack. Each op then works on the top, and the
  // first one that fails ends the replay. An encode tape sets result_ through CREATE_BUFFER_COPY;
  // without that, the answer is whatever the last op left on top.
  napi_value run(napi_value first) {
    stack_.push_back(first);
    while (next_ < end_) {
      std::uint32_t op = *next_++;
      if (!step(op)) return failedOp(op);
    }
    return result_ != nullptr ? result_ : stack_.back();
  }

 private:
  napi_value failedOp(std::uint32_t op) {
    char message[64];
    std::snprintf(message, sizeof message, "floor: replayed op %u failed", op);
    return failed(env_, message);
  }

  // Moves next_ forward without comparing it with end_, which only run does between ops. The tape
  // must therefore hold all the operands of its last op. As each call consumes a word, two calls
  // must not be arguments of the same function: C++ does not fix the order in which those are
  // evaluated.
  std::uint32_t operand() { return *next_++; }
  napi_value& top() { return stack_.back(); }

  napi_value pop() {
    napi_value value = stack_.back();
    stack_.pop_back();
    return value;
  }

  // `value` by reference: it is read after the call that fills it has run.
  bool push(napi_status status, const napi_value& value) {
    stack_.push_back(value);
    return ok(status);
  }

  // Source 0 is the input Buffer, which GET_INPUT_BUFFER_INFO must have set, and any other number
  // is the block that UNCOMPRESS filled. The offset counts bytes from the start of either.
  const char* sourceBytes(std::uint32_t source, std::uint32_t offset) const {
    const std::uint8_t* base = source == 0 ? input_.data : inflated_;
    return reinterpret_cast<const char*>(base + offset);
  }

  // Returns false when the host call fails or the op is unknown. Results that no later op needs,
  // such as types, lengths and numbers, go into locals and are dropped: the call has to be made,
  // but its answer is already built into the tape.
  bool step(std::uint32_t op) {
    napi_value value = nullptr;
    switch (op) {
      case GET_INSTANCE_DATA: {
        void* data = nullptr;
        return ok(napi_get_instance_data(env_, &data));
      }
      case TYPEOF_OPTIONS: {
        napi_valuetype type;
        return ok(napi_typeof(env_, arguments_.values[3], &type));
      }
      case GET_INPUT_BUFFER_INFO: {
        void* data = nullptr;
        size_t length = 0;
        napi_status status = napi_get_buffer_info(env_, arguments_.values[0], &data, &length);
        input_ = {static_cast<const std::uint8_t*>(data), length};
        return ok(status);
      }
      // The operands are the key's byte offset in the pool and its length. The chain stops at the
      // first failure, and reading a value that is not a boolean is one, so the option must be
      // present as true or false.
      case READ_BOOL_OPTION: {
        const char* key = reinterpret_cast<const char*>(arguments_.pool.data + operand());
        size_t length = operand();
        napi_value name, property;
        napi_valuetype type;
        bool truth = false;
        return ok(host().propertyKey(env_, key, length, &name)) &&
               ok(napi_get_property(env_, arguments_.values[3], name, &property)) &&
               ok(napi_typeof(env_, property, &type)) &&
               ok(napi_get_value_bool(env_, property, &truth));
      }
      case CREATE_INT32:
        return push(napi_create_int32(env_, static_cast<std::int32_t>(operand()), &value), value);
      case CREATE_DOUBLE: {
        // The low word comes first. For 1.0 the operands are 0 and 1072693248 (0x3FF00000), which
        // join to 0x3FF0000000000000, and memcpy then reinterprets the bits without converting the
        // number.
        std::uint64_t bits = operand();
        bits |= std::uint64_t{operand()} << 32;
        double number;
        std::memcpy(&number, &bits, sizeof number);
        return push(napi_create_double(env_, number, &value), value);
      }
      case CREATE_STRING_UTF8:
      case CREATE_STRING_LATIN1: {
        // Source, offset and length are read in three separate statements to keep them in tape
        // order.
        std::uint32_t source = operand();
        const char* text = sourceBytes(source, operand());
        size_t length = operand();
        napi_status status = op == CREATE_STRING_UTF8
                                 ? napi_create_string_utf8(env_, text, length, &value)
                                 : napi_create_string_latin1(env_, text, length, &value);
        return push(status, value);
      }
      case CREATE_PROPERTY_KEY_LATIN1:
      case CREATE_PROPERTY_KEY_UTF8: {
        std::uint32_t source = operand();
        const char* text = sourceBytes(source, operand());
        size_t length = operand();
        PropertyKeyMaker make = op == CREATE_PROPERTY_KEY_UTF8 ? host().propertyKey : host().latin1PropertyKey;
        return push(make(env_, text, length, &value), value);
      }
      case CREATE_PROPERTY_KEY_UTF16: {
        const auto* units = reinterpret_cast<const char16_t*>(arguments_.pool.data + operand());
        size_t length = operand();
        return push(host().utf16PropertyKey(env_, units, length, &value), value);
      }
      case GET_BOOLEAN: return push(napi_get_boolean(env_, operand() != 0, &value), value);
      case PUSH_NULL: return push(napi_ok, null_);
      case CREATE_ARRAY_WITH_LENGTH:
        return push(napi_create_array_with_length(env_, operand(), &value), value);
      case SET_ELEMENT: {
        // The element has to come off first, so that top() is the array it goes into. The array
        // stays on the stack for the next element.
        napi_value element = pop();
        return ok(napi_set_element(env_, top(), operand(), element));
      }
      case CREATE_OBJECT: return push(napi_create_object(env_, &value), value);
      case SET_PROPERTY: {
        // Popped in the reverse of the order they were pushed: a stack of object, key, value ends
        // as just the object, ready for its next property.
        napi_value propertyValue = pop();
        napi_value key = pop();
        return ok(napi_set_property(env_, top(), key, propertyValue));
      }
      case CREATE_BIGINT_WORDS: {
        int sign = static_cast<int>(operand());
        size_t count = operand();
        const auto* words = reinterpret_cast<const std::uint64_t*>(arguments_.pool.data + operand());
        return push(napi_create_bigint_words(env_, sign, count, words, &value), value);
      }
      // top() is a reference into the stack, so the string replaces the value it was made from and
      // the depth does not change.
      case COERCE_TO_STRING: return ok(napi_coerce_to_string(env_, top(), &top()));
      case UNCOMPRESS: return uncompressInput();
      case CREATE_STRING_UTF16: {
        const auto* units = reinterpret_cast<const char16_t*>(arguments_.pool.data + operand());
        size_t length = operand();
        return push(napi_create_string_utf16(env_, units, length, &value), value);
      }
      case REMEMBER: {
        std::vector<napi_value>& remembered = scratch().remembered;
        std::uint32_t slot = operand();
        // Grows just far enough for the slot: with an empty vector, slot 3 makes four entries. The
        // value also stays on the stack.
        if (remembered.size() <= slot) remembered.resize(slot + 1);
        remembered[slot] = top();
        return true;
      }
      case RECALL: return push(napi_ok, scratch().remembered[operand()]);
      case GET_REFERENCE_VALUE: {
        std::uint32_t which = operand();
        napi_status status = napi_get_reference_value(env_, scratch().references[which], &value);
        // References 0 and 1, the builder and the collector, are kept in held_ for CALL_BUILDER
        // and COLLECT, which must come after them on the tape. Reference 2, the shared tape
        // buffer, is pushed instead because it is passed on as an ordinary value.
        if (which == 2) return push(status, value);
        held_[which] = value;
        return ok(status);
      }
      case CREATE_ARRAYBUFFER: {
        void* data = nullptr;
        return push(napi_create_arraybuffer(env_, operand(), &data, &value), value);
      }
      case CREATE_STRING_LATIN1_POOL: {
        const char* text = reinterpret_cast<const char*>(arguments_.pool.data + operand());
        size_t length = operand();
        return push(napi_create_string_latin1(env_, text, length, &value), value);
      }
      case CREATE_ARRAY: return push(napi_create_array(env_, &value), value);
      case CALL_BUILDER: return callBuilder(operand());
      case KEEP_SIDE: scratch().side.push_back(pop()); return true;
      // Copies the side values to the stack in the order they were kept. They also remain in side,
      // so a later op can still use them.
      case PUSH_SIDE:
        for (napi_value side : scratch().side) stack_.push_back(side);
        return true;
      case COLLECT: {
        // Hands the collector a run of side values without removing them: first 64 and count 64
        // pass entries 64 to 127. The run must lie within what KEEP_SIDE has stored.
        std::uint32_t first = operand();
        size_t count = operand();
        return push(napi_call_function(env_, null_, held_[1], count, scratch().side.data() + first, &value),
                    value);
      }
      case TYPEOF: {
        napi_valuetype type;
        return ok(napi_typeof(env_, top(), &type));
      }
      case GET_VALUE_BOOL: {
        bool truth;
        return ok(napi_get_value_bool(env_, top(), &truth));
      }
      case GET_VALUE_DOUBLE: {
        double number;
        return ok(napi_get_value_double(env_, top(), &number));
      }
      case GET_VALUE_STRING_UTF8: return copyString();
      case GET_VALUE_STRING_BOUNDED: return copyStringBounded();
      case GET_VALUE_BIGINT_WORDS: return copyBigInt();
      case IS_ARRAY: {
        bool array;
        return ok(napi_is_array(env_, top(), &array));
      }
      case GET_ARRAY_LENGTH: {
        std::uint32_t length;
        return ok(napi_get_array_length(env_, top(), &length));
      }
      case GET_ELEMENT: return push(napi_get_element(env_, top(), operand(), &value), value);
      case GET_ALL_PROPERTY_NAMES:
        return push(napi_get_all_property_names(env_, top(), napi_key_own_only,
                                                napi_key_skip_symbols, napi_key_keep_numbers,
                                                &value),
                    value);
      case GET_PROPERTY: {
        // The operand counts down from the top, where the key is. With object, names, key on the
        // stack, operand 2 gives index 3 - 1 - 2 = 0, the object. The key stays below the pushed
        // value until a POP removes it.
        napi_value object = stack_[stack_.size() - 1 - operand()];
        return push(napi_get_property(env_, object, top(), &value), value);
      }
      case POP: stack_.resize(stack_.size() - operand()); return true;
      case COMPRESS: return compressPlain();
      case CREATE_BUFFER_COPY: {
        size_t length = operand();
        std::vector<unsigned char>& output = scratch().output;
        // Makes sure that length bytes can be read even when no COMPRESS ran before. Nothing but
        // compressPlain writes to output, so without it the Buffer has the recorded length but not
        // the encoded bytes.
        if (output.size() < length) output.resize(length);
        return ok(napi_create_buffer_copy(env_, length, output.data(), nullptr, &result_));
      }
      default: return false;
    }
  }

  // Takes the top count values as arguments, the deepest one first: with ten on the stack and a
  // count of 3, entries 7, 8 and 9 become arguments 0, 1 and 2. They are removed before the result
  // is pushed, so it lands where the first argument was.
  bool callBuilder(size_t count) {
    // The builder's own arguments (eight at most), then up to 64 side values.
    napi_value argumentValues[8 + 64];
    if (count > 8 + 64 || stack_.size() < count) return false;
    for (size_t i = 0; i < count; ++i) argumentValues[i] = stack_[stack_.size() - count + i];
    stack_.resize(stack_.size() - count);
    napi_value value = nullptr;
    return push(napi_call_function(env_, null_, held_[0], count, argumentValues, &value), value);
  }

  bool uncompressInput() {
    ZlibLength length = operand();
    std::uint32_t offset = operand();
    std::free(inflated_);
    // malloc may return null for a size of zero, which the check below would take for a failure,
    // so at least one byte is requested.
    inflated_ = static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length));
    return inflated_ != nullptr && host().uncompress != nullptr &&
           host().uncompress(inflated_, &length, input_.data + offset, input_.length - offset) == 0;
  }

  bool compressPlain() {
    const unsigned char* plain = arguments_.pool.data + operand();
    ZlibLength length = operand();
    if (host().compress == nullptr || host().compressBound == nullptr) return false;
    ZlibLength bound = host().compressBound(length);
    std::vector<unsigned char>& output = scratch().output;
    // compressBound gives the worst case for this length, so compress cannot run out of room. Its
    // data starts at byte 6, while CREATE_BUFFER_COPY copies from byte 0, so those six bytes are
    // part of the copied Buffer.
    if (output.size() < bound + 6) output.resize(bound + 6);
    return host().compress(output.data() + 6, &bound, plain, length) == 0;
  }

  // Makes two host calls: the first measures the UTF-8 length, the second copies. The extra byte
  // is for the terminating zero, which the host writes within the size it is given.
  bool copyString() {
    size_t length = 0;
    if (!ok(napi_get_value_string_utf8(env_, top(), nullptr, 0, &length))) return false;
    std::vector<char>& text = scratch().text;
    if (text.size() < length + 1) text.resize(length + 1);
    return ok(napi_get_value_string_utf8(env_, top(), text.data(), length + 1, nullptr));
  }

  // Sizes the buffer from the UTF-16 length instead of measuring the UTF-8. One unit needs at most
  // 3 bytes, and a surrogate pair needs 4 for its two units, so 5 units always fit in 5 * 3 + 1 =
  // 16 bytes.
  bool copyStringBounded() {
    size_t units = 0;
    if (!ok(napi_get_value_string_utf16(env_, top(), nullptr, 0, &units))) return false;
    std::vector<char>& text = scratch().text;
    if (text.size() < units * 3 + 1) text.resize(units * 3 + 1);
    size_t length = 0;
    return ok(napi_get_value_string_utf8(env_, top(), text.data(), units * 3 + 1, &length));
  }

  bool copyBigInt() {
    size_t count = 0;
    if (!ok(napi_get_value_bigint_words(env_, top(), nullptr, &count, nullptr))) return false;
    std::vector<std::uint64_t>& words = scratch().words;
    // The bigint 0n has no words, and an empty vector may give a null data(), which the second
    // call would refuse. The spare word rules that out.
    if (words.size() < count + 1) words.resize(count + 1);
    int sign = 0;
    return ok(napi_get_value_bigint_words(env_, top(), &sign, &count, words.data()));
  }

  napi_env env_;
  // Held by reference, so the Arguments must outlive the Replay. replay declares them first for
  // that reason.
  const Arguments& arguments_;
  std::vector<napi_value>& stack_;
  const std::uint32_t* next_;
  const std::uint32_t* end_;
  napi_value null_ = nullptr;
  napi_value result_ = nullptr;
  napi_value held_[2] = {nullptr, nullptr};
  Bytes input_;
  std::uint8_t* inflated_ = nullptr;
};

// replay(first, tape, pool, options): `first` is the input Buffer for a decode tape and
// the value for an encode tape. Returns the decoded value, or the output Buffer.
napi_value replay(napi_env env, napi_callback_info info) {
  Arguments arguments;
  if (!takeArguments(env, info, &arguments)) return failed(env, "floor: replay(first, tape, pool, options)");
  Replay run(env, arguments);
  return run.run(arguments.values[0]);
}

// setTapeFunctions(builder, collector, tapeBuffer): what GET_REFERENCE_VALUE hands out.
napi_value setTapeFunctions(napi_env env, napi_callback_info info) {
  size_t count = 3;
  napi_value values[3];
  // The host sets count to the number of arguments actually passed, so four are refused just as
  // two are.
  if (!ok(napi_get_cb_info(env, info, &count, values, nullptr, nullptr)) || count != 3) {
    return failed(env, "floor: setTapeFunctions(builder, collector, tapeBuffer)");
  }
  for (size_t i = 0; i < 3; ++i) {
    napi_ref& reference = scratch().references[i];
    // The old reference is released before its slot is overwritten, or its value could never be
    // collected. The new one starts with a count of 1, which keeps the value alive between calls.
    if (reference != nullptr) napi_delete_reference(env, reference);
    napi_create_reference(env, values[i], 1, &reference);
  }
  return nullptr;
}

napi_value initialise(napi_env env, napi_value exports) {
  // Instance data, so that the replayed napi_get_instance_data does the same lookup.
  static int marker;
  napi_set_instance_data(env, &marker, nullptr, nullptr);
  napi_value function;
  // A function that cannot be created is left out of the exports.
  if (ok(napi_create_function(env, "replay", NAPI_AUTO_LENGTH, replay, nullptr, &function))) {
    napi_set_named_property(env, exports, "replay", function);
  }
  if (ok(napi_create_function(env, "setTapeFunctions", NAPI_AUTO_LENGTH, setTapeFunctions, nullptr,
                              &function))) {
    napi_set_named_property(env, exports, "setTapeFunctions", function);
  }
  return exports;
}

}  // namespace

NAPI_MODULE_INIT() { return initialise(env, exports); }
