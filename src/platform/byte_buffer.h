#pragma once
// A growable block of bytes that is not zero-filled (receive and send buffers of 1,024,000 bytes and more).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace borvel {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }

  // Allocates `size` bytes, dropping the old contents; false (and empty) when memory cannot be had.
  bool Allocate(int64_t size) {
    Release();
    return Resize(size);
  }
  // Grows or shrinks to `size` bytes, keeping the contents; false (unchanged) when memory cannot be had.
  bool Resize(int64_t size) {
    if (size <= 0) return false;
    void* grown = std::realloc(data_.get(), static_cast<size_t>(size));
    if (!grown) return false;
    data_.release();
    data_.reset(static_cast<uint8_t*>(grown));
    size_ = size;
    return true;
  }
  void Release() {
    data_.reset();
    size_ = 0;
  }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  int64_t size() const { return size_; }
  bool empty() const { return !data_; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  int64_t size_ = 0;
};

}  // namespace borvel
