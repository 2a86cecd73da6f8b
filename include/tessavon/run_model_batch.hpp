#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessavon/parameters.hpp"
#include "tessavon/run_model.hpp"

namespace tessavon {

// Runs run_model_into for every parameter set, into the output of the same index, on up to
// n_threads worker threads (0: one per core). Each run is independent, so the results do
// not depend on the number of threads; each output keeps the fields its mask selects.
//
// Meanwhile the calling thread calls poll() every `slice`. Once poll() returns true, no
// further run starts: the workers finish the runs in hand, and the batch returns false with
// the outputs of the runs not started left as they were. Otherwise it returns true once
// every run is done. A failure, of a run or of poll(), is rethrown once every worker has
// stopped, the failure of the earliest element first.
template <typename ModelVariant, typename real_type, typename Poll>
bool run_model_batch(const std::vector<const Parameters<ModelVariant, real_type> *> &params_list,
                     int proj_years, const std::vector<int> &save_steps,
                     const std::vector<RunOutput<ModelVariant, real_type> *> &outputs,
                     int n_threads, Poll &&poll,
                     std::chrono::milliseconds slice = std::chrono::milliseconds(10)) {
  using Scratch = RunScratch<ModelVariant, real_type>;
  check_save_steps(proj_years, save_steps);
  if (outputs.size() != params_list.size()) {
    throw std::invalid_argument("run_model_batch needs one output per parameter set");
  }
  const std::size_t n = params_list.size();
  std::size_t workers =
      n_threads > 0 ? std::size_t(n_threads) : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, n);
  if (n == 0) return true;

  // Scratch for every worker, before any starts: a run allocates nothing.
  std::vector<std::unique_ptr<Scratch>> scratch;
  for (std::size_t w = 0; w < workers; ++w) scratch.push_back(std::make_unique<Scratch>());

  std::vector<std::exception_ptr> failures(n);
  std::exception_ptr poll_failure;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto run = [&](std::size_t i, Scratch &mine) {
    try {
      run_model_into(*params_list[i], proj_years, save_steps, *outputs[i], mine);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  // Asks poll() whether to stop; a failure of poll() stops the batch too.
  auto stop_wanted = [&] {
    try {
      return poll();
    } catch (...) {
      poll_failure = std::current_exception();
      return true;
    }
  };

  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++running;
      }
      threads.emplace_back([&, w] {
        for (std::size_t i = next++; i < n && !stop; i = next++) run(i, *scratch[w]);
        {
          std::lock_guard<std::mutex> lock(mutex);
          --running;
        }
        finished.notify_all();
      });
    } catch (...) {
      // Could not start every thread: the ones running share out the whole list anyway.
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      break;
    }
  }
  if (threads.empty()) {
    // No thread at all: the runs go on here, with poll() between them.
    for (std::size_t i = next++; i < n; i = next++) {
      if (stop_wanted()) {
        stop = true;
        break;
      }
      run(i, *scratch[0]);
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, slice, [&] { return running == 0; })) {
      if (stop) continue;
      lock.unlock();
      const bool wanted = stop_wanted();
      lock.lock();
      if (wanted) stop = true;
    }
  }
  for (auto &thread : threads) thread.join();
  for (auto &failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (poll_failure) std::rethrow_exception(poll_failure);
  return !stop;
}

// As above, never stopped early.
template <typename ModelVariant, typename real_type>
void run_model_batch(const std::vector<const Parameters<ModelVariant, real_type> *> &params_list,
                     int proj_years, const std::vector<int> &save_steps,
                     const std::vector<RunOutput<ModelVariant, real_type> *> &outputs,
                     int n_threads) {
  run_model_batch(params_list, proj_years, save_steps, outputs, n_threads, [] { return false; });
}

}  // namespace tessavon
