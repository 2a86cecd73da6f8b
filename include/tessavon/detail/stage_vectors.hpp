#pragma once

// Low-level helpers of the adult sub-step stages (art_initiation.hpp, adult_hiv_substeps.hpp):
// compile-time stage bounds and pairs of values in one vector register.

#include <type_traits>
#include <utility>

#include "tessavon/dimensions.hpp"

namespace tessavon {

namespace detail {

template <typename F, int... stages>
inline void with_stage_constant(int stage, F &f, std::integer_sequence<int, stages...>) {
  ((stage == stages ? (f(std::integral_constant<int, stages>{}), true) : false) || ...);
}

// Calls f(std::integral_constant<int, stage>{}) for a stage from 0 to n_cd4 (n_cd4: none),
// so that the loops over the stages from `stage` on get compile-time bounds and straight
// code; the sub-steps run such loops thousands of times a year on columns of only n_cd4.
template <typename F>
inline void with_stage_constant(int stage, F &&f) {
  with_stage_constant(stage, f, std::make_integer_sequence<int, n_cd4 + 1>{});
}

// Two values operated on together (GCC's and Clang's vector extension): each operator acts
// on both as the scalar operator would, to the same IEEE result bit for bit, and the pair
// lives in one SSE2 register. Used where a loop over the stages runs as two chains of
// additions side by side, or divides: one division of a pair costs what a division of a
// single value does, and division is the slowest operation of the sub-steps.
template <typename real_type>
struct PairOf {
  typedef real_type type __attribute__((vector_size(2 * sizeof(real_type))));
};
template <typename real_type>
using pair_of = typename PairOf<real_type>::type;

// x as a value of type V, a real_type or a pair of real_type (both lanes x).
template <typename V, typename real_type>
inline V splat(real_type x) {
  if constexpr (std::is_same_v<V, real_type>) {
    return x;
  } else {
    return V{x, x};
  }
}

// out[k] = num[k] / den[k] for k = first to n - 1, where den is an array or one value for
// all, two quotients at a time.
template <int first, int n, typename real_type, typename Den>
inline void divide(const real_type *num, Den den, real_type *out) {
  using pair = pair_of<real_type>;
  auto den_at = [den](int k) {
    if constexpr (std::is_pointer_v<Den>) {
      return den[k];
    } else {
      return den;
    }
  };
  int k = first;
  for (; k + 1 < n; k += 2) {
    const pair a = {num[k], num[k + 1]};
    const pair b = {den_at(k), den_at(k + 1)};
    const pair q = a / b;
    out[k] = q[0];
    out[k + 1] = q[1];
  }
  for (; k < n; ++k) out[k] = num[k] / den_at(k);
}

}  // namespace detail

}  // namespace tessavon
