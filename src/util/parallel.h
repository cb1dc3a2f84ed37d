#pragma once
// Independent pieces of work, side by side where the machine has cores to
// spare.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace util {

// The most helper threads that one piece of work starts, however many cores
// the machine has: the work run side by side here is short (a keyset's keys,
// a log's entry hashes, a table's OpenPGP keys), and past a handful of
// threads more only wait on each other at start-up.
inline constexpr std::size_t kMaxHelperThreads = 7;

// Calls work(i) once for every i in [0, count): on the calling thread and on
// at most `maxHelpers` more, never more threads than cores or pieces. Returns
// when every call has returned; the first exception a call threw is thrown
// again here then, and the pieces not yet started are skipped.
template <class Work>
void forEachIndex(std::size_t count, std::size_t maxHelpers, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  std::size_t helpers = 0;
  if (count > 1 && maxHelpers > 0) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    helpers = std::min({count - 1, cores - 1, maxHelpers});
  }
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread does what is left
    }
  }
  run();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Starts work() on another thread and returns its future; when no thread can
// be started, work() runs on the thread that asks the future for its result.
// The future's destructor waits for a started thread.
template <class Work>
auto inBackground(Work&& work) {
  return std::async(std::launch::async | std::launch::deferred, std::forward<Work>(work));
}

}  // namespace util
