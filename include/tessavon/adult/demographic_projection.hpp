#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Survival, net migration and births of the whole population (first stage of a year).
template <typename ModelVariant, typename real_type>
void run_demographic_projection(int t, const Parameters<ModelVariant, real_type> &pars, const State<ModelVariant, real_type, false> &state_curr, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
