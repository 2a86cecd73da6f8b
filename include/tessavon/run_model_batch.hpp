#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "tessavon/parameters.hpp"
#include "tessavon/run_model.hpp"

namespace tessavon {

// Runs run_model_into for every parameter set, into the output of the same index, on up to
// n_threads worker threads (0: one per core). Each run is independent, so the results do
// not depend on the number of threads. A failure is rethrown once every worker has stopped,
// the failure of the earliest element first.
template <typename ModelVariant, typename real_type>
void run_model_batch(const std::vector<const Parameters<ModelVariant, real_type> *> &params_list,
                     int proj_years, const std::vector<int> &save_steps,
                     const std::vector<RunOutput<ModelVariant, real_type> *> &outputs,
                     int n_threads) {
  check_save_steps(proj_years, save_steps);
  if (outputs.size() != params_list.size()) {
    throw std::invalid_argument("run_model_batch needs one output per parameter set");
  }
  const std::size_t n = params_list.size();
  std::size_t workers = n_threads > 0 ? std::size_t(n_threads)
                                      : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, n);

  std::vector<std::exception_ptr> failures(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        run_model_into(*params_list[i], proj_years, save_steps, *outputs[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error &) {
      // Could not start every thread: the ones running share out the whole list anyway.
    }
    if (threads.empty()) work();
    for (auto &thread : threads) thread.join();
  }
  for (auto &failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace tessavon
