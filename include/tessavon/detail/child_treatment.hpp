#pragma once

// The parts of child treatment (child/child_treatment.hpp).

#include <algorithm>

#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon {

namespace detail {

// Coarse age group of a child age, truncated to an index into the group arrays. The entry
// checks refuse values outside (-1, n_age_group); a caller writing into the array during a
// call gets group 0 rather than an index outside the arrays.
template <typename real_type>
int coarse_group(const Children<real_type> &c, int a) {
  const real_type g = c.hc_age_coarse(a);
  return g > -1 && g < n_age_group ? static_cast<int>(g) : 0;
}

// Adds every child not on treatment who is eligible for it into dest[hm, cat, a, s]:
// all children younger than the eligibility age, and from that age on those whose CD4
// category index is above the threshold of their age.
template <typename ModelVariant, typename real_type, typename Dest>
void add_eligible(int t, const Parameters<ModelVariant, real_type> &pars,
                  const State<ModelVariant, real_type, false> &state_next, Dest &dest) {
  const auto &c = pars.children.children;
  const auto &hc1 = state_next.children.hc1_hiv_pop;
  const auto &hc2 = state_next.children.hc2_hiv_pop;
  // Checked at entry; bounded here too, since the caller's array may change during a call.
  const int e = std::clamp(c.hc_art_elig_age(t), 0, n_child_age);

  for (int s = 0; s < n_sex; ++s) {
    if (e > 0) {
      for (int a = 0; a < std::min(e, n_hc1_age); ++a)
        for (int cat = 0; cat < n_transmission; ++cat)
          for (int hm = 0; hm < n_hc1_cd4; ++hm) dest(hm, cat, a, s) += hc1(hm, cat, a, s);
      for (int a = n_hc1_age; a < e; ++a)
        for (int cat = 0; cat < n_transmission; ++cat)
          for (int hm = 0; hm < n_hc2_cd4; ++hm)
            dest(hm, cat, a, s) += hc2(hm, cat, hc2_index(a), s);
    }
    for (int a = e; a < n_child_age; ++a) {
      const real_type d = c.hc_art_elig_cd4(a, t);
      for (int cat = 0; cat < n_transmission; ++cat) {
        if (a < n_hc1_age) {
          for (int hm = 0; hm < n_hc1_cd4; ++hm)
            if (hm > d) dest(hm, cat, a, s) += hc1(hm, cat, a, s);
        } else {
          for (int hm = 0; hm < n_hc2_cd4; ++hm)
            if (hm > d) dest(hm, cat, a, s) += hc2(hm, cat, hc2_index(a), s);
        }
      }
    }
  }
}

// Deaths on treatment in duration stage 0 (mean of the first two half-year rates) or
// stage 2, taken out of the stage and added to its death cell. Under 5 the sign test is on
// the deaths; from 5 on a population that is not positive has no mortality.
template <typename ModelVariant, typename real_type>
void apply_art_mortality(int t, int dur, const Parameters<ModelVariant, real_type> &pars,
                         State<ModelVariant, real_type, false> &state_next) {
  const auto &c = pars.children.children;
  const auto &rr = c.hc_art_mort_rr;
  auto &ch = state_next.children;
  auto rate_of = [&](const auto &mort, int hm, int ai, int a) {
    return dur == 0 ? (mort(hm, 0, ai) + mort(hm, 1, ai)) * (rr(0, a, t) * 0.5)
                    : mort(hm, 2, ai) * rr(2, a, t);
  };

  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4; ++hm)
      for (int a = 0; a < n_hc1_age; ++a) {
        const real_type deaths = rate_of(c.hc1_art_mort, hm, a, a) * ch.hc1_art_pop(dur, hm, a, s);
        if (deaths >= 0) {
          ch.hc1_art_pop(dur, hm, a, s) -= deaths;
          ch.hc1_art_aids_deaths(dur, hm, a, s) += deaths;
        }
      }
    for (int hm = 0; hm < n_hc2_cd4; ++hm)
      for (int a = n_hc1_age; a < n_child_age; ++a) {
        const real_type pop = ch.hc2_art_pop(dur, hm, hc2_index(a), s);
        const real_type rate =
            pop > 0 ? rate_of(c.hc2_art_mort, hm, hc2_index(a), a) : real_type(0);
        const real_type deaths = rate * pop;
        if (deaths >= 0) {
          ch.hc2_art_pop(dur, hm, hc2_index(a), s) -= deaths;
          ch.hc2_art_aids_deaths(dur, hm, hc2_index(a), s) += deaths;
        }
      }
  }
}

// Moves everybody in duration stage `from` to stage `to`. Under 5 only positive cells move;
// from 5 on every cell moves whatever its sign.
template <typename ModelVariant, typename real_type>
void move_art_stage(int from, int to, State<ModelVariant, real_type, false> &state_next) {
  auto &art1 = state_next.children.hc1_art_pop;
  auto &art2 = state_next.children.hc2_art_pop;
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_hc1_age; ++a)
      for (int hm = 0; hm < n_hc1_cd4; ++hm)
        if (art1(from, hm, a, s) > 0) {
          art1(to, hm, a, s) += art1(from, hm, a, s);
          art1(from, hm, a, s) = 0;
        }
    for (int a = n_hc1_age; a < n_child_age; ++a)
      for (int hm = 0; hm < n_hc2_cd4; ++hm) {
        art2(to, hm, hc2_index(a), s) += art2(from, hm, hc2_index(a), s);
        art2(from, hm, hc2_index(a), s) = 0;
      }
  }
}

// Calls f(a, value) for every cell on treatment (all dur, hm and sexes) of each age a.
template <typename ModelVariant, typename real_type, typename F>
void for_each_art_cell(const State<ModelVariant, real_type, false> &state, F &&f) {
  const auto &art1 = state.children.hc1_art_pop;
  const auto &art2 = state.children.hc2_art_pop;
  for (int a = 0; a < n_child_age; ++a)
    for (int s = 0; s < n_sex; ++s) {
      if (a < n_hc1_age) {
        for (int hm = 0; hm < n_hc1_cd4; ++hm)
          for (int dur = 0; dur < n_art_dur; ++dur) f(a, art1(dur, hm, a, s));
      } else {
        for (int hm = 0; hm < n_hc2_cd4; ++hm)
          for (int dur = 0; dur < n_art_dur; ++dur) f(a, art2(dur, hm, hc2_index(a), s));
      }
    }
}

}  // namespace detail

}  // namespace tessavon
