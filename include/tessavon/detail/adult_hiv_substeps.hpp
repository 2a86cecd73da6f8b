#pragma once

// The column kernels of the adult HIV sub-steps (adult/adult_hiv_substeps.hpp).

#include <array>
#include <type_traits>

#include "tessavon/detail/stage_vectors.hpp"
#include "tessavon/dimensions.hpp"

namespace tessavon {

namespace detail {

// The work of a sub-step goes column by column: one column is the n_cd4 stages (untreated)
// or n_art_dur x n_cd4 cells (on ART) of one HIV age group and sex, contiguous in every
// array indexed [hm, ha, s] or [hu, hm, ha, s]. The helpers take restrict pointers to the
// columns and the first stage they work on as a compile-time constant, which leaves the
// compiler straight, vectorised code for columns this short. Where that code would be
// bound by divisions or by chains of additions, two stages or two columns go through it
// together as a pair; every value still gets the same operations in the same order.

constexpr int art_column = n_art_dur * n_cd4;
static_assert(n_hiv_age % 2 == 0, "the on-ART columns go in pairs of HIV age groups");

// Untreated adults of one column: HIV deaths, scaled from stage first_scaled on (n_cd4:
// nowhere) by the untreated share of stages with people in them, then CD4 progression.
// Writes the rates of change dh, adds the deaths times dt to dn and returns their sum over
// the stages.
template <int first_scaled, typename real_type>
inline real_type untreated_column(const real_type *__restrict h, const real_type *__restrict on_art,
                                  const real_type *__restrict mortality,
                                  const real_type *__restrict progression, real_type dt,
                                  real_type *__restrict dn, real_type *__restrict dh) {
  real_type m[n_cd4];
  for (int hm = 0; hm < first_scaled; ++hm) m[hm] = 1;
  // The untreated share of the scaled stages, two stages at a time, worked out everywhere
  // and kept where the stage has people.
  using pair = pair_of<real_type>;
  int hm = first_scaled;
  for (; hm + 1 < n_cd4; hm += 2) {
    const pair untreated = {h[hm], h[hm + 1]};
    pair treated = {0, 0};
    for (int hu = 0; hu < n_art_dur; ++hu) {
      treated = treated + pair{on_art[n_art_dur * hm + hu], on_art[n_art_dur * (hm + 1) + hu]};
    }
    const pair share = untreated / (treated + untreated);
    const pair one = {1, 1};
    const pair scale = untreated > 0 ? share : one;
    m[hm] = scale[0];
    m[hm + 1] = scale[1];
  }
  for (; hm < n_cd4; ++hm) {
    real_type treated = 0;
    for (int hu = 0; hu < n_art_dur; ++hu) treated = treated + on_art[n_art_dur * hm + hu];
    const real_type share = h[hm] / (treated + h[hm]);
    m[hm] = h[hm] > 0 ? share : real_type(1);
  }

  real_type d[n_cd4];
  for (int hm = 0; hm < n_cd4; ++hm) d[hm] = m[hm] * mortality[hm] * h[hm];
  for (int hm = 0; hm < n_cd4; ++hm) dn[hm] = dn[hm] + d[hm] * dt;
  real_type g = 0;
  for (int hm = 0; hm < n_cd4; ++hm) g = g + d[hm] * dt;

  // Progression out of each stage into the next; the last stage has none. A stage's rate
  // is -d, plus the inflow from the stage below, minus its outflow, in that order.
  real_type p[n_cd4 - 1];
  for (int hm = 0; hm < n_cd4 - 1; ++hm) p[hm] = progression[hm] * h[hm];
  dh[0] = -d[0] - p[0];
  for (int hm = 1; hm < n_cd4 - 1; ++hm) dh[hm] = (-d[hm] + p[hm - 1]) - p[hm];
  dh[n_cd4 - 1] = -d[n_cd4 - 1] + p[n_cd4 - 2];
  return g;
}

// On ART in the stages `first` on of one column: deaths at death_rate, duration progression
// (mean durations of duration stages 0 and 1 in `duration`) and dropout at rate q back to
// the untreated of the same stage. Writes da, adds the deaths times dt to `deaths` and
// leaves them in substep_deaths too, and adds the dropouts to dh.
template <int first, typename real_type>
inline void on_art_column(const real_type *__restrict a, const real_type *__restrict death_rate,
                          real_type dt, const real_type *duration, real_type q,
                          real_type *__restrict deaths, real_type *__restrict substep_deaths,
                          real_type *__restrict da, real_type *__restrict dh) {
  constexpr int k0 = n_art_dur * first;
  real_type x[art_column];
  for (int k = k0; k < art_column; ++k) x[k] = death_rate[k] * a[k];
  for (int k = k0; k < art_column; ++k) deaths[k] = deaths[k] + dt * x[k];
  for (int k = k0; k < art_column; ++k) substep_deaths[k] = x[k] * dt;

  // Duration progression and dropout of one stage, or of two stages at once as pairs: from
  // its numbers on ART (a0 to a2) and their deaths (x0 to x2), the rates of change of the
  // three duration stages; the dropouts are added to the untreated rate `back`.
  auto stage = [=](auto a0, auto a1, auto a2, auto x0, auto x1, auto x2, auto &back) {
    using V = std::decay_t<decltype(a0)>;
    // Leaving duration stages 0 and 1; stage 2 is the last.
    const V leave0 = a0 / splat<V>(duration[0]);
    const V leave1 = a1 / splat<V>(duration[1]);
    V r0 = -x0 - leave0;
    V r1 = (-x1 + leave0) - leave1;
    V r2 = leave1 - x2;
    if (q > 0) {
      const V q2 = splat<V>(q);
      back = back + q2 * a0;
      back = back + q2 * a1;
      back = back + q2 * a2;
      r0 = r0 - q2 * a0;
      r1 = r1 - q2 * a1;
      r2 = r2 - q2 * a2;
    }
    return std::array<V, n_art_dur>{r0, r1, r2};
  };
  using pair = pair_of<real_type>;
  constexpr int w = n_art_dur;
  int hm = first;
  for (; hm + 1 < n_cd4; hm += 2) {
    // Stages hm and hm + 1, w apart.
    const int k = w * hm;
    pair back = {dh[hm], dh[hm + 1]};
    const auto r = stage(pair{a[k], a[k + w]}, pair{a[k + 1], a[k + 1 + w]},
                         pair{a[k + 2], a[k + 2 + w]}, pair{x[k], x[k + w]},
                         pair{x[k + 1], x[k + 1 + w]}, pair{x[k + 2], x[k + 2 + w]}, back);
    if (q > 0) {
      dh[hm] = back[0];
      dh[hm + 1] = back[1];
    }
    for (int hu = 0; hu < n_art_dur; ++hu) {
      da[k + hu] = r[hu][0];
      da[k + hu + w] = r[hu][1];
    }
  }
  for (; hm < n_cd4; ++hm) {
    const int k = w * hm;
    real_type back = dh[hm];
    const auto r = stage(a[k], a[k + 1], a[k + 2], x[k], x[k + 1], x[k + 2], back);
    if (q > 0) dh[hm] = back;
    for (int hu = 0; hu < n_art_dur; ++hu) da[k + hu] = r[hu];
  }
}

// g[j] += deaths[k + j * art_column] over the cells k of the stages `first` on, in cell
// order, for two columns j = 0, 1 at once, one in each lane: each sum is one chain of
// additions, and two chains in one vector take the time of one.
template <int first, typename real_type>
inline void add_column_deaths(const real_type *__restrict deaths, real_type *__restrict g) {
  using pair = pair_of<real_type>;
  pair sum = {g[0], g[1]};
  for (int k = n_art_dur * first; k < art_column; ++k) {
    sum = sum + pair{deaths[k], deaths[k + art_column]};
  }
  g[0] = sum[0];
  g[1] = sum[1];
}

// x += dx * dt over n contiguous entries.
template <int n, typename real_type>
inline void apply_change(real_type *__restrict x, const real_type *__restrict dx, real_type dt) {
#pragma GCC unroll 4
  for (int k = 0; k < n; ++k) x[k] = x[k] + dx[k] * dt;
}

// A += dA * dt in the stages `first` on of every column of the on-ART arrays.
template <int first, typename real_type>
inline void apply_art_change(real_type *A, const real_type *dA, real_type dt) {
  constexpr int n_columns = n_hiv_age * n_sex;
  if constexpr (first == 0) {
    apply_change<art_column * n_columns>(A, dA, dt);
  } else {
    constexpr int k0 = n_art_dur * first;
    for (int c = 0; c < n_columns; ++c) {
      apply_change<art_column - k0>(A + art_column * c + k0, dA + art_column * c + k0, dt);
    }
  }
}

// The HIV deaths r * hiv of single-year groups with people (pop > 0), added to deaths and
// taken out of hiv and total; groups without people are left as they are.
template <typename real_type>
inline void take_group_deaths(const real_type *__restrict pop, const real_type *__restrict r,
                              real_type *__restrict hiv, real_type *__restrict total,
                              real_type *__restrict deaths) {
  for (int ha = 0; ha < n_hiv_age; ++ha) {
    const bool has_people = pop[ha] > 0;
    const real_type y = r[ha] * hiv[ha];
    deaths[ha] = has_people ? deaths[ha] + y : deaths[ha];
    total[ha] = has_people ? total[ha] - y : total[ha];
    hiv[ha] = has_people ? hiv[ha] - y : hiv[ha];
  }
}

}  // namespace detail

}  // namespace tessavon
