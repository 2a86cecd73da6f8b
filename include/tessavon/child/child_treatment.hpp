#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Children not on treatment who are eligible for it, before progression and mortality.
template <typename ModelVariant, typename real_type>
void gather_eligible_children(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

// Treatment mortality and duration moves, need, targets and the number of starts.
template <typename ModelVariant, typename real_type>
void compute_child_art_starts(int t, const Parameters<ModelVariant, real_type> &pars, const State<ModelVariant, real_type, false> &state_curr, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

// The starts spread over ages and CD4 categories and moved onto treatment.
template <typename ModelVariant, typename real_type>
void spread_child_art_starts(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

// Mortality of the new starts, then the move to the last duration stage.
template <typename ModelVariant, typename real_type>
void finish_child_art_year(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
