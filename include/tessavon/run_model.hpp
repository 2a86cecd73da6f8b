#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A selection of state fields by position in declaration order: the fields a run's output
// keeps.
using FieldMask = std::bitset<std::size(state_field_names)>;

// Every state field.
inline FieldMask all_fields() { return FieldMask().set(); }

// The position of the state field of this name, or -1.
inline int state_field_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(state_field_names); ++i) {
    if (name == state_field_names[i]) return int(i);
  }
  return -1;
}

// The saved years of a run: every kept state field with a trailing axis over the save
// steps. The arrays share one allocation of the output's own, or sit in memory the caller
// provides. A field that is not kept has no memory at all: an array of extent 0 along the
// save axis.
template <typename ModelVariant, typename real_type>
class RunOutput {
  using I = Eigen::Index;
  static constexpr std::size_t n_fields = n_state_fields<ModelVariant, real_type>;
  static_assert(n_fields == std::size(state_field_names));

  std::vector<real_type> buffer_;
  std::size_t used_ = 0;
  I n_;
  FieldMask kept_;
  std::size_t taken_ = 0;  // fields given memory so far, while constructing

  // Marks the output's own buffer as the source of the fields' memory.
  struct OwnBuffer {};

  static std::size_t own_size(I n, const FieldMask &kept) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < n_fields; ++i) {
      if (kept[i]) size += std::size_t(state_field_sizes[i]) * std::size_t(n);
    }
    return size;
  }

  // Memory for the next field, with these axes and n slices: the next block of the own
  // buffer, or provide(dims); none when the field is not kept.
  template <typename Provide, typename... A>
  TensorMapX<real_type, int(sizeof...(A)) + 1> take(Provide &provide, Axes<A...>) {
    const bool keep = kept_[taken_++];
    const std::array<I, sizeof...(A) + 1> dims{A::extent..., keep ? n_ : I(0)};
    real_type *data = nullptr;
    if (keep) {
      if constexpr (std::is_same_v<Provide, OwnBuffer>) {
        data = buffer_.data() + used_;
        used_ += std::size_t(Axes<A...>::size) * std::size_t(n_);
      } else {
        data = provide(dims);
      }
    }
    return TensorMapX<real_type, int(sizeof...(A)) + 1>(data, dims);
  }

  // Calls f(index, name, array) for every field, kept or not.
  template <typename F>
  void for_each_array(F &&f) {
    std::size_t i = 0;
#define TESSAVON_OUTPUT_VISIT_(name, kind, axes, ...) f(i++, #name, name);
    TESSAVON_BASE_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_VISIT_, )
    TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_VISIT_, )
#undef TESSAVON_OUTPUT_VISIT_
  }

 public:
  // Every state field with a trailing axis over the save steps.
#define TESSAVON_OUTPUT_MEMBER_(name, kind, axes, ...) \
  TensorMapX<real_type, TESSAVON_SAVED_AXES_(axes)::rank + 1> name;
  TESSAVON_BASE_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_MEMBER_, )
  TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_MEMBER_, )
#undef TESSAVON_OUTPUT_MEMBER_

  // The kept fields, each with n slices, all zero, in one allocation of its own.
  explicit RunOutput(I n, const FieldMask &kept = all_fields())
      : RunOutput(n, own_size(n, kept), OwnBuffer{}, kept) {}

  // The kept fields over memory from provide(dims), called once per kept field in field
  // order with the field's extents (the last is n): column-major arrays that outlive the
  // output.
  template <typename Provide>
  RunOutput(I n, Provide provide, const FieldMask &kept = all_fields())
      : RunOutput(n, 0, provide, kept) {}

 private:
#define TESSAVON_OUTPUT_INIT_(name, kind, axes, ...) \
  , name(take(provide, TESSAVON_SAVED_AXES_(axes){}))
  template <typename Provide>
  RunOutput(I n, std::size_t own_size, Provide provide, const FieldMask &kept)
      : buffer_(own_size, real_type(0)),
        n_(n),
        kept_(kept) TESSAVON_BASE_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_INIT_, )
            TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_OUTPUT_INIT_, ) {}
#undef TESSAVON_OUTPUT_INIT_

 public:
  // The maps point into buffer_ or the caller's memory, neither of which moves; copies
  // would alias.
  RunOutput(RunOutput &&) = default;
  RunOutput(const RunOutput &) = delete;
  RunOutput &operator=(const RunOutput &) = delete;
  RunOutput &operator=(RunOutput &&) = delete;

  // The number of slices.
  I n_saved() const { return n_; }

  const FieldMask &kept() const { return kept_; }

  // The first value of the field at this position, nullptr when it is not kept.
  real_type *data(std::size_t field) {
    real_type *found = nullptr;
    for_each_array([&](std::size_t i, const char *, auto &array) {
      if (i == field) found = array.data();
    });
    return found;
  }

  // Copies every kept field of a state into slice k.
  void save(const State<ModelVariant, real_type, false> &state, Eigen::Index k) {
    std::array<const real_type *, n_fields> source{};
    std::size_t i = 0;
    for_each_state_field(state,
                         [&](const char *, const auto &field) { source[i++] = field.data(); });
    for_each_array([&](std::size_t j, const char *, auto &out) {
      if (!kept_[j]) return;
      std::copy_n(source[j], state_field_sizes[j], out.data() + k * state_field_sizes[j]);
    });
  }

  // Calls f(name, array) for every kept field, in the order of the state's fields.
  template <typename F>
  void for_each_field(F &&f) {
    for_each_array([&](std::size_t i, const char *name, auto &array) {
      if (kept_[i]) f(name, array);
    });
  }
};
#undef TESSAVON_SAVED_AXES_

// What a run needs besides its parameters and output: two states of its own and the step
// workspace. A batch keeps one for each worker, for all the runs of that worker.
template <typename ModelVariant, typename real_type>
class RunScratch {
 public:
  RunScratch() = default;
  RunScratch(const RunScratch &) = delete;
  RunScratch &operator=(const RunScratch &) = delete;

  std::array<OwnedState<ModelVariant, real_type>, 2> states;

  // The workspace, reset, with the extents these options need.
  StepWorkspace<ModelVariant, real_type> &workspace(const Options<real_type> &options) {
    if (workspace_ && workspace_->adult.h_art_eligible.dimension(1) == options.hAG_15plus) {
      workspace_->reset();
    } else {
      workspace_.emplace(options);
    }
    return *workspace_;
  }

 private:
  std::optional<StepWorkspace<ModelVariant, real_type>> workspace_;
};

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
      throw std::runtime_error("Output step can be at most number of time steps run which is '" +
                               std::to_string(proj_years) + "', got step '" + std::to_string(s) +
                               "'.\n");
    }
  }
}

// Projects steps 1 to proj_years - 1 from the base-year state into out, whose slices are the
// save steps; every slice is written. The kept fields of a saved step are projected straight
// into its slice, where the next year reads them; everything else goes through the two
// states of the scratch, taken in turn, so that step t - 1 survives while step t is
// projected. A step is copied only into a second slice of it. Nothing is allocated.
template <typename ModelVariant, typename real_type>
void run_model_into(const Parameters<ModelVariant, real_type> &pars, int proj_years,
                    const std::vector<int> &save_steps, RunOutput<ModelVariant, real_type> &out,
                    RunScratch<ModelVariant, real_type> &scratch) {
  using View = State<ModelVariant, real_type, false>;
  constexpr std::size_t n_fields = n_state_fields<ModelVariant, real_type>;
  check_save_steps(proj_years, save_steps);
  auto &ws = scratch.workspace(pars.base.options);
  const auto n_save = static_cast<Eigen::Index>(save_steps.size());

  std::array<real_type *, n_fields> own_data[2];
  for (int s = 0; s < 2; ++s) {
    std::size_t i = 0;
    for_each_state_field(scratch.states[s].view(),
                         [&](const char *, auto &field) { own_data[s][i++] = field.data(); });
  }
  std::array<real_type *, n_fields> out_data{};
  for (std::size_t i = 0; i < n_fields; ++i) out_data[i] = out.data(i);
  const FieldMask kept = out.kept();

  // The first slice that saves step t, or -1.
  auto slice_of = [&](int t) {
    for (Eigen::Index k = 0; k < n_save; ++k) {
      if (save_steps[k] == t) return k;
    }
    return Eigen::Index(-1);
  };

  // Where step t goes. Views of slices are kept in two places taken in turn, so that the
  // one of step t - 1 survives.
  std::optional<View> slice_views[2];
  int turn = 0;
  int own_index = 1;  // the own state of the latest step
  auto place = [&](int t) -> View & {
    own_index = 1 - own_index;
    const Eigen::Index k = slice_of(t);
    if (k < 0) return scratch.states[own_index].view();
    turn = 1 - turn;
    std::size_t i = 0;
    return slice_views[turn].emplace(make_state_view<ModelVariant, real_type>([&](std::size_t n) {
      real_type *p = kept[i] ? out_data[i] + k * Eigen::Index(n) : own_data[own_index][i];
      ++i;
      return p;
    }));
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
    project_year(t, pars, *curr, next, ws);
    ws.reset();
    copy_to_other_slices(t, next);
    curr = &next;
  }
}

// As above, with scratch of its own.
template <typename ModelVariant, typename real_type>
void run_model_into(const Parameters<ModelVariant, real_type> &pars, int proj_years,
                    const std::vector<int> &save_steps, RunOutput<ModelVariant, real_type> &out) {
  check_save_steps(proj_years, save_steps);
  auto scratch = std::make_unique<RunScratch<ModelVariant, real_type>>();
  run_model_into(pars, proj_years, save_steps, out, *scratch);
}

// Projects steps 1 to proj_years - 1 from the base-year state and returns the kept fields of
// the saved steps.
template <typename ModelVariant, typename real_type>
RunOutput<ModelVariant, real_type> run_model(const Parameters<ModelVariant, real_type> &pars,
                                             int proj_years, std::vector<int> save_steps,
                                             const FieldMask &kept = all_fields()) {
  check_save_steps(proj_years, save_steps);
  RunOutput<ModelVariant, real_type> out(static_cast<Eigen::Index>(save_steps.size()), kept);
  run_model_into(pars, proj_years, save_steps, out);
  return out;
}

}  // namespace tessavon
