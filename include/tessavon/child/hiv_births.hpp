#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Births to women living with HIV, computed from the female population living with HIV.
// Fertility age i is adult HIV age group i, the single age p_idx_hiv_first_adult + i.
template <typename ModelVariant, typename real_type>
void compute_hiv_births(int t, const Parameters<ModelVariant, real_type> &pars,
                        const State<ModelVariant, real_type, false> &state_curr,
                        State<ModelVariant, real_type, false> &state_next,
                        StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  constexpr int female = 1;
  const auto &c = pars.children.children;
  const auto &asfr = pars.base.demography.age_specific_fertility_rate;
  const int n = pars.base.options.p_fertility_age_groups;
  const int first_age = pars.base.options.p_idx_hiv_first_adult;
  const real_type laf = c.local_adj_factor;

  const auto &h_next = state_next.base.h_hiv_adult;
  const auto &h_curr = state_curr.base.h_hiv_adult;
  const auto &art_next = state_next.base.h_art_adult;
  const auto &art_curr = state_curr.base.h_art_adult;

  real_type fertility_sum = 0;
  for (int i = 0; i < n; ++i) fertility_sum += asfr(i, t);
  real_type hiv_births_sum = 0;

  if (n < 1) {
    state_next.children.hiv_births(0) = hiv_births_sum;
    return;
  }

  for (int i = 0; i < n; ++i) {
    // Women living with HIV of this age, untreated first, then the three duration stages.
    real_type hiv_women_next = 0;
    real_type hiv_women_curr = 0;
    for (int hm = 0; hm < n_cd4; ++hm) {
      hiv_women_next += h_next(hm, i, female);
      hiv_women_next += art_next(0, hm, i, female);
      hiv_women_next += art_next(1, hm, i, female);
      hiv_women_next += art_next(2, hm, i, female);
      hiv_women_curr += h_curr(hm, i, female);
      hiv_women_curr += art_curr(0, hm, i, female);
      hiv_women_curr += art_curr(1, hm, i, female);
      hiv_women_curr += art_curr(2, hm, i, female);
    }

    // An age without women gives a prevalence of 0 rather than a division by zero.
    const real_type women = state_next.base.p_total_pop(first_age + i, female);
    const real_type hiv_prevalence_women = women != 0 ? hiv_women_next / women : real_type(0);

    // Fertility multipliers weighted by the mean of the two year-end populations; the
    // first six months on treatment keep the untreated multipliers.
    auto avg = [](real_type next, real_type curr) { return (next + curr) * 0.5; };
    real_type relative_fertility = 0;
    for (int hm = 0; hm < n_cd4; ++hm) {
      relative_fertility += c.fert_mult_by_age(i) * laf * c.fert_mult_off_art(hm) *
                            avg(h_next(hm, i, female), h_curr(hm, i, female));
      relative_fertility += c.fert_mult_by_age(i) * laf * c.fert_mult_off_art(hm) *
                            avg(art_next(0, hm, i, female), art_curr(0, hm, i, female));
      relative_fertility +=
          c.fert_mult_on_art(i) * laf * avg(art_next(1, hm, i, female), art_curr(1, hm, i, female));
      relative_fertility +=
          c.fert_mult_on_art(i) * laf * avg(art_next(2, hm, i, female), art_curr(2, hm, i, female));
    }

    const real_type women_avg = (hiv_women_curr + hiv_women_next) * 0.5;
    if (hiv_women_next > 0) {
      relative_fertility = relative_fertility / women_avg;
    } else {
      relative_fertility = 1;
    }

    // Dividing by the fertility of the whole age group keeps the fertility of all women;
    // without an age pattern there are no births.
    real_type hiv_births_by_age = 0;
    if (fertility_sum != 0) {
      hiv_births_by_age = women_avg * c.total_fertility_rate(t) * relative_fertility /
                          (relative_fertility * hiv_prevalence_women + 1 - hiv_prevalence_women) *
                          asfr(i, t) / fertility_sum;
    }
    hiv_births_sum += hiv_births_by_age;
  }

  state_next.children.hiv_births(0) = hiv_births_sum;
}

}  // namespace tessavon
