#pragma once

#include <type_traits>
#include <utility>

#include "tessavon/detail/art_initiation.hpp"
#include "tessavon/detail/stage_vectors.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// ART initiation of sub-step i (1 to hts_per_year). For each sex: the target on ART at the
// end of the sub-step, interpolated between the programme inputs of two consecutive years,
// minus those on ART then, is shared among the eligible cells by expected deaths (weight w)
// and by size (1 - w), and moved from h_hiv_change into duration stage 0 of h_art_change.
template <typename ModelVariant, typename real_type>
void run_art_initiation(int t, int i, const Parameters<ModelVariant, real_type> &pars,
                        State<ModelVariant, real_type, false> &state_next,
                        StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace detail;
  const auto &opts = pars.base.options;
  const auto &art = pars.base.art;
  const auto &mort = pars.base.natural_history.cd4_mortality;
  const auto &H = state_next.base.h_hiv_adult;
  const auto &A = state_next.base.h_art_adult;
  auto &dH = ws.adult.h_hiv_change;
  auto &dA = ws.adult.h_art_change;
  auto &eligible = ws.adult.h_art_eligible;
  auto &target = ws.adult.art_target_number;
  const int K = opts.hIDX_15PLUS;
  const int L = ws.adult.art_elig_stage;
  const int E = ws.adult.art_elig_stage_input;
  const real_type dt = opts.dt;
  const real_type w = art.initiation_mortality_weight;

  // Input years and weights around the end of the sub-step; the input of a year applies at
  // the middle of the following year.
  const real_type tau = i * dt;
  const bool early_half = tau < 0.5;
  const int y_early = early_half ? t - 2 : t - 1;
  const int y_late = early_half ? t - 1 : t;
  const real_type w_early = early_half ? 0.5 - tau : 1.5 - tau;
  const real_type w_late = early_half ? tau + 0.5 : tau - 0.5;
  const real_type b = early_half ? 0.5 : 1.5;

  // The totals of both sexes first: no sex's allocation changes what the other counts, and
  // going through the groups with both at once keeps their two long chains of additions
  // advancing side by side.
  EligibleTotals<real_type> totals[n_sex];
  if (K < n_hiv_age && L < n_cd4) {
    with_stage_constant(L, [&](auto first) {
      for (int ha = K; ha < n_hiv_age; ++ha) {
        for (int s = 0; s < n_sex; ++s) {
          add_eligible_column<first>(&H(0, ha, s), &A(0, 0, ha, s), &dA(0, 0, ha, s),
                                     &mort(0, ha, s), dt, &eligible(0, ha - K, s), totals[s]);
        }
      }
    });
  }

  for (int s = 0; s < n_sex; ++s) {
    const real_type T = totals[s].T;
    const real_type U = totals[s].U;
    const real_type M = totals[s].M;
    const bool pct_early = art.adults_on_art_is_percent(s, y_early) != 0;
    const bool pct_late = art.adults_on_art_is_percent(s, y_late) != 0;
    const real_type v_early = art.adults_on_art(s, y_early);
    const real_type v_late = art.adults_on_art(s, y_late);
    if (pct_early && pct_late) {
      const real_type cov = w_early * v_early + w_late * v_late;
      target = (U + T) * cov;
    } else if (!pct_early && !pct_late) {
      target = w_early * v_early + w_late * v_late;
    } else if (!pct_early && pct_late) {
      // Close the gap to the coverage in equal steps until it applies at time b.
      const real_type c = T / (U + T);
      const real_type g = (v_late - c) * dt / (b - (i - 1) * dt);
      target = (U + T) * (g + c);
    }
    // A coverage followed by a number keeps the latest target of the year.
    const real_type d = target;

    // Never negative; a target that is not a number starts nobody.
    const real_type n = d > T ? d - T : real_type(0);

    if (K < n_hiv_age && E < n_cd4 && U > 0) {
      const real_type by_size = (1 - w) / U;
      with_stage_constant(E, [&](auto first) {
        for (int ha = K; ha < n_hiv_age; ++ha) {
          start_column<first>(&H(0, ha, s), &mort(0, ha, s), &eligible(0, ha - K, s), n, U, M, w,
                              by_size, dt, &dH(0, ha, s), &dA(0, 0, ha, s),
                              &state_next.base.h_art_initiation(0, ha, s));
        }
      });
    }
  }
}

}  // namespace tessavon
