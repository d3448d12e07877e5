#include "DiffractionThreads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "OrvoError.h"
#include "OrvoText.h"

namespace {

constexpr std::size_t kWorkerStackBytes = 4u << 20;
constexpr int kMaxThreads = 64;
constexpr int kMaxAutomaticThreads = 6;
// What a worker keeps of an exception that carries no message of its own.
constexpr const char* kUnknownError = "unknown error in a parallel loop";

enum { psNotStarted = 0, psRunning = 1, psSerial = 2 };

struct TPoolWorker {
  pthread_t Thread{};
  std::binary_semaphore StartEvent{0};
  std::binary_semaphore DoneEvent{0};
};

struct TPool {
  std::vector<TPoolWorker*> Workers;  // touched only by the owner of Busy
  std::atomic<int> State{psNotStarted};
  std::atomic<int> Busy{0};
  std::atomic<bool> Terminate{false};
  std::atomic<const TDiffractionIndexProc*> JobProc{nullptr};
  std::atomic<std::int32_t> JobCount{0};
  std::atomic<std::int64_t> JobNextIndex{0};  // 64-bit: the claims past the end must not wrap
  std::mutex JobErrorLock;
  bool JobHasError = false;
  std::string JobFirstError;
};

// Never destroyed: workers may still be parked on its semaphores when the
// process ends, and a destructor running under them would be undefined.
TPool& Pool() {
  static TPool* pool = new TPool;
  return *pool;
}

std::atomic<std::int32_t> g_threadCount{0};

void KeepError(TPool& pool, const char* message) {
  std::lock_guard<std::mutex> lock(pool.JobErrorLock);
  if (pool.JobHasError) return;
  pool.JobHasError = true;
  pool.JobFirstError = (message && *message) ? message : kUnknownError;
}

void DrainParallelIndices(TPool& pool) {
  const TDiffractionIndexProc* proc = pool.JobProc.load(std::memory_order_acquire);
  const std::int32_t count = pool.JobCount.load(std::memory_order_acquire);
  for (;;) {
    const std::int64_t i = pool.JobNextIndex.fetch_add(1, std::memory_order_acq_rel);
    if (i >= count) return;
    try {
      (*proc)(static_cast<std::int32_t>(i));
    } catch (const std::exception& e) {
      KeepError(pool, e.what());
    } catch (...) {
      // Anything else would end the process from a worker thread.
      KeepError(pool, kUnknownError);
    }
  }
}

void* WorkerMain(void* arg) {
  TPoolWorker* worker = static_cast<TPoolWorker*>(arg);
  TPool& pool = Pool();
  for (;;) {
    worker->StartEvent.acquire();
    if (pool.Terminate.load(std::memory_order_acquire)) return nullptr;
    DrainParallelIndices(pool);
    worker->DoneEvent.release();
  }
}

// Workers are plain pthreads: std::thread cannot take a stack size, and a
// joinable std::thread left in a static would end the process at exit.
void StartDiffractionPool(TPool& pool) {
  pool.State.store(psSerial, std::memory_order_release);
  const int wanted = DiffractionThreadCount() - 1;
  if (wanted <= 0) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  try {
    pool.Workers.reserve(static_cast<std::size_t>(wanted));
    for (int k = 0; k < wanted; ++k) {
      TPoolWorker* worker = new TPoolWorker;
      if (pthread_create(&worker->Thread, &attr, WorkerMain, worker) != 0) {
        delete worker;
        break;
      }
      pool.Workers.push_back(worker);
    }
  } catch (...) {
    // Fewer workers, down to serial work.
  }
  pthread_attr_destroy(&attr);
  if (!pool.Workers.empty()) pool.State.store(psRunning, std::memory_order_release);
}

void RunSerially(std::int32_t count, const TDiffractionIndexProc& proc) {
  for (std::int32_t i = 0; i < count; ++i) proc(i);
}

// Takes the pool without waiting; false when another loop owns it.
bool TryTakePool(TPool& pool) {
  int expected = 0;
  return pool.Busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

void ReleasePool(TPool& pool) { pool.Busy.exchange(0, std::memory_order_acq_rel); }

}  // namespace

std::int32_t DiffractionThreadCount() {
  std::int32_t cached = g_threadCount.load(std::memory_order_acquire);
  if (cached > 0) return cached;
  int count = 0;
  if (const char* text = std::getenv("RODDIER_MP_THREADS")) {
    if (!TryStrToInt(text, count)) count = 0;
  }
  if (count <= 0) {
    const unsigned processors = std::thread::hardware_concurrency();
    count = std::min(static_cast<int>(processors), kMaxAutomaticThreads);
  }
  count = std::clamp(count, 1, kMaxThreads);
  // Threads racing here compute the same value.
  g_threadCount.store(count, std::memory_order_release);
  return count;
}

void DiffractionParallelFor(std::int32_t count, const TDiffractionIndexProc& proc) {
  if (count <= 0) return;
  if (count == 1) {
    proc(0);
    return;
  }
  TPool& pool = Pool();
  if (!TryTakePool(pool)) {
    RunSerially(count, proc);
    return;
  }
  struct TRelease {
    TPool& Owner;
    ~TRelease() { ReleasePool(Owner); }
  };
  bool hasError = false;
  std::string firstError;
  {
    TRelease release{pool};
    if (pool.State.load(std::memory_order_acquire) == psNotStarted) StartDiffractionPool(pool);
    if (pool.State.load(std::memory_order_acquire) != psRunning) {
      RunSerially(count, proc);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(pool.JobErrorLock);
      pool.JobHasError = false;
      pool.JobFirstError.clear();
    }
    pool.JobCount.store(count, std::memory_order_relaxed);
    pool.JobNextIndex.store(0, std::memory_order_relaxed);
    pool.JobProc.store(&proc, std::memory_order_release);
    for (TPoolWorker* worker : pool.Workers) worker->StartEvent.release();
    DrainParallelIndices(pool);
    for (TPoolWorker* worker : pool.Workers) worker->DoneEvent.acquire();
    {
      std::lock_guard<std::mutex> lock(pool.JobErrorLock);
      hasError = pool.JobHasError;
      firstError.swap(pool.JobFirstError);
    }
    pool.JobProc.store(nullptr, std::memory_order_release);
  }
  // The class of the caught exception is not kept.
  if (hasError) throw EOrvoError(firstError);
}

void DiffractionThreadsFinalize() {
  TPool& pool = Pool();
  while (!TryTakePool(pool)) std::this_thread::yield();
  pool.State.store(psSerial, std::memory_order_release);
  pool.Terminate.store(true, std::memory_order_release);
  for (TPoolWorker* worker : pool.Workers) worker->StartEvent.release();
  for (TPoolWorker* worker : pool.Workers) {
    pthread_join(worker->Thread, nullptr);
    delete worker;
  }
  pool.Workers.clear();
  ReleasePool(pool);
}
