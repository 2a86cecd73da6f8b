#pragma once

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

  for (int s = 0; s < n_sex; ++s) {
    // T: on ART at the end of the sub-step before initiation; U: eligible untreated;
    // M: their expected deaths per year.
    real_type T = 0;
    real_type U = 0;
    real_type M = 0;
    if (K < n_hiv_age && L < n_cd4) {
      for (int ha = K; ha < n_hiv_age; ++ha) {
        for (int hm = L; hm < n_cd4; ++hm) {
          eligible(hm, ha - K) = H(hm, ha, s);
          U = U + H(hm, ha, s);
          M = M + eligible(hm, ha - K) * mort(hm, ha, s);
          for (int hu = 0; hu < n_art_dur; ++hu) {
            T = T + (dA(hu, hm, ha, s) * dt + A(hu, hm, ha, s));
          }
        }
      }
    }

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
      for (int ha = K; ha < n_hiv_age; ++ha) {
        for (int hm = E; hm < n_cd4; ++hm) {
          const real_type e = eligible(hm, ha - K);
          // Without expected deaths to rank by, everything goes by eligible population.
          real_type x = M == 0 ? n * e / U : (mort(hm, ha, s) * w / M + (1 - w) / U) * (n * e);
          // No more than the cell's eligible now, nor its untreated at the end of the sub-step.
          if (e < x) x = e;
          const real_type z = dH(hm, ha, s) * dt + H(hm, ha, s);
          if (z < x) x = z;
          dH(hm, ha, s) = dH(hm, ha, s) - x / dt;
          dA(0, hm, ha, s) = x / dt + dA(0, hm, ha, s);
          state_next.base.h_art_initiation(hm, ha, s) =
              state_next.base.h_art_initiation(hm, ha, s) + x;
        }
      }
    }
  }
}

}  // namespace tessavon
