#pragma once

#include <cmath>

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

namespace mtct_detail {

// CD4 shares of the mothers on no prevention regimen: inputs, or from the untreated women
// aged 15 to 49 by CD4 stage.
template <typename ModelVariant, typename real_type>
void compute_mother_cd4_shares(int t, const Parameters<ModelVariant, real_type> &pars,
                               const State<ModelVariant, real_type, false> &state_next,
                               ChildWorkspace<real_type> &w) {
  constexpr int female = 1;
  constexpr int n_mother_ages = 35;
  const auto &c = pars.children.children;

  if (c.mat_prev_input(t)) {
    w.share_lt200 = c.prop_lt200(t);
    w.share_200_349 = 1 - c.prop_gte350(t) - c.prop_lt200(t);
    w.share_ge350 = c.prop_gte350(t);
    w.share_lt350 = 1 - c.prop_gte350(t);
    w.mothers_untreated = c.mat_hiv_births(t);
    return;
  }

  w.mothers_lt200 = w.mothers_200_349 = w.mothers_ge350 = w.mothers_untreated = 0;
  w.share_lt200 = w.share_200_349 = w.share_ge350 = w.share_lt350 = 0;
  const auto &h = state_next.base.h_hiv_adult;
  for (int ha = 0; ha < n_mother_ages; ++ha) {
    w.mothers_lt200 += h(4, ha, female) + h(5, ha, female) + h(6, ha, female);
    w.mothers_200_349 += h(3, ha, female) + h(2, ha, female);
    w.mothers_ge350 += h(0, ha, female) + h(1, ha, female);
  }
  w.mothers_untreated = w.mothers_200_349 + w.mothers_ge350 + w.mothers_lt200;
  if (w.mothers_untreated > 0) {
    w.share_lt200 = w.mothers_lt200 / w.mothers_untreated;
    w.share_ge350 = w.mothers_ge350 / w.mothers_untreated;
    w.share_200_349 = w.mothers_200_349 / w.mothers_untreated;
    w.share_lt350 = w.share_lt200 + w.share_200_349;
  } else {
    w.share_200_349 = 1;
    w.share_lt350 = 1;
  }
}

// One two-month interval m: transmission under each regimen and without one, added to
// `rate`. bf_at_risk must hold the share not yet infected on entry.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_interval(int t, int m, int dropout_row,
                                const Parameters<ModelVariant, real_type> &pars,
                                ChildWorkspace<real_type> &w, real_type &rate) {
  const auto &c = pars.children.children;
  const auto &ptr = c.PMTCT_transmission_rate;
  const auto &vtr = c.vertical_transmission_rate;
  const real_type bf_art = c.breastfeeding_duration_art(m, t);
  const real_type bf_no_art = c.breastfeeding_duration_no_art(m, t);

  // Regimens 0 and 1 protect but add no transmission.
  w.bf_at_risk -= w.pmtct_coverage(0);
  w.bf_at_risk -= w.pmtct_coverage(1);

  real_type x = w.pmtct_coverage(2);
  rate += ptr(0, 2, 1) * x * 2 * (1 - bf_art);
  w.bf_at_risk -= x;

  x = w.pmtct_coverage(3);
  rate += ptr(4, 3, 1) * x * 2 * (1 - bf_art);
  w.bf_at_risk -= x;

  // Regimens 4 to 6 lose their mothers at the monthly dropout rate of the period.
  const real_type d = c.PMTCT_dropout(dropout_row, t);
  for (int k = 4; k <= 6; ++k) {
    x = d > 0 ? w.pmtct_coverage(k) * std::pow(1 - 2 * d, m) : w.pmtct_coverage(k);
    rate += (1 - bf_art) * 2 * x * ptr(4, k, 1);
    w.bf_at_risk -= x;
  }

  if (w.bf_at_risk < 0) w.bf_at_risk = 0;

  if (bf_no_art < 1) {
    rate += (2 * w.share_200_349 * vtr(2, 1) + 2 * w.share_lt200 * vtr(4, 1) +
             2 * w.share_ge350 * vtr(0, 1)) *
            ((1 - bf_no_art) * w.bf_at_risk);
  }
}

// Months 0 to 5; the first interval counts a quarter.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_0_5(int t, const Parameters<ModelVariant, real_type> &pars,
                           ChildWorkspace<real_type> &w) {
  for (int m = 0; m <= 2; ++m) {
    w.bf_at_risk = 1 - w.perinatal_rate - w.bf_rate_0_5;
    add_breastfeeding_interval(t, m, 4, pars, w, w.bf_rate_0_5);
    if (m == 0) w.bf_rate_0_5 *= 0.25;
  }
}

// Months 6 to 11.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_6_11(int t, const Parameters<ModelVariant, real_type> &pars,
                            ChildWorkspace<real_type> &w) {
  for (int m = 3; m <= 5; ++m) {
    w.bf_at_risk = 1 - w.perinatal_rate - w.bf_rate_6_11 - w.bf_rate_0_5;
    add_breastfeeding_interval(t, m, 4, pars, w, w.bf_rate_6_11);
  }
}

// Months 12 to 23.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_12_23(int t, const Parameters<ModelVariant, real_type> &pars,
                             ChildWorkspace<real_type> &w) {
  for (int m = 6; m <= 11; ++m) {
    w.bf_at_risk = 1 - w.perinatal_rate - w.bf_rate_12_23 - w.bf_rate_0_5 - w.bf_rate_6_11;
    add_breastfeeding_interval(t, m, 5, pars, w, w.bf_rate_12_23);
  }
}

// Months 24 to 35.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_24_35(int t, const Parameters<ModelVariant, real_type> &pars,
                             ChildWorkspace<real_type> &w) {
  for (int m = 12; m <= 17; ++m) {
    w.bf_at_risk = 1 - w.perinatal_rate - w.bf_rate_24_35 - w.bf_rate_0_5 - w.bf_rate_6_11 -
                   w.bf_rate_12_23;
    add_breastfeeding_interval(t, m, 5, pars, w, w.bf_rate_24_35);
  }
}

// Infections at age 0 in transmission category cat, at the share `rate` of the births.
template <typename ModelVariant, typename real_type>
void add_infant_infections(int t, const Parameters<ModelVariant, real_type> &pars,
                           State<ModelVariant, real_type, false> &state_next, int cat,
                           real_type hiv_births, real_type rate) {
  const auto &c = pars.children.children;
  const auto &sex_prop = pars.base.demography.births_sex_prop;
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4; ++hm) {
      state_next.children.hc1_hiv_pop(hm, cat, 0, s) +=
          sex_prop(s, t) * hiv_births * c.hc1_cd4_dist(hm) * rate;
    }
    state_next.base.p_hiv_pop(0, s) += rate * sex_prop(s, t) * hiv_births;
    state_next.base.p_infections(0, s) += rate * sex_prop(s, t) * hiv_births;
  }
}

}  // namespace mtct_detail

// Infections of children around delivery and during breastfeeding.
template <typename ModelVariant, typename real_type>
void run_mother_to_child_transmission(int t, const Parameters<ModelVariant, real_type> &pars, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  const real_type hiv_births = state_next.children.hiv_births(0);
  if (!(hiv_births > 0)) return;

  const auto &c = pars.children.children;
  const auto &ptr = c.PMTCT_transmission_rate;
  const auto &vtr = c.vertical_transmission_rate;
  const auto &sex_prop = pars.base.demography.births_sex_prop;
  auto &w = ws.child;
  auto &hc1 = state_next.children.hc1_hiv_pop;
  auto &p_hiv = state_next.base.p_hiv_pop;
  auto &p_inf = state_next.base.p_infections;
  const auto &p_total = state_next.base.p_total_pop;

  // Share of births whose mothers are on each regimen; numbers above the births are scaled
  // down so that the shares sum to at most 1.
  w.pmtct_sum = 0;
  for (int k = 0; k < 7; ++k) w.pmtct_sum += c.PMTCT(k, t);
  w.pmtct_need = w.pmtct_sum > hiv_births ? w.pmtct_sum : hiv_births;
  if (c.PMTCT_input_is_percent(t)) {
    for (int k = 0; k < 7; ++k) w.pmtct_coverage(k) = c.PMTCT(k, t) / 100;
  } else if (w.pmtct_sum == 0) {
    for (int k = 0; k < 7; ++k) w.pmtct_coverage(k) = 0;
  } else {
    const real_type r = w.pmtct_sum / w.pmtct_need;
    for (int k = 0; k < 7; ++k) w.pmtct_coverage(k) = (c.PMTCT(k, t) / w.pmtct_sum) * r;
  }
  w.pmtct_coverage(4) *= c.PMTCT_dropout(0, t);
  w.pmtct_coverage(5) *= c.PMTCT_dropout(1, t);

  mtct_detail::compute_mother_cd4_shares(t, pars, state_next, w);

  // Regimens 0 and 1 only work for mothers with CD4 of 350 or more: coverage beyond that
  // share raises their perinatal rate.
  const real_type cov01 = w.pmtct_coverage(0) + w.pmtct_coverage(1);
  const real_type g = w.share_ge350;
  real_type mult = 1;
  if (cov01 > g) mult = g > 0 ? 1 + (cov01 / g - 1) : 1;
  real_type perinatal[7];
  for (int k = 0; k < 7; ++k) perinatal[k] = ptr(0, k, 0);
  perinatal[0] = ptr(0, 0, 0) * mult;
  perinatal[1] = ptr(0, 1, 0) * mult;

  w.perinatal_rate = 0;
  for (int k : {2, 3, 0, 1, 4, 5, 6}) w.perinatal_rate += w.pmtct_coverage(k) * perinatal[k];
  w.total_coverage = 0;
  for (int k = 0; k < 7; ++k) w.total_coverage += w.pmtct_coverage(k);
  if (w.mothers_untreated > 0) {
    w.perinatal_rate +=
        (g * vtr(0, 0) + (w.share_lt200 * vtr(4, 0) + w.share_200_349 * vtr(2, 0))) *
        (1 - w.total_coverage);
  }

  // Perinatal infections: category 0, age 0.
  const real_type p = w.perinatal_rate;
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
  mtct_detail::compute_mother_cd4_shares(t, pars, state_next, w);
  for (int k = 0; k < 7; ++k) w.pmtct_coverage(k) *= (1 - ptr(4, k, 0));

  mtct_detail::add_breastfeeding_0_5(t, pars, w);
  mtct_detail::add_infant_infections(t, pars, state_next, 1, hiv_births, w.bf_rate_0_5);
  mtct_detail::add_breastfeeding_6_11(t, pars, w);
  mtct_detail::add_infant_infections(t, pars, state_next, 2, hiv_births, w.bf_rate_6_11);
  mtct_detail::add_breastfeeding_12_23(t, pars, w);
  mtct_detail::add_breastfeeding_24_35(t, pars, w);

  // Infections after the first year enter ages 1 and 2, split by sex like the children of
  // that age without HIV; the female split sees the male infections already added. An age
  // with no such children gets none.
  auto uninfected = [&](int a) {
    return p_total(a, 0) + p_total(a, 1) - (p_hiv(a, 0) + p_hiv(a, 1));
  };
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4; ++hm) {
      if (uninfected(1) != 0) {
        const real_type x = hiv_births * c.hc1_cd4_dist(hm) * w.bf_rate_12_23 *
                            (p_total(1, s) - p_hiv(1, s)) / uninfected(1);
        hc1(hm, 3, 1, s) += x;
        p_inf(1, s) += x;
      }
      if (uninfected(2) != 0) {
        const real_type x = hiv_births * c.hc1_cd4_dist(hm) * w.bf_rate_24_35 *
                            (p_total(2, s) - p_hiv(2, s)) / uninfected(2);
        hc1(hm, 3, 2, s) += x;
        p_inf(2, s) += x;
      }
    }
    if (uninfected(1) != 0)
      p_hiv(1, s) += (p_total(1, s) - p_hiv(1, s)) * hiv_births * w.bf_rate_12_23 / uninfected(1);
    if (uninfected(2) != 0)
      p_hiv(2, s) += (p_total(2, s) - p_hiv(2, s)) * hiv_births * w.bf_rate_24_35 / uninfected(2);
  }
}

}  // namespace tessavon
