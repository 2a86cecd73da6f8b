#pragma once

// The column kernels of adult ART initiation (adult/art_initiation.hpp).

#include <type_traits>
#include <utility>

#include "tessavon/detail/stage_vectors.hpp"
#include "tessavon/dimensions.hpp"

namespace tessavon {

namespace detail {

// Totals over the eligible cells of one sex, each summed in cell order: those on ART at the
// end of the sub-step before initiation (T), the eligible untreated (U) and their expected
// deaths per year (M).
template <typename real_type>
struct EligibleTotals {
  real_type T = 0;
  real_type U = 0;
  real_type M = 0;
};

// Adds the eligible stages `first` on of one HIV age group and sex, in stage order, to the
// totals: the untreated h (also copied to e), their deaths at `mortality`, and those on
// ART at the end of the sub-step, a + da * dt by duration stage.
template <int first, typename real_type>
inline void add_eligible_column(const real_type *__restrict h, const real_type *__restrict a,
                                const real_type *__restrict da,
                                const real_type *__restrict mortality, real_type dt,
                                real_type *__restrict e, EligibleTotals<real_type> &totals) {
  real_type T = totals.T;
  real_type U = totals.U;
  real_type M = totals.M;
  for (int hm = first; hm < n_cd4; ++hm) {
    e[hm] = h[hm];
    U = U + h[hm];
    M = M + h[hm] * mortality[hm];
    for (int k = n_art_dur * hm; k < n_art_dur * (hm + 1); ++k) T = T + (da[k] * dt + a[k]);
  }
  totals = {T, U, M};
}

// Initiations in the stages `first` on of one HIV age group and sex: n shared by expected
// deaths (weight w of it, by mortality over the total M) and by size (by_size = (1 - w) / U
// per eligible person), capped by the cell's eligible e and by its untreated at the end of
// the sub-step. Moves them from dh into duration stage 0 of da and records them in started.
template <int first, typename real_type>
inline void start_column(const real_type *__restrict h, const real_type *__restrict mortality,
                         const real_type *__restrict e, real_type n, real_type U, real_type M,
                         real_type w, real_type by_size, real_type dt, real_type *__restrict dh,
                         real_type *__restrict da, real_type *__restrict started) {
  // One cell, or two stages at once as pairs: its share, capped, moved from dh into da0
  // and counted in `started`.
  auto start = [=](auto e, auto mortality, auto h, auto &dh, auto &da0, auto &started) {
    using V = std::decay_t<decltype(e)>;
    V x;
    // Without expected deaths to rank by, everything goes by eligible population.
    if (M == 0) {
      x = splat<V>(n) * e / splat<V>(U);
    } else {
      x = (mortality * splat<V>(w) / splat<V>(M) + splat<V>(by_size)) * (splat<V>(n) * e);
    }
    // No more than the cell's eligible now, nor its untreated at the end of the sub-step.
    x = e < x ? e : x;
    const V z = dh * splat<V>(dt) + h;
    x = z < x ? z : x;
    const V rate = x / splat<V>(dt);
    dh = dh - rate;
    da0 = rate + da0;
    started = started + x;
  };
  using pair = pair_of<real_type>;
  int hm = first;
  for (; hm + 1 < n_cd4; hm += 2) {
    const int k = n_art_dur * hm;
    pair dh2 = {dh[hm], dh[hm + 1]};
    pair da2 = {da[k], da[k + n_art_dur]};
    pair started2 = {started[hm], started[hm + 1]};
    start(pair{e[hm], e[hm + 1]}, pair{mortality[hm], mortality[hm + 1]}, pair{h[hm], h[hm + 1]},
          dh2, da2, started2);
    dh[hm] = dh2[0];
    dh[hm + 1] = dh2[1];
    da[k] = da2[0];
    da[k + n_art_dur] = da2[1];
    started[hm] = started2[0];
    started[hm + 1] = started2[1];
  }
  for (; hm < n_cd4; ++hm) {
    start(e[hm], mortality[hm], h[hm], dh[hm], da[n_art_dur * hm], started[hm]);
  }
}

}  // namespace detail

}  // namespace tessavon
