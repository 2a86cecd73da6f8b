#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/initial_state.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/project_single_year.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// The saved years of a run: every state field with a trailing axis over the save steps.
template <typename ModelVariant, typename real_type>
struct RunOutput {
  TensorX<real_type, 3> p_total_pop;
  TensorX<real_type, 1> births;
  TensorX<real_type, 3> p_total_pop_natural_deaths;
  TensorX<real_type, 3> p_hiv_pop;
  TensorX<real_type, 3> p_hiv_pop_natural_deaths;
  TensorX<real_type, 4> h_hiv_adult;
  TensorX<real_type, 5> h_art_adult;
  TensorX<real_type, 4> h_hiv_deaths_no_art;
  TensorX<real_type, 3> p_infections;
  TensorX<real_type, 5> h_hiv_deaths_art;
  TensorX<real_type, 4> h_art_initiation;
  TensorX<real_type, 3> p_hiv_deaths;
  TensorX<real_type, 5> hc1_hiv_pop;
  TensorX<real_type, 5> hc2_hiv_pop;
  TensorX<real_type, 5> hc1_art_pop;
  TensorX<real_type, 5> hc2_art_pop;
  TensorX<real_type, 5> hc1_noart_aids_deaths;
  TensorX<real_type, 5> hc2_noart_aids_deaths;
  TensorX<real_type, 5> hc1_art_aids_deaths;
  TensorX<real_type, 5> hc2_art_aids_deaths;
  TensorX<real_type, 1> hiv_births;
  TensorX<real_type, 2> hc_art_total;
  TensorX<real_type, 2> hc_art_init;
  TensorX<real_type, 5> hc_art_need_init;
  TensorX<real_type, 1> ctx_need;
  TensorX<real_type, 1> ctx_mean;

  // Every array shaped like the matching field of `like`, with n_save slices, all zero.
  RunOutput(const State<ModelVariant, real_type, false> &like, Eigen::Index n_save) {
    std::array<std::array<Eigen::Index, 4>, 26> field_dims{};
    int i = 0;
    for_each_state_field(like, [&](const char *, const auto &field) {
      constexpr int rank = std::decay_t<decltype(field)>::NumIndices;
      for (int d = 0; d < rank; ++d) field_dims[i][d] = field.dimension(d);
      ++i;
    });
    i = 0;
    for_each_field([&](const char *, auto &out) {
      using Out = std::decay_t<decltype(out)>;
      Eigen::array<Eigen::Index, Out::NumIndices> dims;
      // One-element fields give one value per slice; the others gain a trailing axis.
      const int lead = Out::NumIndices - 1;
      for (int d = 0; d < lead; ++d) dims[d] = field_dims[i][d];
      dims[lead] = n_save;
      ++i;
      out = Out(dims);
      out.setZero();
    });
  }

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
  RunOutput<ModelVariant, real_type> out(curr->view(), n_save);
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
