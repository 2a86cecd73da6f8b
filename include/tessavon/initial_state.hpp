#pragma once

#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon {

// Step 0 of a projection: the base-year population. Nothing else of the state is touched.
template <typename ModelVariant, typename real_type>
void set_initial_state(State<ModelVariant, real_type, false> &state,
                       const Parameters<ModelVariant, real_type> &pars) {
  const auto &base_pop = pars.base.demography.base_pop;
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_age; ++a) {
      state.base.p_total_pop(a, s) = base_pop(a, s);
    }
  }
}

}  // namespace tessavon
