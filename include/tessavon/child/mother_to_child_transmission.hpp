/*
 * Turns births to mothers with HIV into child infections for one time step, all written into
 * state_next. Coverage and the mothers' CD4 shares first give a perinatal rate, which is applied
 * at age 0. The same inputs, with coverage reduced, then feed the breastfeeding rates by months
 * since birth. Infections from the first two windows go in through add_infant_infections, and
 * those from the later two are split by sex here at ages 1 and 2.
 */
#pragma once

#include <array>
#include <cmath>

#include "tessavon/detail/mother_to_child_transmission.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Infections of children around delivery and during breastfeeding.
template <typename ModelVariant, typename real_type>
void run_mother_to_child_transmission(int t, const Parameters<ModelVariant, real_type> &pars,
                                      const State<ModelVariant, real_type, false> & /*state_curr*/,
                                      State<ModelVariant, real_type, false> &state_next,
                                      StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  using namespace detail;
  const real_type hiv_births = state_next.children.hiv_births(0);
  // Written as a negated comparison so that a NaN count returns too, as does zero.
  if (!(hiv_births > 0)) return;

  const auto &c = pars.children.children;
  const auto &ptr = c.PMTCT_transmission_rate;
  const auto &sex_prop = pars.base.demography.births_sex_prop;
  auto &hc1 = state_next.children.hc1_hiv_pop;
  auto &p_hiv = state_next.base.p_hiv_pop;
  auto &p_inf = state_next.base.p_infections;
  const auto &p_total = state_next.base.p_total_pop;

  Coverage<real_type> coverage = prevention_coverage(t, pars, hiv_births);
  MotherCd4Shares<real_type> mothers = mother_cd4_shares(t, pars, state_next);
  const real_type p = perinatal_rate(pars, coverage, mothers);

  // Perinatal infections: category 0, age 0.
  const real_type b0 = sex_prop(0, t);
  for (int hm = 0; hm < n_hc1_cd4; ++hm)
    hc1(hm, 0, 0, 0) += hiv_births * p * b0 * c.hc1_cd4_dist(hm);
  p_hiv(0, 0) += hiv_births * p * b0;
  p_inf(0, 0) += hiv_births * p * b0;
  for (int hm = 0; hm < n_hc1_cd4; ++hm)
    hc1(hm, 0, 0, 1) += hiv_births * p * (1 - b0) * c.hc1_cd4_dist(hm);
  p_hiv(0, 1) += hiv_births * p * sex_prop(1, t);
  p_inf(0, 1) += hiv_births * p * sex_prop(1, t);

  // Coverage that carries on into breastfeeding.
  mothers = mother_cd4_shares(t, pars, state_next);
  // Has to follow perinatal_rate, which takes the coverage before this reduction. A coverage of
  // 0.4 with a rate of 0.05 carries on as 0.38.
  for (int k = 0; k < n_regimen; ++k) coverage[k] *= (1 - ptr(4, k, 0));

  BreastfeedingRates<real_type> bf;
  add_breastfeeding_0_5(t, pars, coverage, mothers, p, bf);
  add_infant_infections(t, pars, state_next, 1, hiv_births, bf.months_0_5);
  add_breastfeeding_6_11(t, pars, coverage, mothers, p, bf);
  add_infant_infections(t, pars, state_next, 2, hiv_births, bf.months_6_11);
  add_breastfeeding_12_23(t, pars, coverage, mothers, p, bf);
  add_breastfeeding_24_35(t, pars, coverage, mothers, p, bf);

  // Infections after the first year enter ages 1 and 2, split by sex like the children of
  // that age without HIV; the female split sees the male infections already added. An age
  // with no such children gets none.
  auto uninfected = [&](int a) {
    return p_total(a, 0) + p_total(a, 1) - (p_hiv(a, 0) + p_hiv(a, 1));
  };
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4; ++hm) {
      // Guards the division below.
      if (uninfected(1) != 0) {
        const real_type x = hiv_births * c.hc1_cd4_dist(hm) * bf.months_12_23 *
                            (p_total(1, s) - p_hiv(1, s)) / uninfected(1);
        hc1(hm, 3, 1, s) += x;
        // Built up one CD4 share at a time, whereas p_hiv_pop gets the whole amount at once below,
        // so the two agree only if hc1_cd4_dist sums to 1.
        p_inf(1, s) += x;
      }
      if (uninfected(2) != 0) {
        const real_type x = hiv_births * c.hc1_cd4_dist(hm) * bf.months_24_35 *
                            (p_total(2, s) - p_hiv(2, s)) / uninfected(2);
        hc1(hm, 3, 2, s) += x;
        p_inf(2, s) += x;
      }
    }
    // Kept outside the CD4 loop so that every stage is split by the same uninfected count. With 50
    // uninfected of each sex and 10 infections, males get 5, then females 50 * 10 / 95, about
    // 5.26.
    if (uninfected(1) != 0)
      p_hiv(1, s) += (p_total(1, s) - p_hiv(1, s)) * hiv_births * bf.months_12_23 / uninfected(1);
    if (uninfected(2) != 0)
      p_hiv(2, s) += (p_total(2, s) - p_hiv(2, s)) * hiv_births * bf.months_24_35 / uninfected(2);
  }
}

}  // namespace tessavon
