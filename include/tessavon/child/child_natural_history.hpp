#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Survival and ageing of children living with HIV.
template <typename ModelVariant, typename real_type>
void age_children(int t, const Parameters<ModelVariant, real_type> &pars, const State<ModelVariant, real_type, false> &state_curr, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

// Progression and HIV mortality of children not on treatment.
template <typename ModelVariant, typename real_type>
void run_child_progression_and_mortality(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

// The year's HIV deaths of children into the all-ages deaths.
template <typename ModelVariant, typename real_type>
void add_child_hiv_deaths(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
