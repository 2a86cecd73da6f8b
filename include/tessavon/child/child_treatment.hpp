#pragma once

#include <algorithm>

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

namespace child_art_detail {

// Coarse age group of a child age, truncated to an index into the group arrays. The entry
// checks refuse values outside (-1, 4); a caller writing into the array during a call gets
// group 0 rather than an index outside the arrays.
template <typename real_type>
int coarse_group(const Children<real_type> &c, int a) {
  const real_type g = c.hc_age_coarse(a);
  return g > -1 && g < 4 ? static_cast<int>(g) : 0;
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

}  // namespace child_art_detail

// Children not on treatment who are eligible for it, before progression and mortality.
template <typename ModelVariant, typename real_type>
void gather_eligible_children(int t, const Parameters<ModelVariant, real_type> &pars,
                              State<ModelVariant, real_type, false> &state_next,
                              StepWorkspace<ModelVariant, real_type> &ws) {
  child_art_detail::add_eligible(t, pars, state_next, ws.child.hc_eligible);
}

// Treatment mortality and duration moves, need, targets and the number of starts.
template <typename ModelVariant, typename real_type>
void compute_child_art_starts(int t, const Parameters<ModelVariant, real_type> &pars,
                              const State<ModelVariant, real_type, false> &state_curr,
                              State<ModelVariant, real_type, false> &state_next,
                              StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace child_art_detail;
  const auto &c = pars.children.children;
  auto &w = ws.child;
  auto &ch = state_next.children;

  // Last year's starts die at the stage-0 rate and move on; then stage-2 mortality.
  apply_art_mortality(t, 0, pars, state_next);
  move_art_stage(0, 1, state_next);
  apply_art_mortality(t, 2, pars, state_next);

  // Deaths on treatment so far this year, by coarse group.
  for (int a = 0; a < n_child_age; ++a)
    for (int s = 0; s < n_sex; ++s) {
      if (a < n_hc1_age) {
        for (int hm = 0; hm < n_hc1_cd4; ++hm)
          for (int dur = 0; dur < n_art_dur; ++dur)
            w.art_deaths_by_group(coarse_group(c, a)) += ch.hc1_art_aids_deaths(dur, hm, a, s);
      } else {
        for (int hm = 0; hm < n_hc2_cd4; ++hm)
          for (int dur = 0; dur < n_art_dur; ++dur)
            w.art_deaths_by_group(coarse_group(c, a)) +=
                ch.hc2_art_aids_deaths(dur, hm, hc2_index(a), s);
      }
    }
  w.art_deaths_by_group(0) =
      w.art_deaths_by_group(1) + w.art_deaths_by_group(2) + w.art_deaths_by_group(3);

  // Eligible children not on treatment, after this year's progression and mortality.
  add_eligible(t, pars, state_next, ch.hc_art_need_init);
  for (int a = 0; a < n_child_age; ++a)
    for (int s = 0; s < n_sex; ++s) {
      const int n_hm = a < n_hc1_age ? n_hc1_cd4 : n_hc2_cd4;
      // The need of one age and sex, summed over its cells, then added to its group.
      real_type need = 0;
      for (int cat = 0; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hm; ++hm) need += ch.hc_art_need_init(hm, cat, a, s);
      w.need_by_group(coarse_group(c, a)) += need;
    }

  for_each_art_cell(state_next,
                    [&](int a, real_type x) { w.on_art_by_group(coarse_group(c, a)) += x; });

  // All-children totals, and the bases of targets given as shares.
  for (int g = 1; g <= 3; ++g)
    w.art_base_by_group(g) += w.need_by_group(g) + w.on_art_by_group(g) + w.art_deaths_by_group(g);
  for (int g = 1; g <= 3; ++g) w.need_by_group(0) += w.need_by_group(g);
  for (int g = 1; g <= 3; ++g) w.on_art_by_group(0) += w.on_art_by_group(g);
  w.art_base_by_group(0) = w.on_art_by_group(0) + w.need_by_group(0) + w.art_deaths_by_group(0);

  // Last year's target, in numbers, in the form (all children or by group) of this year.
  const int prev = t - 1;
  const auto &val = c.hc_art_val;
  if (!c.hc_art_is_age_spec(t)) {
    if (c.hc_art_isperc(prev)) {
      w.art_target_prev(0) = val(0, prev) * w.art_base_by_group(0);
    } else if (c.hc_art_is_age_spec(prev)) {
      w.art_target_prev(0) = val(2, prev) + val(1, prev) + val(3, prev);
    } else {
      w.art_target_prev(0) = val(0, prev);
    }
  } else if (c.hc_art_is_age_spec(prev)) {
    for (int g = 1; g <= 3; ++g) w.art_target_prev(g) = val(g, prev);
  } else {
    // Split last year's all-children target by the ages of last year's children on
    // treatment; with nobody on treatment the group targets are 0.
    for_each_art_cell(state_curr,
                      [&](int a, real_type x) { w.art_target_prev(coarse_group(c, a)) += x; });
    const real_type f[4] = {0, w.art_target_prev(1), w.art_target_prev(2), w.art_target_prev(3)};
    const real_type m = f[1] + f[2] + f[3];
    w.art_target_prev(0) = m;
    for (int g = 1; g <= 3; ++g) {
      if (m == 0) {
        w.art_target_prev(g) = 0;
      } else if (c.hc_art_isperc(prev)) {
        w.art_target_prev(g) =
            (w.art_deaths_by_group(g) + w.art_base_by_group(0)) * val(0, prev) * f[g] / m;
      } else {
        w.art_target_prev(g) = f[g] / m * val(0, prev);
      }
    }
  }

  for (int g = 0; g < 4; ++g)
    w.art_target_curr(g) = c.hc_art_isperc(t) ? val(g, t) * w.art_base_by_group(g) : val(g, t);

  // Starts: the mid-year target less those on treatment, never negative, at most the need.
  for (int g = 0; g < 4; ++g) {
    ch.hc_art_init(g) = std::max(
        real_type(0), (w.art_target_prev(g) + w.art_target_curr(g)) * 0.5 - w.on_art_by_group(g));
    ch.hc_art_init(g) = std::min(ch.hc_art_init(g), w.need_by_group(g));
  }
}

// The starts spread over ages by the age weights and over CD4 categories by need, and
// moved onto treatment (duration stage 0). The transmission category is not kept.
template <typename ModelVariant, typename real_type>
void spread_child_art_starts(int t, const Parameters<ModelVariant, real_type> &pars,
                             State<ModelVariant, real_type, false> &state_next,
                             StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace child_art_detail;
  const auto &c = pars.children.children;
  auto &w = ws.child;
  auto &ch = state_next.children;
  const auto &need = ch.hc_art_need_init;
  const bool by_group = c.hc_art_is_age_spec(t) != 0;

  // Weighted eligible children, into group 0 or by coarse group.
  for (int s = 0; s < n_sex; ++s)
    for (int a = 0; a < n_child_age; ++a) {
      const int g = by_group ? coarse_group(c, a) : 0;
      for (int cat = 0; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hc1_cd4; ++hm)
          w.init_weight_sum(g) += need(hm, cat, a, s) * c.hc_art_init_dist(a, t);
    }

  bool any_target;
  if (!by_group) {
    w.init_ratio(0) =
        w.init_weight_sum(0) == 0 ? real_type(1) : ch.hc_art_init(0) / w.init_weight_sum(0);
    any_target = c.hc_art_val(0, t) > 0;
  } else {
    for (int g = 1; g <= 3; ++g)
      w.init_ratio(g) =
          w.init_weight_sum(g) == 0 ? real_type(1) : ch.hc_art_init(g) / w.init_weight_sum(g);
    any_target =
        c.hc_art_val(0, t) + c.hc_art_val(1, t) + c.hc_art_val(2, t) + c.hc_art_val(3, t) > 0;
  }

  for (int s = 0; s < n_sex; ++s)
    for (int cat = 0; cat < n_transmission; ++cat)
      for (int a = 0; a < n_child_age; ++a) {
        const int g = by_group ? coarse_group(c, a) : 0;
        const real_type k = any_target
                                ? std::min(real_type(1), w.init_ratio(g) * c.hc_art_init_dist(a, t))
                                : real_type(0);
        if (a < n_hc1_age) {
          for (int hm = 0; hm < n_hc1_cd4; ++hm) {
            const real_type n = k * need(hm, cat, a, s);
            ch.hc1_art_pop(0, hm, a, s) += n;
            ch.hc1_hiv_pop(hm, cat, a, s) -= n;
          }
        } else {
          for (int hm = 0; hm < n_hc2_cd4; ++hm) {
            const real_type n = k * need(hm, cat, a, s);
            ch.hc2_art_pop(0, hm, hc2_index(a), s) += n;
            ch.hc2_hiv_pop(hm, cat, hc2_index(a), s) -= n;
          }
        }
      }
}

// Mortality of the new starts, then the move to the last duration stage: at the end of the
// year stage 0 holds the year's starts and stage 2 everybody else on treatment.
template <typename ModelVariant, typename real_type>
void finish_child_art_year(int t, const Parameters<ModelVariant, real_type> &pars,
                           State<ModelVariant, real_type, false> &state_next,
                           StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  child_art_detail::apply_art_mortality(t, 0, pars, state_next);
  child_art_detail::move_art_stage(1, 2, state_next);
}

}  // namespace tessavon
