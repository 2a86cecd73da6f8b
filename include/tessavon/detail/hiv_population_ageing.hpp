#pragma once

// The column kernels of the ageing of adults living with HIV (adult/hiv_population_ageing.hpp).

namespace tessavon {

namespace detail {

// One column (all stages of an HIV age group and sex) after ageing: those arriving from
// the group below (share `up` of it) plus those who stay (share `stay`).
template <int n, typename real_type>
inline void age_column(const real_type *__restrict below, const real_type *__restrict here,
                       real_type up, real_type stay, real_type *__restrict out) {
  for (int k = 0; k < n; ++k) out[k] = below[k] * up + stay * here[k];
}

// x *= f over one column.
template <int n, typename real_type>
inline void scale_column(real_type *__restrict x, real_type f) {
  for (int k = 0; k < n; ++k) x[k] = x[k] * f;
}

}  // namespace detail

}  // namespace tessavon
