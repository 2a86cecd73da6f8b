#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Cotrimoxazole need and the resulting mortality multiplier of children.
template <typename ModelVariant, typename real_type>
void compute_cotrimoxazole(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
