/*
 * Fills head_ up to kInline and then a chain of blocks, so head_ followed by blocks_ in order is
 * the output as it came. take() joins both parts and leaves the buffer ready to be filled again.
 */
#include "ssh/detail/output_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/platform.hpp"

namespace vorn::ssh::detail {

OutputBuffer::~OutputBuffer() {
  freeBlocks();
}

void OutputBuffer::freeBlocks() {
  for (auto& b : blocks_) platform::freeLargeBlock(b.data, kBlockSize);
  blocks_.clear();
}

void OutputBuffer::append(const char* data, size_t len) {
  size_ += len;
  if (blocks_.empty() && head_.size() < kInline) {
    size_t take = std::min(len, kInline - head_.size());
    head_.append(data, take);
    data += take;
    len -= take;
  }
  while (len > 0) {
    // Only the last block can be partly full: 6 MiB appended to an empty buffer leave 1 MiB in
    // head_, 4 MiB here and 1 MiB in a second block.
    if (blocks_.empty() || blocks_.back().used == kBlockSize)
      blocks_.push_back({platform::allocateLargeBlock(kBlockSize), 0});
    Block& b = blocks_.back();
    size_t take = std::min(len, kBlockSize - b.used);
    std::memcpy(b.data + b.used, data, take);
    b.used += take;
    data += take;
    len -= take;
  }
}

std::string OutputBuffer::take() {
  std::string whole;
  if (blocks_.empty()) {
    whole.swap(head_);
  } else {
    whole.reserve(size_);
    // Asked before the copying below, which is what touches the pages.
    platform::adviseHugePages(whole.data(), size_);
    whole.append(head_);
    head_ = std::string();
    for (auto& b : blocks_) {
      whole.append(b.data, b.used);
      platform::freeLargeBlock(b.data, kBlockSize);
    }
    blocks_.clear();
  }
  size_ = 0;
  return whole;
}

}  // namespace vorn::ssh::detail
