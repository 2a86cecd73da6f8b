#pragma once

#include <algorithm>

#include "tessavon/detail/child_treatment.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Children not on treatment who are eligible for it, before progression and mortality.
template <typename ModelVariant, typename real_type>
void gather_eligible_children(int t, const Parameters<ModelVariant, real_type> &pars,
                              const State<ModelVariant, real_type, false> & /*state_curr*/,
                              State<ModelVariant, real_type, false> &state_next,
                              StepWorkspace<ModelVariant, real_type> &ws) {
  detail::add_eligible(t, pars, state_next, ws.child.hc_eligible);
}

// Treatment mortality and duration moves, need, targets and the number of starts.
template <typename ModelVariant, typename real_type>
void compute_child_art_starts(int t, const Parameters<ModelVariant, real_type> &pars,
                              const State<ModelVariant, real_type, false> &state_curr,
                              State<ModelVariant, real_type, false> &state_next,
                              StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace detail;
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
  for (int g = 1; g < n_age_group; ++g)
    w.art_base_by_group(g) += w.need_by_group(g) + w.on_art_by_group(g) + w.art_deaths_by_group(g);
  for (int g = 1; g < n_age_group; ++g) w.need_by_group(0) += w.need_by_group(g);
  for (int g = 1; g < n_age_group; ++g) w.on_art_by_group(0) += w.on_art_by_group(g);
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
    for (int g = 1; g < n_age_group; ++g) w.art_target_prev(g) = val(g, prev);
  } else {
    // Split last year's all-children target by the ages of last year's children on
    // treatment; with nobody on treatment the group targets are 0.
    for_each_art_cell(state_curr,
                      [&](int a, real_type x) { w.art_target_prev(coarse_group(c, a)) += x; });
    const real_type f[n_age_group] = {0, w.art_target_prev(1), w.art_target_prev(2),
                                      w.art_target_prev(3)};
    const real_type m = f[1] + f[2] + f[3];
    w.art_target_prev(0) = m;
    for (int g = 1; g < n_age_group; ++g) {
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

  for (int g = 0; g < n_age_group; ++g)
    w.art_target_curr(g) = c.hc_art_isperc(t) ? val(g, t) * w.art_base_by_group(g) : val(g, t);

  // Starts: the mid-year target less those on treatment, never negative, at most the need.
  for (int g = 0; g < n_age_group; ++g) {
    ch.hc_art_init(g) = std::max(
        real_type(0), (w.art_target_prev(g) + w.art_target_curr(g)) * 0.5 - w.on_art_by_group(g));
    ch.hc_art_init(g) = std::min(ch.hc_art_init(g), w.need_by_group(g));
  }
}

// The starts spread over ages by the age weights and over CD4 categories by need, and
// moved onto treatment (duration stage 0). The transmission category is not kept.
template <typename ModelVariant, typename real_type>
void spread_child_art_starts(int t, const Parameters<ModelVariant, real_type> &pars,
                             const State<ModelVariant, real_type, false> & /*state_curr*/,
                             State<ModelVariant, real_type, false> &state_next,
                             StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace detail;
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
    for (int g = 1; g < n_age_group; ++g)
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
                           const State<ModelVariant, real_type, false> & /*state_curr*/,
                           State<ModelVariant, real_type, false> &state_next,
                           StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  detail::apply_art_mortality(t, 0, pars, state_next);
  detail::move_art_stage(1, 2, state_next);
}

}  // namespace tessavon
