#include "ParallelWork.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierEnvironment.h"

namespace {

constexpr std::size_t kWorkerStackBytes = 4u << 20;
constexpr int kMaxThreads = 64;
constexpr int kMaxAutomaticThreads = 6;
// What a loop keeps of an exception that carries no message of its own.
constexpr const char* kUnknownError = "unknown error in a parallel loop";

// One running loop; it lives on its caller's stack.
struct TJob {
  const TParallelIndexProc* Proc = nullptr;
  std::int32_t Count = 0;
  std::atomic<std::int64_t> Next{0};  // 64-bit: the claims past the end must not wrap
  std::int32_t Users = 0;             // workers inside it; under the pool's lock
  std::mutex ErrorLock;
  bool HasError = false;
  std::string FirstError;
};

struct TPool {
  std::atomic<std::uint64_t> Pushed{0};  // loops handed to the pool so far
  std::mutex Lock;
  std::condition_variable WorkReady;  // workers wait here for a loop
  std::condition_variable UserLeft;   // callers wait here for the workers of their loop
  std::vector<TJob*> Jobs;            // loops whose caller still hands out indices
  std::vector<pthread_t> Workers;
  bool Finalized = false;
};

// Never destroyed: workers may still be parked on it when the process ends,
// and a destructor running under them would be undefined.
TPool& Pool() {
  static TPool* pool = new TPool;
  return *pool;
}

std::atomic<std::int32_t> g_threadCount{0};  // 0: not read yet
thread_local int t_loopDepth = 0;

std::int32_t ThreadCountFromEnvironment() {
  int count = 0;
  if (!TryStrToInt(ReadRoddierEnvironment().MPThreads, count)) count = 0;
  if (count <= 0) {
    const unsigned processors = std::thread::hardware_concurrency();
    count = std::min(static_cast<int>(processors), kMaxAutomaticThreads);
  }
  return std::clamp(count, 1, kMaxThreads);
}

void KeepError(TJob& job, const char* message) {
  std::lock_guard<std::mutex> lock(job.ErrorLock);
  if (job.HasError) return;
  job.HasError = true;
  job.FirstError = (message && *message) ? message : kUnknownError;
}

void Drain(TJob& job) {
  for (;;) {
    const std::int64_t i = job.Next.fetch_add(1, std::memory_order_acq_rel);
    if (i >= job.Count) return;
    try {
      (*job.Proc)(static_cast<std::int32_t>(i));
    } catch (const std::exception& e) {
      KeepError(job, e.what());
    } catch (...) {
      // Anything else would end the process from a worker thread.
      KeepError(job, kUnknownError);
    }
  }
}

// Under the lock: the newest loop with an index left (an inner loop first:
// its caller holds an index of an outer one).
TJob* OpenJob(TPool& pool) {
  for (auto it = pool.Jobs.rbegin(); it != pool.Jobs.rend(); ++it)
    if ((*it)->Next.load(std::memory_order_acquire) < (*it)->Count) return *it;
  return nullptr;
}

struct TWorkerStart {
  std::size_t Index = 0;
};

// A worker that ran out of work looks for a while for the next loop before
// it sleeps: the loops of one evaluation follow each other within
// microseconds, and waking a sleeping thread costs more than that.
constexpr auto kSpin = std::chrono::microseconds(100);

void SpinForWork(const TPool& pool, std::uint64_t seen) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (pool.Pushed.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void* WorkerMain(void* arg) {
  const std::size_t index = static_cast<TWorkerStart*>(arg)->Index;
  delete static_cast<TWorkerStart*>(arg);
  t_loopDepth = 1;
  TPool& pool = Pool();
  std::unique_lock<std::mutex> lock(pool.Lock);
  for (;;) {
    TJob* job = nullptr;
    if (!OpenJob(pool)) {
      const std::uint64_t seen = pool.Pushed.load(std::memory_order_acquire);
      lock.unlock();
      SpinForWork(pool, seen);
      lock.lock();
    }
    pool.WorkReady.wait(lock, [&] {
      if (pool.Finalized) return true;
      // Workers beyond the thread count in force stay parked.
      if (index + 1 >= static_cast<std::size_t>(ParallelThreadCount())) return false;
      job = OpenJob(pool);
      return job != nullptr;
    });
    if (pool.Finalized) return nullptr;
    ++job->Users;
    lock.unlock();
    Drain(*job);
    lock.lock();
    if (--job->Users == 0) pool.UserLeft.notify_all();
  }
}

// Under the lock. Workers are plain pthreads: std::thread cannot take a
// stack size. A failure leaves fewer workers, down to none.
void StartWorkers(TPool& pool, std::size_t wanted) {
  if (pool.Workers.size() >= wanted) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  try {
    pool.Workers.reserve(wanted);
    while (pool.Workers.size() < wanted) {
      auto* start = new TWorkerStart{pool.Workers.size()};
      pthread_t thread{};
      if (pthread_create(&thread, &attr, WorkerMain, start) != 0) {
        delete start;
        break;
      }
      pool.Workers.push_back(thread);
    }
  } catch (...) {
    // Fewer workers.
  }
  pthread_attr_destroy(&attr);
}

void RunSerially(std::int32_t count, const TParallelIndexProc& proc) {
  for (std::int32_t i = 0; i < count; ++i) proc(i);
}

}  // namespace

std::int32_t ParallelThreadCount() {
  std::int32_t cached = g_threadCount.load(std::memory_order_acquire);
  if (cached > 0) return cached;
  // Threads racing here compute the same value.
  const std::int32_t count = ThreadCountFromEnvironment();
  std::int32_t expected = 0;
  g_threadCount.compare_exchange_strong(expected, count, std::memory_order_acq_rel);
  return g_threadCount.load(std::memory_order_acquire);
}

void SetParallelThreadCount(std::int32_t count) {
  g_threadCount.store(count <= 0 ? 0 : std::clamp(count, 1, kMaxThreads), std::memory_order_release);
  // Parked workers look at the count again.
  TPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.Lock);
  pool.WorkReady.notify_all();
}

bool InParallelLoop() { return t_loopDepth > 0; }

void ParallelFor(std::int32_t count, const TParallelIndexProc& proc) {
  if (count <= 0) return;
  if (count == 1) {
    proc(0);
    return;
  }
  const std::int32_t threads = ParallelThreadCount();
  TPool& pool = Pool();
  TJob job;
  job.Proc = &proc;
  job.Count = count;
  {
    std::lock_guard<std::mutex> lock(pool.Lock);
    if (!pool.Finalized && threads > 1) StartWorkers(pool, static_cast<std::size_t>(threads - 1));
    if (pool.Finalized || threads <= 1 || pool.Workers.empty()) {
      job.Proc = nullptr;
    } else {
      pool.Jobs.push_back(&job);
      pool.Pushed.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  if (!job.Proc) {
    RunSerially(count, proc);
    return;
  }
  pool.WorkReady.notify_all();
  ++t_loopDepth;
  Drain(job);
  --t_loopDepth;
  {
    std::unique_lock<std::mutex> lock(pool.Lock);
    pool.Jobs.erase(std::find(pool.Jobs.begin(), pool.Jobs.end(), &job));
    pool.UserLeft.wait(lock, [&] { return job.Users == 0; });
  }
  // The class of the caught exception is not kept.
  if (job.HasError) throw EOrvoError(job.FirstError);
}

void ParallelWorkFinalize() {
  TPool& pool = Pool();
  std::vector<pthread_t> workers;
  {
    std::lock_guard<std::mutex> lock(pool.Lock);
    pool.Finalized = true;
    workers.swap(pool.Workers);
  }
  pool.WorkReady.notify_all();
  for (pthread_t thread : workers) pthread_join(thread, nullptr);
}
