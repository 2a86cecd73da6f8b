#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 3;

// One call of the initiation on hand-set populations and rates of change. Thresholds are set
// in the workspace as the sub-step stage leaves them.
struct Initiation {
  ParameterStorage storage;
  Owned next;
  std::unique_ptr<Pars> pars;
  std::unique_ptr<Workspace> ws;

  explicit Initiation(int hts_per_year = 1) {
    storage.hts_per_year = hts_per_year;
    storage.ts_art_start = 0;
  }

  // Builds the records; must come before setting the rates of change.
  void prepare(int elig_input = 5, double w = 0.5) {
    storage.initiation_mortality_weight = w;
    pars = storage.params();
    ws = std::make_unique<Workspace>(pars->base.options);
    ws->reset();
    ws->adult.art_elig_stage = elig_input < 8 ? elig_input : 7;
    ws->adult.art_elig_stage_input = elig_input;
  }
  void run(int i) { run_art_initiation(t, i, *pars, next.view(), *ws); }

  // The programme input of sex s: `value` in every year, as numbers or coverage.
  void input(int s, double value, bool coverage = false) {
    for (int y = 0; y < storage.n_years; ++y) input(s, y, value, coverage);
  }
  void input(int s, int y, double value, bool coverage) {
    storage.adults_on_art(s, y) = value;
    storage.adults_on_art_is_percent(s, y) = coverage;
  }

  double &H(int hm, int ha, int s) { return next.view().base.h_hiv_adult(hm, ha, s); }
  double &A(int hu, int hm, int ha, int s) { return next.view().base.h_art_adult(hu, hm, ha, s); }
  double &dH(int hm, int ha, int s) { return ws->adult.h_hiv_change(hm, ha, s); }
  double &dA(int hu, int hm, int ha, int s) { return ws->adult.h_art_change(hu, hm, ha, s); }
  double init(int hm, int ha, int s) { return next.view().base.h_art_initiation(hm, ha, s); }
  double target() { return ws->adult.art_target_number; }
};

// 1000 on ART in every year, one eligible cell of 2000 women; men have nobody eligible.
struct GapCase {
  const char *name;
  double A0, dA0;  // on ART in the cell now, and its rate of change
  double started;
};

TEST(ArtInitiation, NumberTargetStartsTheGapAndNeverStops) {
  const GapCase cases[] = {
      // T = -100 * 0.5 + 300
      {"below target", 300, -100, 750},
      {"at target", 1000, 0, 0},
      {"above target", 1200, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Initiation f(2);
    f.input(0, 1000);
    f.input(1, 1000);
    f.storage.cd4_mortality(5, 10, 1) = 0.05;
    f.prepare();
    f.H(5, 10, 1) = 2000;
    f.A(0, 5, 10, 1) = c.A0;
    f.dA(0, 5, 10, 1) = c.dA0;
    f.A(1, 4, 10, 1) = 5000;  // below the threshold: not counted
    f.run(2);
    EXPECT_EQ(f.target(), 1000.0);
    EXPECT_NEAR(f.init(5, 10, 1), c.started, near_tol(c.started));
    EXPECT_NEAR(f.dH(5, 10, 1), -c.started / 0.5, near_tol(c.started * 2));
    EXPECT_NEAR(f.dA(0, 5, 10, 1), c.dA0 + c.started / 0.5, near_tol(c.started * 2));
    EXPECT_EQ(f.dA(1, 5, 10, 1), 0.0);
    // Nobody eligible among men: nobody starts, nothing becomes NaN.
    for (int ha = 0; ha < n_hiv_age; ++ha)
      for (int hm = 0; hm < n_cd4; ++hm) {
        EXPECT_EQ(f.init(hm, ha, 0), 0.0);
        EXPECT_EQ(f.dH(hm, ha, 0), 0.0);
      }
  }
}

// Forty to start among two cells: 100 at mortality 0.1 and 300 at mortality 0.3.
struct ShareCase {
  const char *name;
  double w;
  double mortality_factor;  // 0: no expected deaths anywhere
  double x1, x2;
};

TEST(ArtInitiation, SharesGoByExpectedDeathsAndBySize) {
  const ShareCase cases[] = {
      {"by size", 0, 1, 10, 30},
      {"by deaths", 1, 1, 4, 36},
      {"half and half", 0.5, 1, 7, 33},
      {"no deaths to rank by", 0.5, 0, 10, 30},
      {"no deaths, weight 1", 1, 0, 10, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Initiation f;
    f.input(0, 40);
    f.storage.cd4_mortality(5, 10, 0) = 0.1 * c.mortality_factor;
    f.storage.cd4_mortality(6, 30, 0) = 0.3 * c.mortality_factor;
    f.prepare(5, c.w);
    f.H(5, 10, 0) = 100;
    f.H(6, 30, 0) = 300;
    f.run(1);
    EXPECT_NEAR(f.init(5, 10, 0), c.x1, near_tol(c.x1));
    EXPECT_NEAR(f.init(6, 30, 0), c.x2, near_tol(c.x2));
    EXPECT_NEAR(f.dA(0, 6, 30, 0), c.x2, near_tol(c.x2));
    EXPECT_TRUE(std::isfinite(f.dH(5, 10, 0)));
  }
}

TEST(ArtInitiation, CapsKeepACellWithinItsPeopleAndDropTheExcess) {
  Initiation f(2);
  f.input(0, 1e6);
  f.input(1, 1e6);
  f.storage.cd4_mortality.setConstant(0.1);
  f.prepare();
  // Men: the shares far exceed both cells.
  f.H(5, 10, 0) = 100;
  f.H(6, 11, 0) = 300;
  // Women: 1000 eligible now, but only 1000 - 0.5 * 1500 left at the end of the sub-step.
  f.H(6, 20, 1) = 1000;
  f.dH(6, 20, 1) = -1500;
  f.run(2);
  EXPECT_EQ(f.init(5, 10, 0), 100.0);
  EXPECT_EQ(f.init(6, 11, 0), 300.0);
  EXPECT_EQ(f.init(6, 20, 1), 250.0);
  EXPECT_EQ(f.dH(6, 20, 1), -2000.0);
  EXPECT_EQ(f.dA(0, 5, 20, 1), 0.0);  // other stages untouched
  EXPECT_EQ(f.dA(0, 6, 20, 1), 500.0);
}

// Numbers 100, 200 and 400 in years t - 2, t - 1 and t; the target at the end of sub-step i.
struct TimingCase {
  int hts_per_year, i;
  double target;
};

TEST(ArtInitiation, TargetMovesLinearlyBetweenTheInputsOfConsecutiveYears) {
  const TimingCase cases[] = {
      {10, 1, 160},  // 0.4 * 100 + 0.6 * 200
      {10, 5, 200},  // the middle of the year reaches the input of t - 1 exactly
      {10, 10, 300}, {4, 1, 175}, {4, 3, 250},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.hts_per_year << " " << c.i);
    Initiation f(c.hts_per_year);
    for (int s = 0; s < n_sex; ++s) {
      f.input(s, t - 2, 100, false);
      f.input(s, t - 1, 200, false);
      f.input(s, t, 400, false);
    }
    f.prepare();
    f.run(c.i);
    if (c.hts_per_year == 10 && c.i == 5) {
      EXPECT_EQ(f.target(), c.target);
    } else {
      EXPECT_NEAR(f.target(), c.target, near_tol(c.target));
    }
  }
}

// Women with 600 eligible untreated and 400 on ART at the end of the sub-step.
struct CoverageCase {
  const char *name;
  int hts_per_year, i;
  bool coverage_early, coverage_late;  // years t - 1 and t
  double v_early, v_late;
  double target, started;
};

TEST(ArtInitiation, CoverageTargets) {
  const CoverageCase cases[] = {
      // (0.5 * 0.4 + 0.5 * 0.6) * 1000
      {"coverage both years", 1, 1, true, true, 0.4, 0.6, 500, 100},
      // c = 0.4 closes on 0.8 in steps: gain 0.4 * 0.5 / 1.5, then 0.4 * 0.5 / 1.0.
      {"number then coverage, first", 2, 1, false, true, 123, 0.8, 1000 * (0.4 + 0.4 / 3),
       1000 * (0.4 / 3)},
      {"number then coverage, second", 2, 2, false, true, 123, 0.8, 600, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Initiation f(c.hts_per_year);
    f.input(1, t - 1, c.v_early, c.coverage_early);
    f.input(1, t, c.v_late, c.coverage_late);
    f.storage.cd4_mortality(5, 10, 1) = 0.1;
    f.prepare();
    f.H(5, 10, 1) = 600;
    f.A(0, 5, 10, 1) = 400;
    f.run(c.i);
    EXPECT_NEAR(f.target(), c.target, near_tol(c.target));
    EXPECT_NEAR(f.init(5, 10, 1), c.started, near_tol(c.started));
  }
}

TEST(ArtInitiation, CoverageThenNumberKeepsTheLatestTargetOfTheYear) {
  for (const bool men_first : {true, false}) {
    SCOPED_TRACE(men_first);
    Initiation f;
    // Men: numbers, target 700 (or a change of input type, leaving the 0 of the reset).
    f.input(0, t - 1, 700, !men_first);
    f.input(0, t, 700, false);
    // Women: a coverage followed by a number.
    f.input(1, t - 1, 0.9, true);
    f.input(1, t, 5000, false);
    f.storage.cd4_mortality(5, 10, 1) = 0.1;
    f.prepare();
    f.H(5, 10, 1) = 600;
    f.A(0, 5, 10, 1) = 400;
    f.run(1);
    EXPECT_EQ(f.target(), men_first ? 700.0 : 0.0);
    EXPECT_NEAR(f.init(5, 10, 1), men_first ? 300.0 : 0.0, near_tol(300.0));
  }
}

TEST(ArtInitiation, CoverageOfNobodyStartsNobody) {
  for (const bool number_first : {true, false}) {
    SCOPED_TRACE(number_first);
    Initiation f;
    f.input(1, t - 1, 100, !number_first);
    f.input(1, t, 0.5, true);
    f.prepare();
    f.run(1);
    // 0 / 0 coverage gives a target that is not a number; the plain coverage gives 0.
    EXPECT_EQ(std::isnan(f.target()), number_first);
    for (int ha = 0; ha < n_hiv_age; ++ha)
      for (int hm = 0; hm < n_cd4; ++hm) {
        EXPECT_EQ(f.init(hm, ha, 1), 0.0);
        EXPECT_EQ(f.dH(hm, ha, 1), 0.0);
        EXPECT_EQ(f.dA(0, hm, ha, 1), 0.0);
      }
  }
}

TEST(ArtInitiation, NoEligibleStageNoInitiation) {
  for (const int elig : {7, 9}) {
    SCOPED_TRACE(elig);
    Initiation f;
    f.input(0, 1000);
    f.storage.cd4_mortality.setConstant(0.1);
    f.prepare(elig);
    for (int hm = 0; hm < n_cd4; ++hm) f.H(hm, 10, 0) = 100;
    f.run(1);
    for (int hm = 0; hm < n_cd4; ++hm) {
      EXPECT_EQ(f.init(hm, 10, 0), 0.0);
      EXPECT_EQ(f.dH(hm, 10, 0), 0.0);
      EXPECT_EQ(f.dA(0, hm, 10, 0), 0.0);
    }
  }
}

TEST(ArtInitiation, GroupsBelowTheFirstCountedGroupAreNeitherCountedNorServed) {
  Initiation f;
  f.input(0, 50);
  f.storage.cd4_mortality.setConstant(0.1);
  f.prepare();
  f.pars->base.options.hIDX_15PLUS = 60;
  f.H(5, 10, 0) = 100;
  f.A(0, 5, 10, 0) = 1000;  // would meet the target if counted
  f.H(5, 62, 0) = 100;
  f.A(0, 5, 62, 0) = 20;
  f.run(1);
  EXPECT_EQ(f.init(5, 10, 0), 0.0);
  EXPECT_NEAR(f.init(5, 62, 0), 30.0, near_tol(30.0));
}

}  // namespace
}  // namespace tessavon_test
