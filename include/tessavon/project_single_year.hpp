#pragma once

#include <memory>

#include "tessavon/adult/adult_hiv_substeps.hpp"
#include "tessavon/adult/demographic_projection.hpp"
#include "tessavon/adult/hiv_population_ageing.hpp"
#include "tessavon/child/child_natural_history.hpp"
#include "tessavon/child/child_treatment.hpp"
#include "tessavon/child/cotrimoxazole.hpp"
#include "tessavon/child/hiv_births.hpp"
#include "tessavon/child/mother_to_child_transmission.hpp"
#include "tessavon/child/other_route_infections.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Runs the stages of year t in order. Expects a freshly reset workspace and a zeroed
// state_next; the run calls it directly with the workspace it keeps for all years.
template <typename ModelVariant, typename real_type>
void project_year(int t, const Parameters<ModelVariant, real_type> &pars,
                  const State<ModelVariant, real_type, false> &state_curr,
                  State<ModelVariant, real_type, false> &state_next,
                  StepWorkspace<ModelVariant, real_type> &ws) {
  // Adult model.
  run_demographic_projection(t, pars, state_curr, state_next, ws);
  age_hiv_population(t, pars, state_curr, state_next, ws);
  collect_child_entrants(t, pars, state_curr, state_next, ws);
  age_hiv_adults(t, pars, state_curr, state_next, ws);
  apply_hiv_deaths_and_migration(t, pars, state_curr, state_next, ws);
  run_adult_hiv_substeps(t, pars, state_curr, state_next, ws);

  // Child model.
  const auto &children = pars.children.children;
  age_children(t, pars, state_curr, state_next, ws);
  if (children.mat_prev_input(t)) {
    state_next.children.hiv_births(0) = children.mat_hiv_births(t);
  } else {
    compute_hiv_births(t, pars, state_curr, state_next, ws);
  }
  run_mother_to_child_transmission(t, pars, state_curr, state_next, ws);
  gather_eligible_children(t, pars, state_curr, state_next, ws);
  compute_cotrimoxazole(t, pars, state_curr, state_next, ws);
  run_child_progression_and_mortality(t, pars, state_curr, state_next, ws);
  const bool art_year = t > pars.base.options.ts_art_start;
  if (art_year) {
    compute_child_art_starts(t, pars, state_curr, state_next, ws);
    spread_child_art_starts(t, pars, state_curr, state_next, ws);
    finish_child_art_year(t, pars, state_curr, state_next, ws);
  }
  // Every year, so that children who die before treatment exists leave the living too.
  add_child_hiv_deaths(t, pars, state_curr, state_next, ws);
  if (art_year) add_other_route_infections(t, pars, state_curr, state_next, ws);
}

// Projects year t from state_curr into state_next. state_next is cleared first, since
// several stages add into it.
template <typename ModelVariant, typename real_type>
void project_single_year(int t, const Parameters<ModelVariant, real_type> &pars,
                         const State<ModelVariant, real_type, false> &state_curr,
                         State<ModelVariant, real_type, false> &state_next) {
  clear_state(state_next);
  auto ws = std::make_unique<StepWorkspace<ModelVariant, real_type>>(pars.base.options);
  project_year(t, pars, state_curr, state_next, *ws);
}

}  // namespace tessavon
