// Reads a fuzz input front to back, so that a seed file reads as the script it is: the
// fields first, then the bytes. Past the end every field reads 0 and every byte run is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() {  // most significant byte first
        const uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }
    uint32_t u32() {
        const uint32_t high = u16();
        return high << 16 | u16();
    }
    // Up to n bytes, fewer at the end of the input.
    Bytes bytes(size_t n) {
        const size_t take = n < left() ? n : left();
        Bytes out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }
    Bytes rest() { return bytes(left()); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
