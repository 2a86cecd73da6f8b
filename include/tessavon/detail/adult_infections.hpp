#pragma once

// Helpers of the new adult infections (adult/adult_infections.hpp).

#include "tessavon/dimensions.hpp"

namespace tessavon {

namespace detail {

// Whether every adult HIV age group is one single year of age, as with the table of ones:
// group ha is then the single age p_idx_hiv_first_adult + ha.
inline constexpr bool single_year_groups = [] {
  for (int span : hiv_age_span) {
    if (span != 1) return false;
  }
  return true;
}();
// The infections and the sub-steps' HIV deaths run straight over the single ages of the
// groups rather than walking the table of spans.
static_assert(single_year_groups, "adult HIV age groups wider than one year");

// The new infections g of one HIV age group and sex, shared by initial CD4 stage, added to
// the group's rates of change dh.
template <typename real_type>
inline void add_by_cd4_stage(real_type g, const real_type *__restrict initial_share,
                             real_type *__restrict dh) {
  for (int hm = 0; hm < n_cd4; ++hm) dh[hm] = dh[hm] + g * initial_share[hm];
}

}  // namespace detail

}  // namespace tessavon
