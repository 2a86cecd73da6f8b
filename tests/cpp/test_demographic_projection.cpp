#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

// Inputs of one year: survival 1, no migration, no births unless a test sets them.
struct Demography1 {
  ParameterStorage storage;
  Owned curr;
  Owned next;
  std::unique_ptr<Workspace> ws;

  double &sx(int x, int s) { return storage.survival_probability(x, s, t); }
  double &mig(int a, int s) { return storage.net_migration(a, s, t); }
  double &C(int a, int s) { return curr.view().base.p_total_pop(a, s); }
  double P(int a, int s) { return next.view().base.p_total_pop(a, s); }
  double D(int a, int s) { return next.view().base.p_total_pop_natural_deaths(a, s); }
  double births() { return next.view().base.births(0); }
  double rate(int a, int s) { return ws->adult.migration_rate(a, s); }

  void run(int fertility_age_groups = 35) {
    auto pars = storage.params();
    pars->base.options.p_fertility_age_groups = fertility_age_groups;
    ws = std::make_unique<Workspace>(pars->base.options);
    ws->reset();
    run_demographic_projection(t, *pars, curr.view(), next.view(), *ws);
  }
};

TEST(DemographicProjection, SurvivorsAgeOneYearAndOpenGroupKeepsItsOwn) {
  Demography1 d;
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_age; ++a) d.C(a, s) = 1000 + 10 * a + s;
    for (int x = 1; x <= n_age; ++x) d.sx(x, s) = 0.99 - 0.005 * x - 0.01 * s;
  }
  d.run();
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 1; a < 80; ++a) {
      const double survivors = d.sx(a, s) * d.C(a - 1, s);
      EXPECT_NEAR(d.P(a, s), survivors, near_tol(survivors)) << a << " " << s;
      EXPECT_NEAR(d.D(a, s), d.C(a - 1, s) - survivors, near_tol(survivors)) << a << " " << s;
      EXPECT_EQ(d.rate(a, s), 0.0);
    }
    // Age 80 gathers the survivors of age 79 and of the open group, each at its own rate.
    const double survivors = d.sx(80, s) * d.C(79, s) + d.sx(81, s) * d.C(80, s);
    EXPECT_NEAR(d.P(80, s), survivors, near_tol(survivors));
    EXPECT_NEAR(d.D(80, s), d.C(79, s) + d.C(80, s) - survivors, near_tol(survivors));
    EXPECT_EQ(d.rate(80, s), 0.0);
  }
}

TEST(DemographicProjection, OpenGroupAloneSurvivesByItsOwnProbability) {
  Demography1 d;
  d.C(80, 1) = 100;
  d.sx(80, 1) = 0.3;
  d.sx(81, 1) = 0.8;
  d.run();
  EXPECT_DOUBLE_EQ(d.P(80, 1), 80.0);
  EXPECT_DOUBLE_EQ(d.D(80, 1), 20.0);
}

// Net migration of a single age a and of the open group, with the rate it leaves behind.
struct MigrationCase {
  const char *name;
  int a;                 // 30, or 80 for the open group
  double c_before;       // C[a - 1]
  double c_open;         // C[80] (open group cases)
  double sx_a, sx_open;  // sx[a], sx[81]
  double mig;
  double P, D, rate;
};

TEST(DemographicProjection, MigrationIsARateOnTheCohortAfterSurvival) {
  const MigrationCase cases[] = {
      // (1 + 0.9) / 2 of 45 migrants join the 900 survivors.
      {"single age in", 30, 1000, 0, 0.9, 1, 45, 942.75, 100, 0.0475},
      {"single age out", 30, 500, 0, 0.8, 1, -90, 319, 100, -0.2025},
      {"single age empty", 30, 0, 0, 0.9, 1, 50, 0, 0, 0},
      {"single age all die", 30, 100, 0, 0, 1, 50, 0, 100, 0},
      // D = 60 + 50, P = 240 + 50; migrants weighted by (P + D / 2) / (P + D) = 0.8625.
      {"open group", 80, 300, 100, 0.8, 0.5, 40, 324.5, 110, 34.5 / 290},
      {"open group empty", 80, 0, 0, 0.8, 0.5, 40, 0, 0, 0},
      {"open group all die", 80, 300, 100, 0, 0, 40, 0, 400, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (int s = 0; s < n_sex; ++s) {
      Demography1 d;
      d.C(c.a - 1, s) = c.c_before;
      if (c.a == 80) d.C(80, s) = c.c_open;
      d.sx(c.a, s) = c.sx_a;
      d.sx(81, s) = c.sx_open;
      d.mig(c.a, s) = c.mig;
      d.run();
      EXPECT_NEAR(d.P(c.a, s), c.P, near_tol(c.P));
      EXPECT_NEAR(d.D(c.a, s), c.D, near_tol(c.D));
      EXPECT_NEAR(d.rate(c.a, s), c.rate, near_tol(c.rate));
      EXPECT_TRUE(std::isfinite(d.rate(c.a, s)));
      // The other sex is untouched.
      EXPECT_EQ(d.P(c.a, 1 - s), 0.0);
    }
  }
}

TEST(DemographicProjection, BirthsUseWomenOfFertilityAgesAtStartAndEndOfYear) {
  Demography1 d;
  // Women aged 14 at the start are 15 at the end; women aged 49 leave the fertility ages.
  d.C(13, 1) = 1000;
  d.C(14, 1) = 100;
  d.C(15, 1) = 200;
  d.C(49, 1) = 50;
  d.C(50, 1) = 1000;
  for (int a = 0; a < n_age; ++a) d.C(a, 0) = 5000;
  d.storage.age_specific_fertility_rate.setConstant(0.3);
  d.storage.age_specific_fertility_rate(0, t) = 0.1;
  d.storage.age_specific_fertility_rate(1, t) = 0.2;
  d.storage.age_specific_fertility_rate(34, t) = 0.4;
  d.next.view().base.births(0) = 123;
  d.run();
  // (200 + 100) / 2 * 0.1 + (0 + 200) / 2 * 0.2 + (50 + 0) / 2 * 0.4
  EXPECT_NEAR(d.births(), 45.0, near_tol(45.0));

  d.next.view().base.births(0) = 123;
  d.run(0);
  EXPECT_EQ(d.births(), 0.0);
}

// The cohort born during the year: 50 births, shared 0.6 / 0.4.
struct NewbornCase {
  const char *name;
  double asfr, sx0, mig0;
  double P[2], D[2];
};

TEST(DemographicProjection, NewbornCohortSurvivesAndMigrates) {
  const NewbornCase cases[] = {
      // Migrants weighted by (2 * 0.9 + 1) / 3: 28 of 30.
      {"survive and migrate", 0.5, 0.9, 30, {55, 46}, {3, 2}},
      {"no migration", 0.5, 0.9, 0, {27, 18}, {3, 2}},
      {"no births", 0, 0.9, 30, {0, 0}, {0, 0}},
      {"no survivors", 0.5, 0, 30, {0, 0}, {30, 20}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Demography1 d;
    d.C(14, 1) = 100;
    d.C(15, 1) = 100;
    d.storage.age_specific_fertility_rate(0, t) = c.asfr;
    d.storage.births_sex_prop(0, t) = 0.6;
    d.storage.births_sex_prop(1, t) = 0.4;
    for (int s = 0; s < n_sex; ++s) {
      d.sx(0, s) = c.sx0;
      d.mig(0, s) = c.mig0;
    }
    d.run();
    for (int s = 0; s < n_sex; ++s) {
      EXPECT_NEAR(d.P(0, s), c.P[s], near_tol(c.P[s])) << s;
      EXPECT_NEAR(d.D(0, s), c.D[s], near_tol(c.D[s])) << s;
      EXPECT_EQ(d.rate(0, s), 0.0);
    }
  }
}

}  // namespace
}  // namespace tessavon_test
