#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Births to women living with HIV, computed from the female population living with HIV.
template <typename ModelVariant, typename real_type>
void compute_hiv_births(int t, const Parameters<ModelVariant, real_type> &pars, const State<ModelVariant, real_type, false> &state_curr, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
