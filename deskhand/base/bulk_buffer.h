#pragma once

// Large scratch buffers (captured pixels, encoded images, base64 text) recycled across
// requests. On the virtual machines the service runs on, the first touch of fresh memory costs
// several milliseconds per megabyte, more than encoding it; a warm block from the pool costs
// nothing. Blocks are process-wide, not per thread, so that a request on a newly started worker
// finds them warm too.

#include <cstddef>
#include <cstdint>

#include <boost/json/storage_ptr.hpp>

namespace deskhand {

// A byte buffer of at least the requested capacity, taken from the pool and given back when
// destroyed. Its contents are uninitialised. Move-only.
class BulkBuffer {
 public:
  BulkBuffer() = default;
  explicit BulkBuffer(size_t capacity);
  ~BulkBuffer();
  BulkBuffer(BulkBuffer&& other) noexcept;
  BulkBuffer& operator=(BulkBuffer&& other) noexcept;
  BulkBuffer(const BulkBuffer&) = delete;
  BulkBuffer& operator=(const BulkBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Sets the size, growing the block (contents kept) when n exceeds the capacity. New bytes
  // are uninitialised.
  void resize(size_t n);
  // Makes room for at least n bytes, keeping the contents.
  void reserve(size_t n);

 private:
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// JSON storage whose large allocations (64 KiB and more) come from the same pool; smaller ones
// come from the heap. For results that carry multi-megabyte strings. Process-wide, thread-safe.
boost::json::storage_ptr bulkJsonStorage();

// Statistics of the pool, for tests and benchmarks.
struct BulkPoolStats {
  size_t cachedBlocks = 0;
  size_t cachedBytes = 0;
  size_t freshAllocations = 0;  // blocks that had to be obtained from the system
};
BulkPoolStats bulkPoolStats();

}  // namespace deskhand
