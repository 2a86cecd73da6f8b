#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tessavon/parameters.hpp"
#include "tessavon/run_model.hpp"

namespace tessavon {

// Runs run_model for every parameter set on up to n_threads worker threads (0: one per
// core) and returns the outputs in the order of the list. Each run is independent, so the
// results do not depend on the number of threads. A failure is rethrown once every worker
// has stopped, the failure of the earliest element first; no partial result is returned.
template <typename ModelVariant, typename real_type>
std::vector<RunOutput<ModelVariant, real_type>> run_model_batch(
    const std::vector<const Parameters<ModelVariant, real_type> *> &params_list, int proj_years,
    const std::vector<int> &save_steps, int n_threads) {
  check_save_steps(proj_years, save_steps);
  const std::size_t n = params_list.size();
  std::size_t workers = n_threads > 0 ? std::size_t(n_threads)
                                      : std::max(1u, std::thread::hardware_concurrency());
  workers = std::min(workers, n);

  std::vector<std::optional<RunOutput<ModelVariant, real_type>>> results(n);
  std::vector<std::exception_ptr> failures(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        results[i].emplace(run_model(*params_list[i], proj_years, save_steps));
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
  std::vector<RunOutput<ModelVariant, real_type>> outputs;
  outputs.reserve(n);
  for (auto &result : results) outputs.push_back(std::move(*result));
  return outputs;
}

}  // namespace tessavon
