#include "deskhand/base/bulk_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <boost/container/pmr/memory_resource.hpp>

#include "deskhand/base/mutex.h"

namespace deskhand {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kGranule = size_t{64} << 10;
// What the pool keeps when blocks come back: enough for a few captures at full size.
constexpr size_t kMaxCachedBlocks = 16;
constexpr size_t kMaxCachedBytes = size_t{256} << 20;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Blocks come straight from the kernel. Those of 2 MiB and more are aligned to 2 MiB and
// offered huge pages, which makes even their first touch cheap.
void* mapBlock(size_t size) {
  if (size < kHugePage) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) ::munmap(raw, aligned - base);
  uintptr_t end = base + span;
  uintptr_t used = aligned + size;
  if (end > used) ::munmap(reinterpret_cast<void*>(used), end - used);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

class BulkPool {
 public:
  // A block of at least n bytes; its real size in capacity.
  uint8_t* acquire(size_t n, size_t& capacity) {
    size_t wanted = roundUp(std::max<size_t>(n, 1), n >= kHugePage ? kHugePage : kGranule);
    {
      MutexLock lock(mutex_);
      // Best fit among the cached blocks, but never a block far larger than needed.
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i) {
        size_t c = free_[i].second;
        if (c < wanted || c > wanted * 4 + kHugePage) continue;
        if (best == free_.size() || c < free_[best].second) best = i;
      }
      if (best != free_.size()) {
        auto block = free_[best];
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        cachedBytes_ -= block.second;
        capacity = block.second;
        return block.first;
      }
      ++freshAllocations_;
    }
    void* p = mapBlock(wanted);
    if (!p) throw std::bad_alloc();
    capacity = wanted;
    return static_cast<uint8_t*>(p);
  }

  void release(uint8_t* p, size_t capacity) {
    if (!p) return;
    {
      MutexLock lock(mutex_);
      if (free_.size() < kMaxCachedBlocks && cachedBytes_ + capacity <= kMaxCachedBytes) {
        free_.emplace_back(p, capacity);
        cachedBytes_ += capacity;
        return;
      }
    }
    ::munmap(p, capacity);
  }

  BulkPoolStats stats() {
    MutexLock lock(mutex_);
    return BulkPoolStats{free_.size(), cachedBytes_, freshAllocations_};
  }

 private:
  Mutex mutex_;
  std::vector<std::pair<uint8_t*, size_t>> free_ GUARDED_BY(mutex_);
  size_t cachedBytes_ GUARDED_BY(mutex_) = 0;
  size_t freshAllocations_ GUARDED_BY(mutex_) = 0;
};

// Process-wide and never destroyed: blocks may come back from threads still running at exit.
BulkPool& pool() {
  static BulkPool* instance = new BulkPool;
  return *instance;
}

// Large allocations from the pool, small ones from the heap. The pool rounds sizes up, so the
// real capacity of each large block is remembered until it is given back.
class BulkJsonResource final : public boost::container::pmr::memory_resource {
 protected:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (bytes < kGranule) return ::operator new(bytes, std::align_val_t(std::max(alignment, alignof(std::max_align_t))));
    size_t capacity = 0;
    uint8_t* p = pool().acquire(bytes, capacity);
    MutexLock lock(mutex_);
    capacities_[p] = capacity;
    return p;
  }

  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    if (bytes < kGranule) {
      ::operator delete(p, std::align_val_t(std::max(alignment, alignof(std::max_align_t))));
      return;
    }
    size_t capacity = 0;
    {
      MutexLock lock(mutex_);
      auto it = capacities_.find(p);
      capacity = it->second;
      capacities_.erase(it);
    }
    pool().release(static_cast<uint8_t*>(p), capacity);
  }

  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

 private:
  Mutex mutex_;
  std::unordered_map<void*, size_t> capacities_ GUARDED_BY(mutex_);
};

}  // namespace

BulkBuffer::BulkBuffer(size_t capacity) { data_ = pool().acquire(capacity, capacity_); }

BulkBuffer::~BulkBuffer() { release(); }

BulkBuffer::BulkBuffer(BulkBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BulkBuffer& BulkBuffer::operator=(BulkBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void BulkBuffer::release() {
  pool().release(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void BulkBuffer::resize(size_t n) {
  if (n > capacity_) reserve(n);
  size_ = n;
}

void BulkBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  BulkBuffer bigger(std::max(n, capacity_ * 2));
  if (size_) std::memcpy(bigger.data_, data_, size_);
  bigger.size_ = size_;
  *this = std::move(bigger);
}

boost::json::storage_ptr bulkJsonStorage() {
  static BulkJsonResource* resource = new BulkJsonResource;
  return boost::json::storage_ptr(resource);
}

BulkPoolStats bulkPoolStats() { return pool().stats(); }

}  // namespace deskhand
