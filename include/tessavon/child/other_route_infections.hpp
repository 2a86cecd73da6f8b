#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Infections of children through other routes.
template <typename ModelVariant, typename real_type>
void add_other_route_infections(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next) {
  // Not built yet.
  (void)t, (void)pars, (void)state_next;
}

}  // namespace tessavon
