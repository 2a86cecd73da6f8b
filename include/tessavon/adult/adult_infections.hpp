#pragma once

#include <array>

#include "tessavon/detail/adult_infections.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Incidence rate of each sex for the year, from the rate of both sexes (total_rate, plus the
// transmission term), the female-to-male ratio and the HIV-negative population of the
// reference ages at the start of the year.
template <typename ModelVariant, typename real_type>
void compute_adult_incidence_rates(int t, const Parameters<ModelVariant, real_type> &pars,
                                   const State<ModelVariant, real_type, false> &state_curr,
                                   StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &opts = pars.base.options;
  const auto &inc = pars.base.incidence;
  auto &X = ws.adult.incidence_pop_by_sex;
  auto &r = ws.adult.incidence_rate_by_sex;
  const int F = opts.adult_incidence_first_age_group;
  const int N = opts.pAG_INCIDPOP;

  for (int s = 0; s < n_sex; ++s) {
    for (int a = F; a < F + N; ++a) {
      X(s) = X(s) + (state_curr.base.p_total_pop(a, s) - state_curr.base.p_hiv_pop(a, s));
    }
  }

  real_type R = inc.total_rate(t);
  const real_type beta = inc.transmission_rate(t);
  // Infections from the epidemic itself: the transmission rate times the infectious share of
  // the reference ages, each adult on ART counting as relative_infectiousness_art of one.
  // Skipped at a rate of 0, so that total_rate alone gives the same bits as without it.
  if (beta != 0) {
    const int first = opts.p_idx_hiv_first_adult;
    const auto &art = state_curr.base.h_art_adult;
    real_type N_ref = 0;
    real_type P = 0;
    real_type A = 0;
    for (int s = 0; s < n_sex; ++s) {
      for (int a = F; a < F + N; ++a) {
        N_ref = N_ref + state_curr.base.p_total_pop(a, s);
        P = P + state_curr.base.p_hiv_pop(a, s);
        for (int hm = 0; hm < n_cd4; ++hm) {
          for (int hu = 0; hu < n_art_dur; ++hu) A = A + art(hu, hm, a - first, s);
        }
      }
    }
    // Nobody in the reference ages: nobody to transmit.
    if (N_ref != 0) {
      R = R + beta * (P - A + inc.relative_infectiousness_art * A) / N_ref;
    }
  }
  const real_type k = inc.relative_risk_sex(t);
  const real_type T = X(0) + X(1);
  const real_type Q = k * X(1) + X(0);
  // Nobody HIV-negative in the reference ages: no infections this year.
  r(0) = Q == 0 ? real_type(0) : R * T / Q;
  r(1) = Q == 0 ? real_type(0) : R * k * T / Q;
}

// New infections of one sub-step: each sex's rate spread over ages 15 to 80 by relative
// risk, so that the reference ages receive r * X per year. Adds the infections to
// p_infections and p_hiv_pop (times dt) and, by initial CD4 stage, to h_hiv_change.
template <typename ModelVariant, typename real_type>
void add_adult_infections(int t, const Parameters<ModelVariant, real_type> &pars,
                          State<ModelVariant, real_type, false> &state_next,
                          StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace detail;
  const auto &opts = pars.base.options;
  const auto &rr = pars.base.incidence.relative_risk_age;
  const auto &cd4_init = pars.base.natural_history.cd4_initial_distribution;
  const auto &X = ws.adult.incidence_pop_by_sex;
  const auto &r = ws.adult.incidence_rate_by_sex;
  auto &susceptible = ws.adult.p_susceptible;
  auto &infections = ws.adult.p_new_infections;
  auto &dH = ws.adult.h_hiv_change;
  auto &total = state_next.base.p_total_pop;
  auto &hiv = state_next.base.p_hiv_pop;
  const int F = opts.adult_incidence_first_age_group;
  const int N = opts.pAG_INCIDPOP;
  const real_type dt = opts.dt;

  // A sex with no risk-weighted susceptibles gets no infections this sub-step.
  std::array<bool, n_sex> any_infections{};
  for (int s = 0; s < n_sex; ++s) {
    susceptible.setZero();
    real_type *sus = susceptible.data();
    const real_type *pt = &total(0, s);
    const real_type *ph = &hiv(0, s);
    // risk[a - F] is the relative risk of age a.
    const real_type *risk = &rr(0, s, t);
    real_type *inf = &infections(0, s);
    real_type W = 0;
    for (int a = F; a < n_age; ++a) sus[a] = pt[a] - ph[a];
    for (int a = F; a < F + N; ++a) W = W + risk[a - F] * sus[a];
    any_infections[s] = W != 0;
    if (any_infections[s]) {
      const real_type rs = r(s);
      const real_type Xs = X(s);
      for (int a = F; a < n_age; ++a) inf[a] = rs * sus[a] * risk[a - F] * Xs / W;
    } else {
      for (int a = F; a < n_age; ++a) inf[a] = 0;
    }
  }

  for (int s = 0; s < n_sex; ++s) {
    if (!any_infections[s]) continue;
    const real_type *inf = &infections(0, s);
    real_type *recorded = &state_next.base.p_infections(0, s);
    real_type *ph = &hiv(0, s);
    const int first = opts.p_idx_hiv_first_adult;
    for (int a = first; a < first + n_hiv_age; ++a) {
      recorded[a] = recorded[a] + inf[a] * dt;
      ph[a] = ph[a] + dt * inf[a];
    }
    // The group's sum over its one age, from 0.
    for (int ha = 0; ha < n_hiv_age; ++ha) {
      add_by_cd4_stage(real_type(0) + inf[first + ha], &cd4_init(0, ha, s), &dH(0, ha, s));
    }
  }
}

}  // namespace tessavon
