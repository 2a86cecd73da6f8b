#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Infections of children through other routes, spread evenly over ages 0 to 4 and both
// sexes, in transmission category 0.
template <typename ModelVariant, typename real_type>
void add_other_route_infections(int t, const Parameters<ModelVariant, real_type> &pars,
                                const State<ModelVariant, real_type, false> & /*state_curr*/,
                                State<ModelVariant, real_type, false> &state_next,
                                StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  const auto &c = pars.children.children;
  if (!(c.hc_nosocomial(t) > 0)) return;

  const real_type x = c.hc_nosocomial(t) / (n_hc1_age * n_sex);
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_hc1_age; ++a) {
      state_next.base.p_infections(a, s) += x;
      state_next.base.p_hiv_pop(a, s) += x;
      for (int hm = 0; hm < n_hc1_cd4; ++hm) {
        if (c.hc1_cd4_dist(hm) > 0)
          state_next.children.hc1_hiv_pop(hm, 0, a, s) += c.hc1_cd4_dist(hm) * x;
      }
    }
  }
}

}  // namespace tessavon
