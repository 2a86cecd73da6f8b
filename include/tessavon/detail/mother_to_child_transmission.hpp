#pragma once

// The parts of mother-to-child transmission (child/mother_to_child_transmission.hpp).

#include <array>
#include <cmath>

#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon {

namespace detail {

// Share of births whose mothers are on each prevention regimen.
template <typename real_type>
using Coverage = std::array<real_type, n_regimen>;

// CD4 shares of the mothers on no prevention regimen, and how many such mothers there are.
template <typename real_type>
struct MotherCd4Shares {
  real_type share_lt200 = 0;
  real_type share_200_349 = 0;
  real_type share_ge350 = 0;
  real_type share_lt350 = 0;
  real_type mothers_untreated = 0;
};

// Coverage of each regimen at delivery: percentages, or numbers of women scaled down to at
// most the births so that the shares sum to at most 1; regimens 4 and 5 lose the dropout
// before delivery.
template <typename ModelVariant, typename real_type>
Coverage<real_type> prevention_coverage(int t, const Parameters<ModelVariant, real_type> &pars,
                                        real_type hiv_births) {
  const auto &c = pars.children.children;
  real_type pmtct_sum = 0;
  for (int k = 0; k < n_regimen; ++k) pmtct_sum += c.PMTCT(k, t);
  const real_type pmtct_need = pmtct_sum > hiv_births ? pmtct_sum : hiv_births;
  Coverage<real_type> coverage;
  if (c.PMTCT_input_is_percent(t)) {
    for (int k = 0; k < n_regimen; ++k) coverage[k] = c.PMTCT(k, t) / 100;
  } else if (pmtct_sum == 0) {
    for (int k = 0; k < n_regimen; ++k) coverage[k] = 0;
  } else {
    const real_type r = pmtct_sum / pmtct_need;
    for (int k = 0; k < n_regimen; ++k) coverage[k] = (c.PMTCT(k, t) / pmtct_sum) * r;
  }
  coverage[4] *= c.PMTCT_dropout(0, t);
  coverage[5] *= c.PMTCT_dropout(1, t);
  return coverage;
}

// CD4 shares of the mothers on no prevention regimen: inputs, or from the untreated women
// of the fertility ages, 15 to 49, by CD4 stage.
template <typename ModelVariant, typename real_type>
MotherCd4Shares<real_type> mother_cd4_shares(
    int t, const Parameters<ModelVariant, real_type> &pars,
    const State<ModelVariant, real_type, false> &state_next) {
  constexpr int female = 1;
  const auto &c = pars.children.children;
  MotherCd4Shares<real_type> m;

  if (c.mat_prev_input(t)) {
    m.share_lt200 = c.prop_lt200(t);
    m.share_200_349 = 1 - c.prop_gte350(t) - c.prop_lt200(t);
    m.share_ge350 = c.prop_gte350(t);
    m.share_lt350 = 1 - c.prop_gte350(t);
    m.mothers_untreated = c.mat_hiv_births(t);
    return m;
  }

  real_type mothers_lt200 = 0, mothers_200_349 = 0, mothers_ge350 = 0;
  const auto &h = state_next.base.h_hiv_adult;
  for (int ha = 0; ha < n_fertility_age; ++ha) {
    mothers_lt200 += h(4, ha, female) + h(5, ha, female) + h(6, ha, female);
    mothers_200_349 += h(3, ha, female) + h(2, ha, female);
    mothers_ge350 += h(0, ha, female) + h(1, ha, female);
  }
  m.mothers_untreated = mothers_200_349 + mothers_ge350 + mothers_lt200;
  if (m.mothers_untreated > 0) {
    m.share_lt200 = mothers_lt200 / m.mothers_untreated;
    m.share_ge350 = mothers_ge350 / m.mothers_untreated;
    m.share_200_349 = mothers_200_349 / m.mothers_untreated;
    m.share_lt350 = m.share_lt200 + m.share_200_349;
  } else {
    m.share_200_349 = 1;
    m.share_lt350 = 1;
  }
  return m;
}

// Share of births infected around delivery.
template <typename ModelVariant, typename real_type>
real_type perinatal_rate(const Parameters<ModelVariant, real_type> &pars,
                         const Coverage<real_type> &coverage,
                         const MotherCd4Shares<real_type> &mothers) {
  const auto &c = pars.children.children;
  const auto &ptr = c.PMTCT_transmission_rate;
  const auto &vtr = c.vertical_transmission_rate;

  // Regimens 0 and 1 only work for mothers with CD4 of 350 or more: coverage beyond that
  // share raises their perinatal rate.
  const real_type cov01 = coverage[0] + coverage[1];
  const real_type g = mothers.share_ge350;
  real_type mult = 1;
  if (cov01 > g) mult = g > 0 ? 1 + (cov01 / g - 1) : 1;
  real_type perinatal[n_regimen];
  for (int k = 0; k < n_regimen; ++k) perinatal[k] = ptr(0, k, 0);
  perinatal[0] = ptr(0, 0, 0) * mult;
  perinatal[1] = ptr(0, 1, 0) * mult;

  real_type rate = 0;
  for (int k : {2, 3, 0, 1, 4, 5, 6}) rate += coverage[k] * perinatal[k];
  real_type total_coverage = 0;
  for (int k = 0; k < n_regimen; ++k) total_coverage += coverage[k];
  if (mothers.mothers_untreated > 0) {
    rate +=
        (g * vtr(0, 0) + (mothers.share_lt200 * vtr(4, 0) + mothers.share_200_349 * vtr(2, 0))) *
        (1 - total_coverage);
  }
  return rate;
}

// One two-month interval m: transmission under each regimen and without one, added to
// `rate`. at_risk is the share not yet infected on entry.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_interval(int t, int m, int dropout_row,
                                const Parameters<ModelVariant, real_type> &pars,
                                const Coverage<real_type> &coverage,
                                const MotherCd4Shares<real_type> &mothers, real_type at_risk,
                                real_type &rate) {
  const auto &c = pars.children.children;
  const auto &ptr = c.PMTCT_transmission_rate;
  const auto &vtr = c.vertical_transmission_rate;
  const real_type bf_art = c.breastfeeding_duration_art(m, t);
  const real_type bf_no_art = c.breastfeeding_duration_no_art(m, t);

  // Regimens 0 and 1 protect but add no transmission.
  at_risk -= coverage[0];
  at_risk -= coverage[1];

  real_type x = coverage[2];
  rate += ptr(0, 2, 1) * x * 2 * (1 - bf_art);
  at_risk -= x;

  x = coverage[3];
  rate += ptr(4, 3, 1) * x * 2 * (1 - bf_art);
  at_risk -= x;

  // Regimens 4 to 6 lose their mothers at the monthly dropout rate of the period.
  const real_type d = c.PMTCT_dropout(dropout_row, t);
  for (int k = 4; k < n_regimen; ++k) {
    x = d > 0 ? coverage[k] * std::pow(1 - 2 * d, m) : coverage[k];
    rate += (1 - bf_art) * 2 * x * ptr(4, k, 1);
    at_risk -= x;
  }

  if (at_risk < 0) at_risk = 0;

  if (bf_no_art < 1) {
    rate += (2 * mothers.share_200_349 * vtr(2, 1) + 2 * mothers.share_lt200 * vtr(4, 1) +
             2 * mothers.share_ge350 * vtr(0, 1)) *
            ((1 - bf_no_art) * at_risk);
  }
}

// Shares of births infected by breastfeeding in each period. Each interval of a period puts
// at risk the births not yet infected around delivery, in the period so far, or earlier.
template <typename real_type>
struct BreastfeedingRates {
  real_type months_0_5 = 0;
  real_type months_6_11 = 0;
  real_type months_12_23 = 0;
  real_type months_24_35 = 0;
};

// Months 0 to 5; the first interval counts a quarter.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_0_5(int t, const Parameters<ModelVariant, real_type> &pars,
                           const Coverage<real_type> &coverage,
                           const MotherCd4Shares<real_type> &mothers, real_type perinatal,
                           BreastfeedingRates<real_type> &bf) {
  for (int m = 0; m <= 2; ++m) {
    const real_type at_risk = 1 - perinatal - bf.months_0_5;
    add_breastfeeding_interval(t, m, 4, pars, coverage, mothers, at_risk, bf.months_0_5);
    if (m == 0) bf.months_0_5 *= 0.25;
  }
}

// Months 6 to 11.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_6_11(int t, const Parameters<ModelVariant, real_type> &pars,
                            const Coverage<real_type> &coverage,
                            const MotherCd4Shares<real_type> &mothers, real_type perinatal,
                            BreastfeedingRates<real_type> &bf) {
  for (int m = 3; m <= 5; ++m) {
    const real_type at_risk = 1 - perinatal - bf.months_6_11 - bf.months_0_5;
    add_breastfeeding_interval(t, m, 4, pars, coverage, mothers, at_risk, bf.months_6_11);
  }
}

// Months 12 to 23.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_12_23(int t, const Parameters<ModelVariant, real_type> &pars,
                             const Coverage<real_type> &coverage,
                             const MotherCd4Shares<real_type> &mothers, real_type perinatal,
                             BreastfeedingRates<real_type> &bf) {
  for (int m = 6; m <= 11; ++m) {
    const real_type at_risk = 1 - perinatal - bf.months_12_23 - bf.months_0_5 - bf.months_6_11;
    add_breastfeeding_interval(t, m, 5, pars, coverage, mothers, at_risk, bf.months_12_23);
  }
}

// Months 24 to 35.
template <typename ModelVariant, typename real_type>
void add_breastfeeding_24_35(int t, const Parameters<ModelVariant, real_type> &pars,
                             const Coverage<real_type> &coverage,
                             const MotherCd4Shares<real_type> &mothers, real_type perinatal,
                             BreastfeedingRates<real_type> &bf) {
  for (int m = 12; m < n_bf_interval; ++m) {
    const real_type at_risk =
        1 - perinatal - bf.months_24_35 - bf.months_0_5 - bf.months_6_11 - bf.months_12_23;
    add_breastfeeding_interval(t, m, 5, pars, coverage, mothers, at_risk, bf.months_24_35);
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

}  // namespace detail

}  // namespace tessavon
