#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/initial_state.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/project_single_year.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

namespace detail {

// A zeroed array of doubles that releases its memory itself. Large ones sit on 2 MiB
// boundaries with transparent huge pages requested: a run that saves every year would
// otherwise spend more time in page faults on its fresh output than in projecting.
template <typename T>
class ZeroedBuffer {
 public:
  explicit ZeroedBuffer(std::size_t n) : size_(n) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (n > (std::numeric_limits<std::size_t>::max() - huge) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(n * sizeof(T), 1);
    const std::size_t align = bytes >= huge ? huge : 64;
    const std::size_t padded = (bytes + align - 1) / align * align;
    data_.reset(static_cast<T *>(std::aligned_alloc(align, padded)));
    if (!data_) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == huge) madvise(data_.get(), padded, MADV_HUGEPAGE);
#endif
    std::fill_n(data_.get(), n, T(0));
  }

  T *data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(T *p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> data_;
  std::size_t size_;
};

}  // namespace detail

// The saved years of a run: every state field with a trailing axis over the save steps. All
// arrays share one allocation.
template <typename ModelVariant, typename real_type>
class RunOutput {
  detail::ZeroedBuffer<real_type> buffer_;
  std::size_t used_ = 0;

  template <std::size_t rank>
  TensorMapX<real_type, int(rank)> take(const std::array<Eigen::Index, rank> &dims) {
    std::size_t size = 1;
    for (auto d : dims) size *= std::size_t(d);
    real_type *data = buffer_.data() + used_;
    used_ += size;
    return TensorMapX<real_type, int(rank)>(data, dims);
  }

  using I = Eigen::Index;

 public:
  TensorMapX<real_type, 3> p_total_pop;
  TensorMapX<real_type, 1> births;
  TensorMapX<real_type, 3> p_total_pop_natural_deaths;
  TensorMapX<real_type, 3> p_hiv_pop;
  TensorMapX<real_type, 3> p_hiv_pop_natural_deaths;
  TensorMapX<real_type, 4> h_hiv_adult;
  TensorMapX<real_type, 5> h_art_adult;
  TensorMapX<real_type, 4> h_hiv_deaths_no_art;
  TensorMapX<real_type, 3> p_infections;
  TensorMapX<real_type, 5> h_hiv_deaths_art;
  TensorMapX<real_type, 4> h_art_initiation;
  TensorMapX<real_type, 3> p_hiv_deaths;
  TensorMapX<real_type, 5> hc1_hiv_pop;
  TensorMapX<real_type, 5> hc2_hiv_pop;
  TensorMapX<real_type, 5> hc1_art_pop;
  TensorMapX<real_type, 5> hc2_art_pop;
  TensorMapX<real_type, 5> hc1_noart_aids_deaths;
  TensorMapX<real_type, 5> hc2_noart_aids_deaths;
  TensorMapX<real_type, 5> hc1_art_aids_deaths;
  TensorMapX<real_type, 5> hc2_art_aids_deaths;
  TensorMapX<real_type, 1> hiv_births;
  TensorMapX<real_type, 2> hc_art_total;
  TensorMapX<real_type, 2> hc_art_init;
  TensorMapX<real_type, 5> hc_art_need_init;
  TensorMapX<real_type, 1> ctx_need;
  TensorMapX<real_type, 1> ctx_mean;

  // The fields of a state, each with n slices, all zero.
  explicit RunOutput(I n)
      : buffer_(OwnedState<ModelVariant, real_type>::size * std::size_t(n)),
        p_total_pop(take<3>({n_age, n_sex, n})),
        births(take<1>({n})),
        p_total_pop_natural_deaths(take<3>({n_age, n_sex, n})),
        p_hiv_pop(take<3>({n_age, n_sex, n})),
        p_hiv_pop_natural_deaths(take<3>({n_age, n_sex, n})),
        h_hiv_adult(take<4>({n_cd4, n_hiv_age, n_sex, n})),
        h_art_adult(take<5>({n_art_dur, n_cd4, n_hiv_age, n_sex, n})),
        h_hiv_deaths_no_art(take<4>({n_cd4, n_hiv_age, n_sex, n})),
        p_infections(take<3>({n_age, n_sex, n})),
        h_hiv_deaths_art(take<5>({n_art_dur, n_cd4, n_hiv_age, n_sex, n})),
        h_art_initiation(take<4>({n_cd4, n_hiv_age, n_sex, n})),
        p_hiv_deaths(take<3>({n_age, n_sex, n})),
        hc1_hiv_pop(take<5>({n_hc1_cd4, n_transmission, n_hc1_age, n_sex, n})),
        hc2_hiv_pop(take<5>({n_hc2_cd4, n_transmission, n_hc2_age, n_sex, n})),
        hc1_art_pop(take<5>({n_art_dur, n_hc1_cd4, n_hc1_age, n_sex, n})),
        hc2_art_pop(take<5>({n_art_dur, n_hc2_cd4, n_hc2_age, n_sex, n})),
        hc1_noart_aids_deaths(take<5>({n_hc1_cd4, n_transmission, n_hc1_age, n_sex, n})),
        hc2_noart_aids_deaths(take<5>({n_hc2_cd4, n_transmission, n_hc2_age, n_sex, n})),
        hc1_art_aids_deaths(take<5>({n_art_dur, n_hc1_cd4, n_hc1_age, n_sex, n})),
        hc2_art_aids_deaths(take<5>({n_art_dur, n_hc2_cd4, n_hc2_age, n_sex, n})),
        hiv_births(take<1>({n})),
        hc_art_total(take<2>({4, n})),
        hc_art_init(take<2>({4, n})),
        hc_art_need_init(take<5>({n_hc1_cd4, n_transmission, n_child_age, n_sex, n})),
        ctx_need(take<1>({n})),
        ctx_mean(take<1>({n})) {}

  // The maps point into buffer_, whose storage moves with it; copies would alias.
  RunOutput(RunOutput &&) = default;
  RunOutput(const RunOutput &) = delete;
  RunOutput &operator=(const RunOutput &) = delete;
  RunOutput &operator=(RunOutput &&) = delete;

  // Copies every field of a state into slice k.
  void save(const State<ModelVariant, real_type, false> &state, Eigen::Index k) {
    std::array<std::pair<const real_type *, Eigen::Index>, 26> source{};
    int i = 0;
    for_each_state_field(state, [&](const char *, const auto &field) {
      source[i++] = {field.data(), field.size()};
    });
    i = 0;
    for_each_field([&](const char *, auto &out) {
      const auto [data, size] = source[i++];
      std::copy_n(data, size, out.data() + k * size);
    });
  }

  // Calls f(name, array) for the 26 arrays, in the order of the state's fields.
  template <typename F>
  void for_each_field(F &&f) {
    f("p_total_pop", p_total_pop);
    f("births", births);
    f("p_total_pop_natural_deaths", p_total_pop_natural_deaths);
    f("p_hiv_pop", p_hiv_pop);
    f("p_hiv_pop_natural_deaths", p_hiv_pop_natural_deaths);
    f("h_hiv_adult", h_hiv_adult);
    f("h_art_adult", h_art_adult);
    f("h_hiv_deaths_no_art", h_hiv_deaths_no_art);
    f("p_infections", p_infections);
    f("h_hiv_deaths_art", h_hiv_deaths_art);
    f("h_art_initiation", h_art_initiation);
    f("p_hiv_deaths", p_hiv_deaths);
    f("hc1_hiv_pop", hc1_hiv_pop);
    f("hc2_hiv_pop", hc2_hiv_pop);
    f("hc1_art_pop", hc1_art_pop);
    f("hc2_art_pop", hc2_art_pop);
    f("hc1_noart_aids_deaths", hc1_noart_aids_deaths);
    f("hc2_noart_aids_deaths", hc2_noart_aids_deaths);
    f("hc1_art_aids_deaths", hc1_art_aids_deaths);
    f("hc2_art_aids_deaths", hc2_art_aids_deaths);
    f("hiv_births", hiv_births);
    f("hc_art_total", hc_art_total);
    f("hc_art_init", hc_art_init);
    f("hc_art_need_init", hc_art_need_init);
    f("ctx_need", ctx_need);
    f("ctx_mean", ctx_mean);
  }
};

// Refuses save steps that no year of the run fills, with the texts callers match on.
inline void check_save_steps(int proj_years, const std::vector<int> &save_steps) {
  for (const int s : save_steps) {
    if (s < 0) {
      throw std::runtime_error("Output step must be at least 0, got '" + std::to_string(s) +
                               "'.\n");
    }
    // Step proj_years is never projected, so its slice would stay zero.
    if (s >= proj_years) {
      throw std::runtime_error(
          "Output step can be at most number of time steps run which is '" +
          std::to_string(proj_years) + "', got step '" + std::to_string(s) + "'.\n");
    }
  }
}

// Projects steps 1 to proj_years - 1 from the base-year state and returns the saved steps.
template <typename ModelVariant, typename real_type>
RunOutput<ModelVariant, real_type> run_model(const Parameters<ModelVariant, real_type> &pars,
                                             int proj_years, std::vector<int> save_steps) {
  check_save_steps(proj_years, save_steps);
  auto curr = std::make_unique<OwnedState<ModelVariant, real_type>>();
  auto next = std::make_unique<OwnedState<ModelVariant, real_type>>();
  auto ws = std::make_unique<StepWorkspace<ModelVariant, real_type>>(pars.base.options);
  set_initial_state(curr->view(), pars);

  const auto n_save = static_cast<Eigen::Index>(save_steps.size());
  RunOutput<ModelVariant, real_type> out(n_save);
  for (Eigen::Index k = 0; k < n_save; ++k) {
    if (save_steps[k] == 0) out.save(curr->view(), k);
  }
  for (int t = 1; t < proj_years; ++t) {
    project_year(t, pars, curr->view(), next->view(), *ws);
    for (Eigen::Index k = 0; k < n_save; ++k) {
      if (save_steps[k] == t) out.save(next->view(), k);
    }
    std::swap(curr, next);
    next->clear();
    ws->reset();
  }
  return out;
}

}  // namespace tessavon
