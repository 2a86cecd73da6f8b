#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

// Fill storage before prepare(), which builds pars from it. prepare() also replaces and resets ws,
// so workspace values set earlier are lost.
struct Infections {
  ParameterStorage storage;
  Owned curr;
  Owned next;
  std::unique_ptr<Pars> pars;
  std::unique_ptr<Workspace> ws;

  void prepare() {
    pars = storage.params();
    ws = std::make_unique<Workspace>(pars->base.options);
    ws->reset();
  }
  void yearly_rates() {
    prepare();
    compute_adult_incidence_rates(t, *pars, curr.view(), *ws);
  }
  // Needs an earlier prepare(), since pars and ws are null until then. It does not call it itself,
  // so that hand-set workspace rates survive.
  void substep() { add_adult_infections(t, *pars, next.view(), *ws); }

  // Sets state_next so that age a of sex s has `negative` HIV-negative people.
  void susceptible(int a, int s, double negative, double positive = 0) {
    next.view().base.p_total_pop(a, s) = negative + positive;
    next.view().base.p_hiv_pop(a, s) = positive;
  }
  double r(int s) { return ws->adult.incidence_rate_by_sex(s); }
  double X(int s) { return ws->adult.incidence_pop_by_sex(s); }
  double infections(int a, int s) { return ws->adult.p_new_infections(a, s); }
};

// R is the overall rate, k the ratio of the women's rate to the men's, and X0 and X1 the
// HIV-negative men and women. With T = X0 + X1 and Q = k * X1 + X0, r0 = R * T / Q and r1 = k *
// r0. In "women twice" that is 0.01 * 1500 / 2000 = 0.0075, then 0.015.
struct RateCase {
  const char *name;
  double R, k, X0, X1;
  double r0, r1;
};

TEST(AdultIncidenceRates, SplitTheRateOfBothSexesByTheRatio) {
  const RateCase cases[] = {
      {"equal risk", 0.01, 1, 1000, 500, 0.01, 0.01},
      // T = 1500, Q = 2 * 500 + 1000
      {"women twice", 0.01, 2, 1000, 500, 0.0075, 0.015},
      {"no women", 0.01, 3, 1000, 0, 0.01, 0.03},
      // Q = 0: nobody HIV-negative in the reference ages.
      {"nobody negative", 0.01, 2, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Infections f;
    f.storage.total_rate(t) = c.R;
    f.storage.relative_risk_sex(t) = c.k;
    auto &base = f.curr.view().base;
    const double X[2] = {c.X0, c.X1};
    for (int s = 0; s < n_sex; ++s) {
      // The reference ages 15 to 49 count, net of those living with HIV; 14 and 50 do not.
      base.p_total_pop(15, s) = X[s] / 2;
      base.p_total_pop(49, s) = X[s] / 2 + 30;
      base.p_hiv_pop(49, s) = 30;
      // A million people just outside each end of the range would swamp the totals if a bound were
      // off by one.
      base.p_total_pop(14, s) = 1e6;
      base.p_total_pop(50, s) = 1e6;
    }
    f.yearly_rates();
    EXPECT_EQ(f.X(0), c.X0);
    EXPECT_EQ(f.X(1), c.X1);
    EXPECT_NEAR(f.r(0), c.r0, near_tol(c.r0));
    EXPECT_NEAR(f.r(1), c.r1, near_tol(c.r1));
    // Splitting by sex must keep the overall number: 0.0075 * 1000 + 0.015 * 500 = 15 = 0.01 *
    // 1500.
    const double total = c.R * (c.X0 + c.X1);
    EXPECT_NEAR(f.r(0) * c.X0 + f.r(1) * c.X1, total, near_tol(total));
  }
}

struct TransmissionCase {
  const char *name;
  double beta, rho;
  double R;  // the rate of both sexes, by hand
};

TEST(AdultIncidenceRates, AddTheTransmissionTermFromTheStartOfTheYear) {
  // Reference ages: N = 2000, P = 300 living with HIV, A = 100 of them on ART.
  const TransmissionCase cases[] = {
      {"no transmission rate", 0, 0.1, 0.01},
      // 0.01 + 0.5 * (300 - 100 + 0.1 * 100) / 2000
      {"on ART a tenth as infectious", 0.5, 0.1, 0.0625},
      {"ART prevents nothing", 0.5, 1, 0.085},
      {"ART prevents everything", 0.5, 0, 0.06},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Infections f;
    f.storage.total_rate(t) = 0.01;
    f.storage.transmission_rate(t) = c.beta;
    f.storage.relative_infectiousness_art = c.rho;
    auto &base = f.curr.view().base;
    base.p_total_pop(20, 0) = 1000;
    base.p_hiv_pop(20, 0) = 100;
    base.p_total_pop(30, 1) = 1000;
    base.p_hiv_pop(30, 1) = 200;
    base.h_art_adult(2, 4, 20 - 15, 0) = 20;
    base.h_art_adult(0, 2, 30 - 15, 1) = 80;
    // Outside the reference ages: not counted.
    base.p_total_pop(14, 0) = 1e6;
    base.p_hiv_pop(14, 0) = 5e5;
    base.p_total_pop(50, 1) = 1e6;
    base.p_hiv_pop(50, 1) = 5e5;
    base.h_art_adult(1, 3, 50 - 15, 1) = 1e4;
    // The state being projected does not count: the rate is that of the start of the year.
    f.next.view().base.p_hiv_pop(25, 0) = 1e5;
    f.yearly_rates();
    if (c.beta == 0) {
      EXPECT_EQ(f.r(0), 0.01);
      EXPECT_EQ(f.r(1), 0.01);
    } else {
      EXPECT_NEAR(f.r(0), c.R, near_tol(c.R));
      EXPECT_NEAR(f.r(1), c.R, near_tol(c.R));
    }
    EXPECT_EQ(f.X(0), 900.0);
    EXPECT_EQ(f.X(1), 800.0);
  }
}

TEST(AdultIncidenceRates, TransmissionWithNobodyInTheReferenceAgesGivesNoInfections) {
  Infections f;
  f.storage.total_rate(t) = 0.01;
  f.storage.transmission_rate(t) = 0.5;
  f.storage.relative_infectiousness_art = 0.1;
  f.curr.view().base.p_total_pop(60, 0) = 1000;
  f.curr.view().base.p_hiv_pop(60, 0) = 100;
  f.yearly_rates();
  EXPECT_EQ(f.r(0), 0.0);
  EXPECT_EQ(f.r(1), 0.0);
}

TEST(AdultInfections, SpreadTheYearlyTotalOverAgesByRisk) {
  Infections f;
  f.storage.hts_per_year = 2;
  // Risks are indexed from age 15, so index 45 is age 60, which lies outside the reference ages.
  f.storage.relative_risk_age(60 - 15, 0, t) = 2;
  // Shares that do not add up to 1 change who enters the stages, not p_hiv_pop.
  f.storage.cd4_initial_distribution(0, 5, 0) = 0.5;
  f.storage.cd4_initial_distribution(1, 5, 0) = 0.25;
  f.prepare();
  // Yearly totals are rate times population: 40 for men and 10 for women. The 2000 men here differ
  // on purpose from the 400 at risk in the next state, which serve only as weights.
  f.ws->adult.incidence_rate_by_sex(0) = 0.02;
  f.ws->adult.incidence_pop_by_sex(0) = 2000;
  f.ws->adult.incidence_rate_by_sex(1) = 0.01;
  f.ws->adult.incidence_pop_by_sex(1) = 1000;
  // Men: W = 300 + 100 over the reference ages; 40 infections a year go there.
  f.susceptible(20, 0, 300, 50);
  f.susceptible(30, 0, 100);
  f.susceptible(60, 0, 50);
  f.susceptible(14, 0, 1000);
  // Women: everybody at risk is 40.
  f.susceptible(40, 1, 200);
  auto &base = f.next.view().base;
  // Nonzero starting values here and in h_hiv_change show that the sub-step adds rather than
  // overwrites.
  base.p_infections(20, 0) = 1;
  f.ws->adult.h_hiv_change(0, 5, 0) = -2;
  f.substep();

  EXPECT_NEAR(f.infections(20, 0), 30.0, near_tol(30.0));
  EXPECT_NEAR(f.infections(30, 0), 10.0, near_tol(10.0));
  EXPECT_NEAR(f.infections(60, 0), 10.0, near_tol(10.0));  // 40 * 2 * 50 / 400 on top
  EXPECT_NEAR(f.infections(40, 1), 10.0, near_tol(10.0));
  // The 10 infections at age 60 come on top of the yearly 40, so only ages 15 to 49 sum to it.
  double reference_total = 0;
  for (int a = 15; a < 50; ++a) reference_total += f.infections(a, 0);
  EXPECT_NEAR(reference_total, 40.0, near_tol(40.0));
  for (int a = 0; a < 15; ++a) {
    EXPECT_EQ(f.infections(a, 0), 0.0);
    EXPECT_EQ(base.p_infections(a, 0), 0.0);
    EXPECT_EQ(base.p_hiv_pop(a, 0), 0.0);
  }

  // Half a year of them reaches the single-age arrays; the rate goes to h_hiv_change.
  EXPECT_NEAR(base.p_infections(20, 0), 16.0, near_tol(16.0));
  EXPECT_NEAR(base.p_hiv_pop(20, 0), 65.0, near_tol(65.0));
  EXPECT_NEAR(base.p_infections(40, 1), 5.0, near_tol(5.0));
  EXPECT_EQ(base.p_total_pop(20, 0), 350.0);
  // Age index 5 is age 20. The yearly 30 enters unscaled by the half-year step: -2 + 0.5 * 30 =
  // 13, and 0.25 * 30 = 7.5 in the next stage.
  EXPECT_NEAR(f.ws->adult.h_hiv_change(0, 5, 0), 13.0, near_tol(13.0));
  EXPECT_NEAR(f.ws->adult.h_hiv_change(1, 5, 0), 7.5, near_tol(7.5));
  EXPECT_EQ(f.ws->adult.h_hiv_change(2, 5, 0), 0.0);
}

// Women get no infections in these cases; the men of every case get their 10.
struct NoInfectionCase {
  const char *name;
  double total_rate_women;  // incidence rate of women for the year
  bool susceptible_in_reference_ages;
  bool risk_in_reference_ages;
};

TEST(AdultInfections, NoneForASexWithoutRiskOrWithoutSusceptibles) {
  const NoInfectionCase cases[] = {
      {"zero incidence", 0, true, true},
      {"nobody negative in the reference ages", 0.01, false, true},
      {"no risk in the reference ages", 0.01, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Infections f;
    // Only ages 15 to 49 lose their risk. Women of 60 keep theirs, so dividing by the zero
    // reference weight would give infinity or NaN unless the sex is skipped.
    if (!c.risk_in_reference_ages)
      for (int i = 0; i < 35; ++i) f.storage.relative_risk_age(i, 1, t) = 0;
    // A share of 1 in every stage makes a stray infection visible wherever it lands.
    f.storage.cd4_initial_distribution.setConstant(1.0);
    f.prepare();
    f.ws->adult.incidence_rate_by_sex(0) = 0.01;
    f.ws->adult.incidence_pop_by_sex(0) = 1000;
    f.ws->adult.incidence_rate_by_sex(1) = c.total_rate_women;
    f.ws->adult.incidence_pop_by_sex(1) = 1000;
    f.susceptible(30, 0, 100);
    if (c.susceptible_in_reference_ages) f.susceptible(30, 1, 100, 5);
    f.susceptible(60, 1, 100, 7);
    // Age index 45 is age 60. This value, and the 4 infections below, must come through unchanged.
    f.ws->adult.h_hiv_change(3, 45, 1) = 9;
    auto &base = f.next.view().base;
    base.p_infections(60, 1) = 4;
    f.substep();
    // Men still get 0.01 * 1000 = 10, so a sex without infections must not stop the other.
    EXPECT_NEAR(base.p_infections(30, 0), 10.0, near_tol(10.0));
    for (int a = 0; a < n_age; ++a) {
      EXPECT_EQ(f.infections(a, 1), 0.0) << a;
      EXPECT_EQ(base.p_infections(a, 1), a == 60 ? 4.0 : 0.0) << a;
    }
    EXPECT_EQ(base.p_hiv_pop(30, 1), c.susceptible_in_reference_ages ? 5.0 : 0.0);
    EXPECT_EQ(base.p_hiv_pop(60, 1), 7.0);
    for (int ha = 0; ha < n_hiv_age; ++ha)
      for (int hm = 0; hm < n_cd4; ++hm)
        EXPECT_EQ(f.ws->adult.h_hiv_change(hm, ha, 1), hm == 3 && ha == 45 ? 9.0 : 0.0);
  }
}

}  // namespace
}  // namespace tessavon_test
