#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/initial_state.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/project_single_year.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// The axes of a state field in a run's output, before the axis of save steps: a single
// number becomes one value per save step.
template <typename FieldAxes>
struct SavedAxes {
  using type = FieldAxes;
};
template <>
struct SavedAxes<Axes<One>> {
  using type = Axes<>;
};
template <typename FieldAxes>
using saved_axes_t = typename SavedAxes<FieldAxes>::type;
#define TESSAVON_SAVED_AXES_(axes) saved_axes_t<Axes<TESSAVON_UNPAREN axes>>

// The saved years of a run: every state field with a trailing axis over the save steps. The
// arrays share one allocation of the output's own, or sit in memory the caller provides.
template <typename ModelVariant, typename real_type>
class RunOutput {
  using I = Eigen::Index;

  std::vector<real_type> buffer_;
  std::size_t used_ = 0;
  I n_;

  // Marks the output's own buffer as the source of the fields' memory.
  struct OwnBuffer {};

  // Memory for a field with these axes and n slices: the next block of the own buffer, or
  // provide(dims).
  template <typename Provide, typename... A>
  TensorMapX<real_type, int(sizeof...(A)) + 1> take(Provide &provide, Axes<A...>) {
    const std::array<I, sizeof...(A) + 1> dims{A::extent..., n_};
    real_type *data;
    if constexpr (std::is_same_v<Provide, OwnBuffer>) {
      data = buffer_.data() + used_;
      used_ += std::size_t(Axes<A...>::size) * std::size_t(n_);
    } else {
      data = provide(dims);
    }
    return TensorMapX<real_type, int(sizeof...(A)) + 1>(data, dims);
  }

 public:
  // Every state field with a trailing axis over the save steps.
#define TESSAVON_OUTPUT_MEMBER_(name, kind, axes, ...) \
  TensorMapX<real_type, TESSAVON_SAVED_AXES_(axes)::rank + 1> name;
  TESSAVON_BASE_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_MEMBER_, )
  TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_MEMBER_, )
#undef TESSAVON_OUTPUT_MEMBER_

  // The fields of a state, each with n slices, all zero, in one allocation of its own.
  explicit RunOutput(I n)
      : RunOutput(n, OwnedState<ModelVariant, real_type>::size * std::size_t(n), OwnBuffer{}) {}

  // The fields over memory from provide(dims), called once per field in field order with
  // the field's extents (the last is n): column-major arrays that outlive the output.
  template <typename Provide>
  RunOutput(I n, Provide provide) : RunOutput(n, 0, provide) {}

 private:
#define TESSAVON_OUTPUT_INIT_(name, kind, axes, ...) \
  , name(take(provide, TESSAVON_SAVED_AXES_(axes){}))
  template <typename Provide>
  RunOutput(I n, std::size_t own_size, Provide provide)
      : buffer_(own_size, real_type(0)),
        n_(n) TESSAVON_BASE_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_INIT_, )
            TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_INIT_, ) {}
#undef TESSAVON_OUTPUT_INIT_

 public:
  // The maps point into buffer_ or the caller's memory, neither of which moves; copies
  // would alias.
  RunOutput(RunOutput &&) = default;
  RunOutput(const RunOutput &) = delete;
  RunOutput &operator=(const RunOutput &) = delete;
  RunOutput &operator=(RunOutput &&) = delete;

  // Slice k of every field, as a state the stages can write into.
  State<ModelVariant, real_type, false> slice(I k) {
    std::array<real_type *, n_state_fields<ModelVariant, real_type>> at{};
    int i = 0;
    for_each_field(
        [&](const char *, auto &field) { at[i++] = field.data() + k * (field.size() / n_); });
    i = 0;
    return make_state_view<ModelVariant, real_type>([&](std::size_t) { return at[i++]; });
  }

  // Copies every field of a state into slice k.
  void save(const State<ModelVariant, real_type, false> &state, Eigen::Index k) {
    std::array<std::pair<const real_type *, Eigen::Index>, n_state_fields<ModelVariant, real_type>>
        source{};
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

  // Calls f(name, array) for every array, in the order of the state's fields.
  template <typename F>
  void for_each_field(F &&f) {
#define TESSAVON_OUTPUT_VISIT_(name, kind, axes, ...) f(#name, name);
    TESSAVON_BASE_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_VISIT_, )
    TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_VISIT_, )
#undef TESSAVON_OUTPUT_VISIT_
  }
};
#undef TESSAVON_SAVED_AXES_

// Refuses save steps that no year of the run fills, with the texts callers match on.
inline void check_save_steps(int proj_years, const std::vector<int> &save_steps) {
  for (const int s : save_steps) {
    if (s < 0) {
      throw std::runtime_error("Output step must be at least 0, got '" + std::to_string(s) +
                               "'.\n");
    }
    // Step proj_years is never projected, so its slice would never be written.
    if (s == proj_years) {
      throw std::runtime_error(
          "Output step must be less than the number of time steps run, which is '" +
          std::to_string(proj_years) + "', got step '" + std::to_string(s) + "'.\n");
    }
    // Callers may match this text, so it stays as it was.
    if (s > proj_years) {
      throw std::runtime_error(
          "Output step can be at most number of time steps run which is '" +
          std::to_string(proj_years) + "', got step '" + std::to_string(s) + "'.\n");
    }
  }
}

// Projects steps 1 to proj_years - 1 from the base-year state into out, whose slices are the
// save steps; every slice is written. A saved step is projected straight into its slice,
// where the next year reads it; the other steps go through two states of the run's own,
// taken in turn and cleared before use. A step is copied only into a second slice of it.
template <typename ModelVariant, typename real_type>
void run_model_into(const Parameters<ModelVariant, real_type> &pars, int proj_years,
                    const std::vector<int> &save_steps, RunOutput<ModelVariant, real_type> &out) {
  using View = State<ModelVariant, real_type, false>;
  check_save_steps(proj_years, save_steps);
  auto own = std::make_unique<std::array<OwnedState<ModelVariant, real_type>, 2>>();
  auto ws = std::make_unique<StepWorkspace<ModelVariant, real_type>>(pars.base.options);
  const auto n_save = static_cast<Eigen::Index>(save_steps.size());

  // The first slice that saves step t, or -1.
  auto slice_of = [&](int t) {
    for (Eigen::Index k = 0; k < n_save; ++k) {
      if (save_steps[k] == t) return k;
    }
    return Eigen::Index(-1);
  };

  // Where step t goes: its first slice, or the own state that does not hold step t - 1.
  // Views of slices are kept in two places taken in turn, so that of step t - 1 survives.
  std::optional<View> slice_views[2];
  int turn = 0;
  int own_index = 1;  // the own state of the latest step, -1 when that is in a slice
  auto place = [&](int t) -> View & {
    const Eigen::Index k = slice_of(t);
    if (k < 0) {
      own_index = own_index == 0 ? 1 : 0;
      return (*own)[own_index].view();
    }
    own_index = -1;
    turn = 1 - turn;
    return slice_views[turn].emplace(out.slice(k));
  };
  auto copy_to_other_slices = [&](int t, const View &state) {
    const Eigen::Index first = slice_of(t);
    for (Eigen::Index k = first + 1; first >= 0 && k < n_save; ++k) {
      if (save_steps[k] == t) out.save(state, k);
    }
  };

  View *curr = &place(0);
  clear_state(*curr);
  set_initial_state(*curr, pars);
  copy_to_other_slices(0, *curr);
  for (int t = 1; t < proj_years; ++t) {
    View &next = place(t);
    clear_state(next);
    project_year(t, pars, *curr, next, *ws);
    ws->reset();
    copy_to_other_slices(t, next);
    curr = &next;
  }
}

// Projects steps 1 to proj_years - 1 from the base-year state and returns the saved steps.
template <typename ModelVariant, typename real_type>
RunOutput<ModelVariant, real_type> run_model(const Parameters<ModelVariant, real_type> &pars,
                                             int proj_years, std::vector<int> save_steps) {
  check_save_steps(proj_years, save_steps);
  RunOutput<ModelVariant, real_type> out(static_cast<Eigen::Index>(save_steps.size()));
  run_model_into(pars, proj_years, save_steps, out);
  return out;
}

}  // namespace tessavon
