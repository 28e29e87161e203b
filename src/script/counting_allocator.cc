// V8's default ArrayBuffer allocator with the large backing stores counted: per thread, so that an
// entry into an isolate can tell what its call allocated (IsolateHost::NoteLargeBuffers), and
// process-wide while alive. Built without RTTI: libnode is, and the allocator's type information
// lives only there, so a class derived from it cannot have any.
#include <atomic>
#include <memory>

#include "script/engine.h"

namespace tcd::script {
namespace {

thread_local size_t t_large_backing_bytes = 0;
std::atomic<size_t> g_large_backing_live{0};

void Count(size_t length) {
  if (length < kLargeBackingStore) return;
  t_large_backing_bytes += length;
  g_large_backing_live.fetch_add(length, std::memory_order_relaxed);
}

void Uncount(size_t length) {
  if (length >= kLargeBackingStore) g_large_backing_live.fetch_sub(length, std::memory_order_relaxed);
}

class CountingAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit CountingAllocator(v8::ArrayBuffer::Allocator* base) : base_(base) {}
  void* Allocate(size_t length) override {
    void* p = base_->Allocate(length);
    if (p != nullptr) Count(length);
    return p;
  }
  void* AllocateUninitialized(size_t length) override {
    void* p = base_->AllocateUninitialized(length);
    if (p != nullptr) Count(length);
    return p;
  }
  void* Reallocate(void* data, size_t old_length, size_t new_length) override {
    void* p = base_->Reallocate(data, old_length, new_length);
    if (p != nullptr) {
      Uncount(old_length);
      Count(new_length);
    }
    return p;
  }
  void Free(void* data, size_t length) override {
    Uncount(length);
    base_->Free(data, length);
  }

 private:
  std::unique_ptr<v8::ArrayBuffer::Allocator> base_;
};

}  // namespace

size_t LargeBackingBytesOnThisThread() { return t_large_backing_bytes; }
size_t LargeBackingBytesLive() { return g_large_backing_live.load(std::memory_order_relaxed); }

std::unique_ptr<v8::ArrayBuffer::Allocator> NewCountingAllocator() {
  return std::make_unique<CountingAllocator>(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
}

}  // namespace tcd::script
