#pragma once
// A command's output as it arrives, handed over as one string at the end.
//
// A string that grows by doubling copies what it holds at every step and, on the way from 32 to
// 64 MB, holds both; its fresh pages are each faulted in one 4 KiB page at a time, which on a
// virtual machine costs more than receiving and decrypting the data. Small outputs (nearly all)
// stay in a plain string. Beyond that the bytes go into blocks of their own, asked to be backed by
// huge pages; take() copies them once into a string of the exact size, freeing each block once
// copied, so the peak is the output plus one block. A block is one huge page (2 MiB): with 4 MiB
// ones, 50 MiB of output peaked at 57 MiB; with these, at 55 MiB, at the same speed.
#include <cstddef>
#include <string>
#include <vector>

namespace vorn::ssh::detail {

class OutputBuffer {
 public:
  static constexpr size_t kInline = 1u << 20;     // the plain string's share
  static constexpr size_t kBlockSize = 2u << 20;  // each block beyond it

  OutputBuffer() = default;
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void append(const char* data, size_t len);
  size_t size() const { return size_; }
  // Everything appended, in order; the buffer is empty afterwards.
  std::string take();

 private:
  struct Block {
    char* data;
    size_t used;
  };
  void freeBlocks();

  std::string head_;
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace vorn::ssh::detail
