#pragma once

#include "tessavon/adult/adult_infections.hpp"
#include "tessavon/adult/art_initiation.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// The adult HIV sub-steps of the year: natural history, infections and treatment. Each
// sub-step collects rates of change per year from the populations at its start, applies
// them once times dt, then takes the sub-step's HIV deaths out of the single-age arrays.
template <typename ModelVariant, typename real_type>
void run_adult_hiv_substeps(int t, const Parameters<ModelVariant, real_type> &pars, const State<ModelVariant, real_type, false> &state_curr, State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &opts = pars.base.options;
  const auto &nh = pars.base.natural_history;
  const auto &art = pars.base.art;
  auto &base = state_next.base;
  auto &H = base.h_hiv_adult;
  auto &A = base.h_art_adult;
  auto &dH = ws.adult.h_hiv_change;
  auto &dA = ws.adult.h_art_change;
  auto &G = ws.adult.h_hiv_deaths_substep;
  auto &by_group = ws.adult.h_hiv_pop_by_group;
  const real_type dt = opts.dt;
  const bool art_year = t >= opts.ts_art_start;

  // Eligibility threshold of the year, capped at 7 (no stage eligible).
  const int elig_input = art.idx_hm_elig(t);
  ws.adult.art_elig_stage = elig_input < 8 ? elig_input : 7;
  ws.adult.art_elig_stage_input = elig_input;
  const int L = ws.adult.art_elig_stage;
  const bool art_stages = art_year && L < n_cd4;

  compute_adult_incidence_rates(t, pars, state_curr, ws);

  for (int i = 1; i <= opts.hts_per_year; ++i) {
    G.setZero();
    dH.setZero();
    dA.setZero();

    // Untreated: HIV deaths, scaled by the untreated share in eligible stages once ART has
    // started, then CD4 progression.
    for (int s = 0; s < n_sex; ++s) {
      for (int ha = 0; ha < n_hiv_age; ++ha) {
        for (int hm = 0; hm < n_cd4; ++hm) {
          real_type m = 1;
          if (nh.scale_cd4_mortality != 0 && art_year && hm >= L && H(hm, ha, s) > 0) {
            real_type on_art = 0;
            for (int hu = 0; hu < n_art_dur; ++hu) on_art = on_art + A(hu, hm, ha, s);
            m = H(hm, ha, s) / (on_art + H(hm, ha, s));
          }
          const real_type d = m * nh.cd4_mortality(hm, ha, s) * H(hm, ha, s);
          G(ha, s) = G(ha, s) + d * dt;
          base.h_hiv_deaths_no_art(hm, ha, s) = base.h_hiv_deaths_no_art(hm, ha, s) + d * dt;
          dH(hm, ha, s) = -d;
        }
        for (int hm = 0; hm < n_cd4 - 1; ++hm) {
          const real_type p = nh.cd4_progression(hm, ha, s) * H(hm, ha, s);
          dH(hm, ha, s) = dH(hm, ha, s) - p;
          dH(hm + 1, ha, s) = dH(hm + 1, ha, s) + p;
        }
      }
    }

    add_adult_infections(t, pars, state_next, ws);

    if (art_year) {
      // On ART in the eligible stages: deaths, duration stages and dropout back to the
      // untreated population of the same stage.
      if (L < n_cd4) {
        const real_type d0 = art.h_art_stage_dur(0);
        const real_type d1 = art.h_art_stage_dur(1);
        const real_type q = art.dropout(t);
        for (int s = 0; s < n_sex; ++s) {
          for (int ha = 0; ha < n_hiv_age; ++ha) {
            for (int hm = L; hm < n_cd4; ++hm) {
              real_type x[n_art_dur];
              for (int hu = 0; hu < n_art_dur; ++hu) {
                x[hu] = art.mortality(hu, hm, ha, s) * art.mortaility_time_rate_ratio(hu, t) *
                        A(hu, hm, ha, s);
                G(ha, s) = G(ha, s) + x[hu] * dt;
                base.h_hiv_deaths_art(hu, hm, ha, s) =
                    base.h_hiv_deaths_art(hu, hm, ha, s) + dt * x[hu];
                dA(hu, hm, ha, s) = -x[hu];
              }
              dA(0, hm, ha, s) = dA(0, hm, ha, s) - A(0, hm, ha, s) / d0;
              dA(1, hm, ha, s) = dA(1, hm, ha, s) + A(0, hm, ha, s) / d0;
              dA(1, hm, ha, s) = dA(1, hm, ha, s) - A(1, hm, ha, s) / d1;
              dA(2, hm, ha, s) = A(1, hm, ha, s) / d1 - x[2];
              if (q > 0) {
                for (int hu = 0; hu < n_art_dur; ++hu) {
                  dH(hm, ha, s) = dH(hm, ha, s) + q * A(hu, hm, ha, s);
                  dA(hu, hm, ha, s) = dA(hu, hm, ha, s) - q * A(hu, hm, ha, s);
                }
              }
            }
          }
        }
      }
      run_art_initiation(t, i, pars, state_next, ws);
    }

    // One update pass: on ART in the eligible stages (ART years), untreated everywhere.
    for (int s = 0; s < n_sex; ++s) {
      for (int ha = 0; ha < n_hiv_age; ++ha) {
        for (int hm = 0; hm < n_cd4; ++hm) {
          if (art_stages && hm >= L) {
            for (int hu = 0; hu < n_art_dur; ++hu) {
              A(hu, hm, ha, s) = A(hu, hm, ha, s) + dA(hu, hm, ha, s) * dt;
            }
          }
          H(hm, ha, s) = H(hm, ha, s) + dH(hm, ha, s) * dt;
        }
      }
    }

    // The sub-step's HIV deaths of each group, shared among its single ages by their HIV
    // population; a group with nobody living with HIV passes none on.
    for (int s = 0; s < n_sex; ++s) {
      for_each_hiv_age_group(opts.p_idx_hiv_first_adult, [&](int ha, int first, int end) {
        real_type pop = 0;
        for (int a = first; a < end; ++a) pop = pop + base.p_hiv_pop(a, s);
        by_group(ha) = pop;
      });
      for_each_hiv_age_group(opts.p_idx_hiv_first_adult, [&](int ha, int first, int end) {
        if (!(by_group(ha) > 0)) return;
        const real_type r = G(ha, s) / by_group(ha);
        for (int a = first; a < end; ++a) {
          const real_type y = r * base.p_hiv_pop(a, s);
          base.p_hiv_deaths(a, s) = base.p_hiv_deaths(a, s) + y;
          base.p_total_pop(a, s) = base.p_total_pop(a, s) - y;
          base.p_hiv_pop(a, s) = base.p_hiv_pop(a, s) - y;
        }
      });
    }
  }
}

}  // namespace tessavon
