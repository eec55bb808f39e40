#include "ssh/detail/output_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace vorn::ssh::detail {
namespace {

constexpr uintptr_t kHugePage = 2u << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + len) (a hint: ignored where the
// system has them off).
void adviseHugePages(void* p, size_t len) {
  auto begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + len) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A block aligned to a huge page, so that all of it can be backed by them.
char* mapBlock(size_t size) {
  size_t span = size + kHugePage;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto raw = reinterpret_cast<uintptr_t>(p);
  auto aligned = (raw + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > raw) ::munmap(p, aligned - raw);
  if (size_t tail = raw + span - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* block = reinterpret_cast<char*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace

OutputBuffer::~OutputBuffer() {
  freeBlocks();
}

void OutputBuffer::freeBlocks() {
  for (auto& b : blocks_) ::munmap(b.data, kBlockSize);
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
    if (blocks_.empty() || blocks_.back().used == kBlockSize) blocks_.push_back({mapBlock(kBlockSize), 0});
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
    adviseHugePages(whole.data(), size_);
    whole.append(head_);
    head_ = std::string();
    for (auto& b : blocks_) {
      whole.append(b.data, b.used);
      ::munmap(b.data, kBlockSize);
    }
    blocks_.clear();
  }
  size_ = 0;
  return whole;
}

}  // namespace vorn::ssh::detail
