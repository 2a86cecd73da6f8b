#pragma once

#include <array>
#include <type_traits>

#include "tessavon/adult/adult_infections.hpp"
#include "tessavon/adult/art_initiation.hpp"
#include "tessavon/detail/adult_hiv_substeps.hpp"
#include "tessavon/detail/stage_vectors.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// The adult HIV sub-steps of the year: natural history, infections and treatment. Each
// sub-step collects rates of change per year from the populations at its start, applies
// them once times dt, then takes the sub-step's HIV deaths out of the single-age arrays.
template <typename ModelVariant, typename real_type>
void run_adult_hiv_substeps(int t, const Parameters<ModelVariant, real_type> &pars,
                            const State<ModelVariant, real_type, false> &state_curr,
                            State<ModelVariant, real_type, false> &state_next,
                            StepWorkspace<ModelVariant, real_type> &ws) {
  using namespace detail;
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
  auto &art_death_rate = ws.adult.h_art_death_rate;
  const real_type dt = opts.dt;
  const bool art_year = t >= opts.ts_art_start;

  // Eligibility threshold of the year, capped at n_cd4 (no stage eligible).
  const int elig_input = art.idx_hm_elig(t);
  ws.adult.art_elig_stage = elig_input < n_cd4 + 1 ? elig_input : n_cd4;
  ws.adult.art_elig_stage_input = elig_input;
  const int L = ws.adult.art_elig_stage;
  const bool art_stages = art_year && L < n_cd4;
  // Untreated mortality is scaled in the eligible stages once ART has started.
  const int first_scaled = nh.scale_cd4_mortality != 0 && art_year ? L : n_cd4;

  compute_adult_incidence_rates(t, pars, state_curr, ws);

  // On-ART death rates of the year, mortality times its multiplier for the year.
  if (art_stages) {
    real_type ratio[n_art_dur];
    for (int hu = 0; hu < n_art_dur; ++hu) ratio[hu] = art.mortaility_time_rate_ratio(hu, t);
    for (int s = 0; s < n_sex; ++s) {
      for (int ha = 0; ha < n_hiv_age; ++ha) {
        for (int hm = L; hm < n_cd4; ++hm) {
          const real_type *mortality = &art.mortality(0, hm, ha, s);
          real_type *rate = &art_death_rate(0, hm, ha, s);
          for (int hu = 0; hu < n_art_dur; ++hu) rate[hu] = mortality[hu] * ratio[hu];
        }
      }
    }
  }

  // Each sub-step assigns every entry of dH, and of dA in the eligible stages, before it
  // reads it; dA below L keeps the zero of the workspace reset, from which the incidence
  // totals above start too.

  // Mean durations of ART duration stages 0 and 1, and the dropout rate of the year.
  const real_type duration[n_art_dur - 1] = {art_stages ? art.h_art_stage_dur(0) : real_type(1),
                                             art_stages ? art.h_art_stage_dur(1) : real_type(1)};
  const real_type q = art_stages ? art.dropout(t) : real_type(0);

  for (int i = 1; i <= opts.hts_per_year; ++i) {
    // Untreated: HIV deaths and CD4 progression.
    with_stage_constant(first_scaled, [&](auto from) {
      for (int s = 0; s < n_sex; ++s) {
        for (int ha = 0; ha < n_hiv_age; ++ha) {
          G(ha, s) =
              untreated_column<from>(&H(0, ha, s), &A(0, 0, ha, s), &nh.cd4_mortality(0, ha, s),
                                     &nh.cd4_progression(0, ha, s), dt,
                                     &base.h_hiv_deaths_no_art(0, ha, s), &dH(0, ha, s));
        }
      }
    });

    add_adult_infections(t, pars, state_next, ws);

    if (art_year) {
      // On ART in the eligible stages: deaths, duration stages and dropout back to the
      // untreated population of the same stage. Two groups at a time, so that their deaths
      // are added to G side by side.
      if (L < n_cd4) {
        with_stage_constant(L, [&](auto first) {
          for (int s = 0; s < n_sex; ++s) {
            for (int ha = 0; ha < n_hiv_age; ha += 2) {
              real_type deaths[2 * art_column];
              for (int j = 0; j < 2; ++j) {
                on_art_column<first>(&A(0, 0, ha + j, s), &art_death_rate(0, 0, ha + j, s), dt,
                                     duration, q, &base.h_hiv_deaths_art(0, 0, ha + j, s),
                                     deaths + art_column * j, &dA(0, 0, ha + j, s),
                                     &dH(0, ha + j, s));
              }
              add_column_deaths<first>(deaths, &G(ha, s));
            }
          }
        });
      }
      run_art_initiation(t, i, pars, state_next, ws);
    }

    // One update pass: on ART in the eligible stages (ART years), untreated everywhere.
    if (art_stages) {
      with_stage_constant(L, [&](auto first) {
        if constexpr (first < n_cd4) apply_art_change<first>(A.data(), dA.data(), dt);
      });
    }
    apply_change<n_cd4 * n_hiv_age * n_sex>(H.data(), dH.data(), dt);

    // The sub-step's HIV deaths of each group, shared among its single ages by their HIV
    // population; a group with nobody living with HIV passes none on.
    for (int s = 0; s < n_sex; ++s) {
      real_type *hiv = &base.p_hiv_pop(0, s);
      real_type *total = &base.p_total_pop(0, s);
      real_type *deaths = &base.p_hiv_deaths(0, s);
      // Every group's deaths per person, kept where the group has people.
      real_type r[n_hiv_age];
      const int first = opts.p_idx_hiv_first_adult;
      for (int ha = 0; ha < n_hiv_age; ++ha) by_group(ha) = real_type(0) + hiv[first + ha];
      divide<0, n_hiv_age>(&G(0, s), by_group.data(), r);
      take_group_deaths(by_group.data(), r, hiv + first, total + first, deaths + first);
    }
  }
}

}  // namespace tessavon
