// A cursor over a fuzz input. Reads past the end give zeros, so every input, however
// short, means something and the targets never have to reject one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace etfcodec_fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }
  std::size_t remaining() const { return empty() ? 0 : size_ - position_; }

  std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

  std::uint16_t u16() {
    std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }

  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return value;
  }

  // Up to `length` bytes, fewer when the input ends first.
  std::string bytes(std::size_t length) {
    std::size_t taken = length < remaining() ? length : remaining();
    std::string text(reinterpret_cast<const char*>(data_ + position_), taken);
    position_ += taken;
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace etfcodec_fuzz
