// A fixed yardstick for benchmarks/bench.py: the arithmetic of the adult HIV sub-steps of a
// run, written plainly in scalar C++ as nested loops over the arrays in their own index
// order ([hm, ha, s], [hu, hm, ha, s], [a, s]), with none of the engine's layouts or vector
// code. It visits the same cells as the engine does for the same eligibility thresholds,
// treatment start year and number of sub-steps. It is not the model: the populations start
// from fixed values, incidence and coverage are constants, and the result is a checksum
// that keeps the compiler from dropping the work.
//
// bench.py compiles it with the engine's own flags (-O3 -ffp-contract=off) and times it in
// the same rounds as the engine, so the ratio of the two does not depend on the machine's
// load of the moment.

#include <algorithm>
#include <vector>

namespace {

constexpr int n_sex = 2;
constexpr int n_age = 81;
constexpr int n_hiv_age = 66;
constexpr int n_cd4 = 7;
constexpr int n_art_dur = 3;
constexpr int first_adult = 15;
constexpr int first_incidence_age = 15;
constexpr int n_incidence_ages = 35;

inline int ix_h(int hm, int ha, int s) { return hm + n_cd4 * (ha + n_hiv_age * s); }
inline int ix_a(int hu, int hm, int ha, int s) {
  return hu + n_art_dur * (hm + n_cd4 * (ha + n_hiv_age * s));
}
inline int ix_p(int a, int s) { return a + n_age * s; }

}  // namespace

extern "C" double reference_adult_substeps(int n_years, int hts_per_year, int ts_art_start,
                                           const int *idx_hm_elig, const double *cd4_mortality,
                                           const double *cd4_progression,
                                           const double *cd4_initial_distribution,
                                           const double *art_mortality,
                                           const double *time_rate_ratio, const double *dropout,
                                           const double *stage_dur, const double *relative_risk_age,
                                           double w) {
  const int nh = n_cd4 * n_hiv_age * n_sex;
  const int na = n_art_dur * nh;
  const int np = n_age * n_sex;
  std::vector<double> H(nh), dH(nh), DN(nh), init(nh), A(na), dA(na), DA(na);
  std::vector<double> PH(np), PT(np), PD(np), PI(np), inf(np), sus(n_age);
  std::vector<double> G(n_hiv_age * n_sex), pop(n_hiv_age), e(n_cd4 * n_hiv_age);
  for (int s = 0; s < n_sex; ++s) {
    for (int ha = 0; ha < n_hiv_age; ++ha) {
      for (int hm = 0; hm < n_cd4; ++hm) {
        H[ix_h(hm, ha, s)] = 100.0 * (hm + 1);
        PH[ix_p(first_adult + ha, s)] += H[ix_h(hm, ha, s)];
      }
    }
    for (int a = 0; a < n_age; ++a) PT[ix_p(a, s)] = PH[ix_p(a, s)] + 20000.0;
  }
  const double dt = 1.0 / hts_per_year;
  const double incidence = 0.01;
  const double coverage = 0.6;

  for (int t = 1; t < n_years; ++t) {
    const int L = std::min(idx_hm_elig[t], 7);
    const bool art = t >= ts_art_start;
    for (int i = 1; i <= hts_per_year; ++i) {
      std::fill(G.begin(), G.end(), 0.0);
      std::fill(dH.begin(), dH.end(), 0.0);
      std::fill(dA.begin(), dA.end(), 0.0);

      // Untreated: HIV deaths, scaled by the untreated share in the eligible stages.
      for (int s = 0; s < n_sex; ++s) {
        for (int ha = 0; ha < n_hiv_age; ++ha) {
          for (int hm = 0; hm < n_cd4; ++hm) {
            const int k = ix_h(hm, ha, s);
            double m = 1;
            if (art && hm >= L && H[k] > 0) {
              double n = 0;
              for (int hu = 0; hu < n_art_dur; ++hu) n = n + A[ix_a(hu, hm, ha, s)];
              m = H[k] / (n + H[k]);
            }
            const double d = m * cd4_mortality[k] * H[k];
            G[ha + n_hiv_age * s] += d * dt;
            DN[k] += d * dt;
            dH[k] = -d;
          }
          for (int hm = 0; hm < n_cd4 - 1; ++hm) {
            const double p = cd4_progression[ix_h(hm, ha, s)] * H[ix_h(hm, ha, s)];
            dH[ix_h(hm, ha, s)] -= p;
            dH[ix_h(hm + 1, ha, s)] += p;
          }
        }
      }

      // New infections, spread over ages by relative risk and over stages by the initial
      // distribution.
      for (int s = 0; s < n_sex; ++s) {
        const double *risk = relative_risk_age + n_hiv_age * s;
        double W = 0;
        double X = 0;
        for (int a = first_incidence_age; a < n_age; ++a) sus[a] = PT[ix_p(a, s)] - PH[ix_p(a, s)];
        for (int a = first_incidence_age; a < first_incidence_age + n_incidence_ages; ++a) {
          W = W + risk[a - first_incidence_age] * sus[a];
          X = X + sus[a];
        }
        for (int a = first_incidence_age; a < n_age; ++a) {
          inf[ix_p(a, s)] = incidence * sus[a] * risk[a - first_incidence_age] * X / W;
        }
        for (int ha = 0; ha < n_hiv_age; ++ha) {
          const int a = first_adult + ha;
          PI[ix_p(a, s)] += inf[ix_p(a, s)] * dt;
          PH[ix_p(a, s)] += dt * inf[ix_p(a, s)];
          for (int hm = 0; hm < n_cd4; ++hm) {
            dH[ix_h(hm, ha, s)] += inf[ix_p(a, s)] * cd4_initial_distribution[ix_h(hm, ha, s)];
          }
        }
      }

      if (art && L < n_cd4) {
        // On ART: deaths, duration stages, dropout.
        const double q = dropout[t];
        for (int s = 0; s < n_sex; ++s) {
          for (int ha = 0; ha < n_hiv_age; ++ha) {
            for (int hm = L; hm < n_cd4; ++hm) {
              double x[n_art_dur];
              for (int hu = 0; hu < n_art_dur; ++hu) {
                const int k = ix_a(hu, hm, ha, s);
                x[hu] = art_mortality[k] * time_rate_ratio[hu + n_art_dur * t] * A[k];
                G[ha + n_hiv_age * s] += x[hu] * dt;
                DA[k] += dt * x[hu];
                dA[k] = -x[hu];
              }
              const int k0 = ix_a(0, hm, ha, s);
              dA[k0] -= A[k0] / stage_dur[0];
              dA[k0 + 1] += A[k0] / stage_dur[0];
              dA[k0 + 1] -= A[k0 + 1] / stage_dur[1];
              dA[k0 + 2] = A[k0 + 1] / stage_dur[1] - x[2];
              if (q > 0) {
                for (int hu = 0; hu < n_art_dur; ++hu) {
                  dH[ix_h(hm, ha, s)] += q * A[k0 + hu];
                  dA[k0 + hu] -= q * A[k0 + hu];
                }
              }
            }
          }
        }

        // Initiation: totals, a coverage target, and the starts shared by expected deaths
        // and by size, capped.
        for (int s = 0; s < n_sex; ++s) {
          double T = 0, U = 0, M = 0;
          for (int ha = 0; ha < n_hiv_age; ++ha) {
            for (int hm = L; hm < n_cd4; ++hm) {
              const int k = ix_h(hm, ha, s);
              e[hm + n_cd4 * ha] = H[k];
              U = U + H[k];
              M = M + e[hm + n_cd4 * ha] * cd4_mortality[k];
              for (int hu = 0; hu < n_art_dur; ++hu) {
                T = T + (dA[ix_a(hu, hm, ha, s)] * dt + A[ix_a(hu, hm, ha, s)]);
              }
            }
          }
          const double d = (U + T) * coverage;
          const double n = d > T ? d - T : 0.0;
          if (U > 0) {
            for (int ha = 0; ha < n_hiv_age; ++ha) {
              for (int hm = L; hm < n_cd4; ++hm) {
                const int k = ix_h(hm, ha, s);
                const double ek = e[hm + n_cd4 * ha];
                double x = (cd4_mortality[k] * w / M + (1 - w) / U) * (n * ek);
                if (ek < x) x = ek;
                const double z = dH[k] * dt + H[k];
                if (z < x) x = z;
                dH[k] -= x / dt;
                dA[ix_a(0, hm, ha, s)] = x / dt + dA[ix_a(0, hm, ha, s)];
              }
            }
          }
        }

        for (int s = 0; s < n_sex; ++s) {
          for (int ha = 0; ha < n_hiv_age; ++ha) {
            for (int hm = L; hm < n_cd4; ++hm) {
              for (int hu = 0; hu < n_art_dur; ++hu) {
                A[ix_a(hu, hm, ha, s)] += dA[ix_a(hu, hm, ha, s)] * dt;
              }
            }
          }
        }
      }

      for (int k = 0; k < nh; ++k) H[k] += dH[k] * dt;

      // HIV deaths by single age, in proportion to the HIV population of each age.
      for (int s = 0; s < n_sex; ++s) {
        for (int ha = 0; ha < n_hiv_age; ++ha) pop[ha] = 0 + PH[ix_p(first_adult + ha, s)];
        for (int ha = 0; ha < n_hiv_age; ++ha) {
          if (!(pop[ha] > 0)) continue;
          const double r = G[ha + n_hiv_age * s] / pop[ha];
          const int a = first_adult + ha;
          const double y = r * PH[ix_p(a, s)];
          PD[ix_p(a, s)] += y;
          PT[ix_p(a, s)] -= y;
          PH[ix_p(a, s)] -= y;
        }
      }
    }
  }

  double checksum = 0;
  for (int k = 0; k < nh; ++k) checksum += H[k] + DN[k];
  for (int k = 0; k < na; ++k) checksum += A[k] + DA[k];
  for (int k = 0; k < np; ++k) checksum += PD[k] + PI[k];
  return checksum;
}
