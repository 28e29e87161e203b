#include "script/engine_platform.h"

#include <sys/mman.h>

namespace tcd::script {
namespace {

// V8's own page allocator, except that SetPermissions(kNoAccess) keeps the pages' memory. V8
// takes half of an isolate's young generation (1 MiB) out of use after every scavenge of an
// isolate that allocates slowly, as ours do, and takes it back at the next one; the discard that
// came with it made every scavenge cycle fault in a fresh megabyte, page by page (about a third
// of a thousand faults a second with 1,000 connections). Memory V8 wants back zeroed goes
// through DecommitPages, and what it frees through FreePages: both are left to V8's allocator.
class KeepingPageAllocator final : public v8::PageAllocator {
 public:
  explicit KeepingPageAllocator(v8::PageAllocator* base) : base_(base) {}

  size_t AllocatePageSize() override { return base_->AllocatePageSize(); }
  size_t CommitPageSize() override { return base_->CommitPageSize(); }
  void SetRandomMmapSeed(int64_t seed) override { base_->SetRandomMmapSeed(seed); }
  void* GetRandomMmapAddr() override { return base_->GetRandomMmapAddr(); }
  void* AllocatePages(void* address, size_t length, size_t alignment, Permission permissions) override {
    return base_->AllocatePages(address, length, alignment, permissions);
  }
  bool FreePages(void* address, size_t length) override { return base_->FreePages(address, length); }
  bool ReleasePages(void* address, size_t length, size_t new_length) override {
    return base_->ReleasePages(address, length, new_length);
  }
  bool SetPermissions(void* address, size_t length, Permission permissions) override {
    if (permissions == kNoAccess) return mprotect(address, length, PROT_NONE) == 0;
    return base_->SetPermissions(address, length, permissions);
  }
  bool DiscardSystemPages(void* address, size_t size) override { return base_->DiscardSystemPages(address, size); }
  bool DecommitPages(void* address, size_t size) override { return base_->DecommitPages(address, size); }
  bool ReserveForSharedMemoryMapping(void* address, size_t size) override {
    return base_->ReserveForSharedMemoryMapping(address, size);
  }
  std::unique_ptr<SharedMemory> AllocateSharedPages(size_t length, const void* original_address) override {
    return base_->AllocateSharedPages(length, original_address);
  }
  bool CanAllocateSharedPages() override { return base_->CanAllocateSharedPages(); }

 private:
  v8::PageAllocator* base_;
};

class EnginePlatform final : public v8::Platform {
 public:
  explicit EnginePlatform(v8::Platform* inner)
      : inner_(inner), pages_(inner->GetPageAllocator() ? std::make_unique<KeepingPageAllocator>(inner->GetPageAllocator()) : nullptr) {}

  v8::PageAllocator* GetPageAllocator() override { return pages_ ? pages_.get() : inner_->GetPageAllocator(); }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override { return inner_->GetZoneBackingAllocator(); }
  void OnCriticalMemoryPressure() override { inner_->OnCriticalMemoryPressure(); }
  bool OnCriticalMemoryPressure(size_t length) override { return inner_->OnCriticalMemoryPressure(length); }
  int NumberOfWorkerThreads() override { return inner_->NumberOfWorkerThreads(); }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(v8::Isolate* isolate) override {
    return inner_->GetForegroundTaskRunner(isolate);
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override { inner_->CallOnWorkerThread(std::move(task)); }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    inner_->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task, double delay_in_seconds) override {
    inner_->CallDelayedOnWorkerThread(std::move(task), delay_in_seconds);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override { return inner_->IdleTasksEnabled(isolate); }
  std::unique_ptr<v8::JobHandle> PostJob(v8::TaskPriority priority, std::unique_ptr<v8::JobTask> job_task) override {
    return inner_->PostJob(priority, std::move(job_task));
  }
  double MonotonicallyIncreasingTime() override { return inner_->MonotonicallyIncreasingTime(); }
  double CurrentClockTimeMillis() override { return inner_->CurrentClockTimeMillis(); }
  StackTracePrinter GetStackTracePrinter() override { return inner_->GetStackTracePrinter(); }
  v8::TracingController* GetTracingController() override { return inner_->GetTracingController(); }
  void DumpWithoutCrashing() override { inner_->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver() override {
    return inner_->GetHighAllocationThroughputObserver();
  }

 private:
  v8::Platform* inner_;
  std::unique_ptr<KeepingPageAllocator> pages_;
};

}  // namespace

std::unique_ptr<v8::Platform> NewEnginePlatform(v8::Platform* inner) { return std::make_unique<EnginePlatform>(inner); }

}  // namespace tcd::script
