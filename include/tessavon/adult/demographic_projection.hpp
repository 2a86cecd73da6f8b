#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Survival, net migration and births of the whole population (first stage of a year).
// Leaves the net-migration rate of ages 1 to 80 in the workspace for the HIV population.
template <typename ModelVariant, typename real_type>
void run_demographic_projection(int t, const Parameters<ModelVariant, real_type> &pars,
                                const State<ModelVariant, real_type, false> &state_curr,
                                State<ModelVariant, real_type, false> &state_next,
                                StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &opts = pars.base.options;
  const auto &dem = pars.base.demography;
  const auto &sx = dem.survival_probability;
  const auto &mig = dem.net_migration;
  const auto &C = state_curr.base.p_total_pop;
  auto &P = state_next.base.p_total_pop;
  auto &D = state_next.base.p_total_pop_natural_deaths;
  auto &migration_rate = ws.adult.migration_rate;
  constexpr int open_age = n_age - 1;

  // Survival and ageing; the survivors of age 79 and of the open group form age 80. Each
  // sex's ages are contiguous in every array, the inputs of year t included.
  for (int s = 0; s < n_sex; ++s) {
    const real_type *surv = &sx(0, s, t);
    const real_type *c = &C(0, s);
    real_type *p = &P(0, s);
    real_type *d = &D(0, s);
    for (int a = 1; a < n_age; ++a) {
      d[a] = (1 - surv[a]) * c[a - 1];
      p[a] = c[a - 1] - d[a];
    }
    const real_type d_open = (1 - surv[n_age]) * c[open_age];
    d[open_age] = d[open_age] + d_open;
    p[open_age] = (c[open_age] - d_open) + p[open_age];
  }

  // Net migration as a rate on the cohort after survival; an empty cohort gets rate 0.
  for (int s = 0; s < n_sex; ++s) {
    const real_type *surv = &sx(0, s, t);
    const real_type *migrants = &mig(0, s, t);
    real_type *p = &P(0, s);
    real_type *rate = &migration_rate(0, s);
    for (int a = 1; a < open_age; ++a) {
      const real_type r = p[a] == 0 ? real_type(0) : (1 + surv[a]) * migrants[a] * 0.5 / p[a];
      rate[a] = r;
      p[a] = (r + 1) * p[a];
    }
    // The open group weights its migrants by its own deaths and survivors.
    const real_type r =
        P(open_age, s) == 0
            ? real_type(0)
            : ((0.5 * D(open_age, s) + P(open_age, s)) / (D(open_age, s) + P(open_age, s))) *
                  mig(open_age, s, t) / P(open_age, s);
    migration_rate(open_age, s) = r;
    P(open_age, s) = (r + 1) * P(open_age, s);
  }

  // Births, on the mean of the women of fertility age at the start and end of the year.
  const int f = opts.p_idx_fertility_first;
  const int n = opts.p_fertility_age_groups;
  auto &births = state_next.base.births(0);
  births = 0;
  for (int a = f; a < f + n; ++a) {
    births = births + (C(a, 1) + P(a, 1)) * 0.5 * dem.age_specific_fertility_rate(a - f, t);
  }

  // The cohort born during the year; migration is skipped when no newborn survives.
  for (int s = 0; s < n_sex; ++s) {
    const real_type B = births * dem.births_sex_prop(s, t);
    D(0, s) = (1 - sx(0, s, t)) * B;
    P(0, s) = B * sx(0, s, t);
    if (P(0, s) != 0) {
      P(0, s) = ((2 * sx(0, s, t) + 1) * mig(0, s, t) / 3 / P(0, s) + 1) * P(0, s);
    }
  }
}

}  // namespace tessavon
