#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// The adult HIV sub-steps of the year: natural history, infections and treatment.
template <typename ModelVariant, typename real_type>
void run_adult_hiv_substeps(int t, const Parameters<ModelVariant, real_type> &pars, const State<ModelVariant, real_type, false> &state_curr, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
