#pragma once

#include "tessavon/detail/hiv_population_ageing.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Ageing and natural deaths of the population living with HIV by single age. The deaths
// are only recorded here; they are taken out together with migration later in the year.
template <typename ModelVariant, typename real_type>
void age_hiv_population(int t, const Parameters<ModelVariant, real_type> &pars,
                        const State<ModelVariant, real_type, false> &state_curr,
                        State<ModelVariant, real_type, false> &state_next,
                        StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  const auto &sx = pars.base.demography.survival_probability;
  const auto &Cp = state_curr.base.p_hiv_pop;
  auto &P = state_next.base.p_hiv_pop;
  auto &D = state_next.base.p_hiv_pop_natural_deaths;
  constexpr int open_age = n_age - 1;

  for (int s = 0; s < n_sex; ++s) {
    for (int a = 1; a < n_age; ++a) {
      D(a, s) = (1 - sx(a, s, t)) * Cp(a - 1, s);
      P(a, s) = Cp(a - 1, s);
    }
    D(open_age, s) = D(open_age, s) + (1 - sx(n_age, s, t)) * Cp(open_age, s);
    P(open_age, s) = P(open_age, s) + Cp(open_age, s);
  }
}

// Children aged 14 at the end of last year, who enter the adult model: summed over the
// transmission categories (not on ART) and by duration stage (on ART).
template <typename ModelVariant, typename real_type>
void collect_child_entrants(int /*t*/, const Parameters<ModelVariant, real_type> & /*pars*/,
                            const State<ModelVariant, real_type, false> &state_curr,
                            State<ModelVariant, real_type, false> & /*state_next*/,
                            StepWorkspace<ModelVariant, real_type> &ws) {
  constexpr int age14 = n_hc2_age - 1;
  const auto &hiv = state_curr.children.hc2_hiv_pop;
  const auto &art = state_curr.children.hc2_art_pop;
  auto &entrants_hiv = ws.child.hc2_entrants_hiv;
  auto &entrants_art = ws.child.hc2_entrants_art;

  for (int s = 0; s < n_sex; ++s) {
    for (int j = 0; j < n_hc2_cd4; ++j) {
      for (int c = 0; c < n_transmission; ++c) {
        entrants_hiv(j, s) = entrants_hiv(j, s) + hiv(j, c, age14, s);
      }
      for (int hu = 0; hu < n_art_dur; ++hu) {
        entrants_art(hu, j, s) = entrants_art(hu, j, s) + art(hu, j, age14, s);
      }
    }
  }
}

// Ageing of adults living with HIV between age groups, and entry of the children into the
// youngest group. Groups 1 to 65 are assigned; group 0 is only added to. On-ART adults
// move only once treatment has started in an earlier year.
template <typename ModelVariant, typename real_type>
void age_hiv_adults(int t, const Parameters<ModelVariant, real_type> &pars,
                    const State<ModelVariant, real_type, false> &state_curr,
                    State<ModelVariant, real_type, false> &state_next,
                    StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &opts = pars.base.options;
  const auto &cd = pars.children.children.adult_cd4_dist;
  const auto &Cp = state_curr.base.p_hiv_pop;
  const auto &Hc = state_curr.base.h_hiv_adult;
  const auto &Ac = state_curr.base.h_art_adult;
  auto &H = state_next.base.h_hiv_adult;
  auto &A = state_next.base.h_art_adult;
  auto &u = ws.adult.h_age_up_share;
  const bool art_ages = t > opts.ts_art_start;
  using namespace detail;

  // Share of each group that moves up: the people at its last single age.
  for (int s = 0; s < n_sex; ++s) {
    for_each_hiv_age_group(opts.p_idx_hiv_first_adult, [&](int ha, int first, int end) {
      real_type pop = 0;
      for (int a = first; a < end; ++a) pop = pop + Cp(a, s);
      u(ha, s) = pop > 0 ? Cp(end - 1, s) / pop : real_type(0);
    });
  }

  // Those who stay plus those arriving from the group below; the last group loses its
  // own share too. Columns of one group and sex are contiguous in all four arrays.
  for (int s = 0; s < n_sex; ++s) {
    for (int ha = 1; ha < n_hiv_age; ++ha) {
      const real_type up = u(ha - 1, s);
      const real_type stay = 1 - u(ha, s);
      age_column<n_cd4>(&Hc(0, ha - 1, s), &Hc(0, ha, s), up, stay, &H(0, ha, s));
      if (art_ages) {
        age_column<n_art_dur * n_cd4>(&Ac(0, 0, ha - 1, s), &Ac(0, 0, ha, s), up, stay,
                                      &A(0, 0, ha, s));
      }
    }
  }

  // Children turning 15 enter group 0, spread over the adult CD4 stages.
  const auto &entrants_hiv = ws.child.hc2_entrants_hiv;
  const auto &entrants_art = ws.child.hc2_entrants_art;
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_cd4; ++hm) {
      real_type sum = 0;
      for (int j = 0; j < n_hc2_cd4; ++j) sum = sum + entrants_hiv(j, s) * cd(hm, j);
      H(hm, 0, s) = H(hm, 0, s) + sum;
      if (art_ages) {
        for (int hu = 0; hu < n_art_dur; ++hu) {
          real_type sum_art = 0;
          for (int j = 0; j < n_hc2_cd4; ++j) {
            sum_art = sum_art + entrants_art(hu, j, s) * cd(hm, j);
          }
          A(hu, hm, 0, s) = A(hu, hm, 0, s) + sum_art;
        }
      }
    }
  }
}

// Natural deaths and net migration of the population living with HIV, passed on to the
// adults by CD4 stage (and on ART) as one factor per age group and sex.
template <typename ModelVariant, typename real_type>
void apply_hiv_deaths_and_migration(int t, const Parameters<ModelVariant, real_type> &pars,
                                    const State<ModelVariant, real_type, false> & /*state_curr*/,
                                    State<ModelVariant, real_type, false> &state_next,
                                    StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &opts = pars.base.options;
  auto &P = state_next.base.p_hiv_pop;
  const auto &D = state_next.base.p_hiv_pop_natural_deaths;
  auto &H = state_next.base.h_hiv_adult;
  auto &A = state_next.base.h_art_adult;
  auto &aged = ws.adult.h_hiv_pop_aged;
  auto &migrants = ws.adult.p_hiv_net_migrants;
  const auto &migration_rate = ws.adult.migration_rate;
  const bool art_ages = t > opts.ts_art_start;
  using detail::scale_column;

  // Group totals right after ageing, before deaths and migration.
  for (int s = 0; s < n_sex; ++s) {
    for_each_hiv_age_group(opts.p_idx_hiv_first_adult, [&](int ha, int first, int end) {
      real_type pop = 0;
      for (int a = first; a < end; ++a) pop = pop + P(a, s);
      aged(ha, s) = pop;
    });
  }

  // Deaths, then migration at the whole population's rate on the survivors.
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 1; a < n_age; ++a) {
      P(a, s) = P(a, s) - D(a, s);
      const real_type m = P(a, s) * migration_rate(a, s);
      migrants(a, s) = m;
      P(a, s) = m + P(a, s);
    }
  }

  // The relative change of each group's single ages; empty groups are left as they are.
  for (int s = 0; s < n_sex; ++s) {
    for_each_hiv_age_group(opts.p_idx_hiv_first_adult, [&](int ha, int first, int end) {
      real_type c = 0;
      for (int a = first; a < end; ++a) c = c + (migrants(a, s) - D(a, s));
      const real_type f = aged(ha, s) > 0 ? c / aged(ha, s) + 1 : real_type(1);
      scale_column<n_cd4>(&H(0, ha, s), f);
      if (art_ages) scale_column<n_art_dur * n_cd4>(&A(0, 0, ha, s), f);
    });
  }
}

}  // namespace tessavon
