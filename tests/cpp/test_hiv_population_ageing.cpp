#include <gtest/gtest.h>

#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

// The four operations of the stage on hand-made states; survival 1 and migration 0 unless a
// test sets them.
struct Ageing {
  ParameterStorage storage;
  Owned curr;
  Owned next;
  std::unique_ptr<Workspace> ws;

  explicit Ageing(int ts_art_start = 1000) { storage.ts_art_start = ts_art_start; }

  double &Cp(int a, int s) { return curr.view().base.p_hiv_pop(a, s); }
  double &Hc(int hm, int ha, int s) { return curr.view().base.h_hiv_adult(hm, ha, s); }
  double &Ac(int hu, int hm, int ha, int s) { return curr.view().base.h_art_adult(hu, hm, ha, s); }
  double &P(int a, int s) { return next.view().base.p_hiv_pop(a, s); }
  double &D(int a, int s) { return next.view().base.p_hiv_pop_natural_deaths(a, s); }
  double &H(int hm, int ha, int s) { return next.view().base.h_hiv_adult(hm, ha, s); }
  double &A(int hu, int hm, int ha, int s) { return next.view().base.h_art_adult(hu, hm, ha, s); }

  // Runs the whole stage; `rates` may set the migration rates left by the projection.
  template <typename F>
  void run(F &&rates) {
    auto pars = storage.params();
    ws = std::make_unique<Workspace>(pars->base.options);
    ws->reset();
    rates(ws->adult.migration_rate);
    age_hiv_population(t, *pars, curr.view(), next.view(), *ws);
    collect_child_entrants(t, *pars, curr.view(), next.view(), *ws);
    age_hiv_adults(t, *pars, curr.view(), next.view(), *ws);
    apply_hiv_deaths_and_migration(t, *pars, curr.view(), next.view(), *ws);
  }
  void run() {
    run([](auto &) {});
  }
};

TEST(HivPopulationAgeing, WithoutDeathsOrMigrationEveryoneMovesUpOneAge) {
  Ageing g;
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_age; ++a) g.Cp(a, s) = 10 + a + 100 * s;
    for (int ha = 0; ha < n_hiv_age; ++ha)
      for (int hm = 0; hm < n_cd4; ++hm) g.Hc(hm, ha, s) = ha + 0.1 * hm + s;
    g.P(0, s) = 7;
    g.D(0, s) = 8;
  }
  g.run();
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 1; a < 80; ++a) EXPECT_EQ(g.P(a, s), g.Cp(a - 1, s));
    EXPECT_EQ(g.P(80, s), g.Cp(79, s) + g.Cp(80, s));
    for (int a = 1; a < n_age; ++a) EXPECT_EQ(g.D(a, s), 0.0);
    // Age 0 is left to later stages.
    EXPECT_EQ(g.P(0, s), 7.0);
    EXPECT_EQ(g.D(0, s), 8.0);
    // Factors are 1: each group holds the one below it, group 0 only the (absent) entrants.
    for (int ha = 1; ha < n_hiv_age; ++ha)
      for (int hm = 0; hm < n_cd4; ++hm) EXPECT_EQ(g.H(hm, ha, s), g.Hc(hm, ha - 1, s));
    for (int hm = 0; hm < n_cd4; ++hm) EXPECT_EQ(g.H(hm, 0, s), 0.0);
  }
}

TEST(HivPopulationAgeing, NaturalDeathsOfSingleAgesAndOpenGroup) {
  Ageing g;
  g.Cp(29, 1) = 200;
  g.Cp(79, 1) = 50;
  g.Cp(80, 1) = 40;
  g.storage.survival_probability(30, 1, t) = 0.9;
  g.storage.survival_probability(80, 1, t) = 0.8;
  g.storage.survival_probability(81, 1, t) = 0.5;
  g.run();
  EXPECT_NEAR(g.D(30, 1), 20.0, near_tol(20.0));
  EXPECT_NEAR(g.P(30, 1), 180.0, near_tol(180.0));
  EXPECT_NEAR(g.D(80, 1), 10.0 + 20.0, near_tol(30.0));
  EXPECT_NEAR(g.P(80, 1), 90.0 - 30.0, near_tol(60.0));
}

TEST(HivPopulationAgeing, EmptyGroupsKeepTheirMembersAndLastGroupLosesItsOwn) {
  Ageing g(0);
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 15; a < n_age; ++a) g.Cp(a, s) = 10;
    g.Cp(40, s) = 0;  // group 25 has nobody by single age
    for (int ha = 0; ha < n_hiv_age; ++ha) {
      for (int hm = 0; hm < n_cd4; ++hm) {
        g.Hc(hm, ha, s) = 1 + ha + 0.5 * hm;
        for (int hu = 0; hu < n_art_dur; ++hu) g.Ac(hu, hm, ha, s) = 1000 + ha + 0.1 * hu;
      }
    }
  }
  g.run();
  EXPECT_EQ(g.ws->adult.h_age_up_share(25, 0), 0.0);
  EXPECT_EQ(g.ws->adult.h_age_up_share(24, 0), 1.0);
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_cd4; ++hm) {
      // Scaling factors are 1 here, so these are the aged values.
      EXPECT_EQ(g.H(hm, 10, s), g.Hc(hm, 9, s));
      EXPECT_EQ(g.H(hm, 25, s), g.Hc(hm, 24, s) + g.Hc(hm, 25, s));
      EXPECT_EQ(g.H(hm, 26, s), 0.0);
      EXPECT_EQ(g.H(hm, 65, s), g.Hc(hm, 64, s));
      for (int hu = 0; hu < n_art_dur; ++hu) {
        EXPECT_EQ(g.A(hu, hm, 25, s), g.Ac(hu, hm, 25, s) + g.Ac(hu, hm, 24, s));
        EXPECT_EQ(g.A(hu, hm, 26, s), 0.0);
        EXPECT_EQ(g.A(hu, hm, 65, s), g.Ac(hu, hm, 64, s));
      }
    }
    // The open single age keeps everybody.
    EXPECT_EQ(g.P(80, s), 20.0);
  }
}

// Children aged 14 enter group 0 through the CD4 map; those on ART only once treatment
// started in an earlier year.
TEST(HivPopulationAgeing, ChildrenTurning15EnterGroupZero) {
  for (const int ts_art_start : {1, 2}) {
    SCOPED_TRACE(ts_art_start);
    Ageing g(ts_art_start);
    auto &child = g.curr.view().children;
    for (int s = 0; s < n_sex; ++s) {
      for (int j = 0; j < n_hc2_cd4; ++j) {
        for (int c = 0; c < n_transmission; ++c) {
          child.hc2_hiv_pop(j, c, 9, s) = 1 + j + 10 * c + 100 * s;
          child.hc2_hiv_pop(j, c, 8, s) = 1e6;  // aged 13: not yet
        }
        for (int hu = 0; hu < n_art_dur; ++hu) {
          child.hc2_art_pop(hu, j, 9, s) = 2 + j + 10 * hu + 100 * s;
          child.hc2_art_pop(hu, j, 8, s) = 1e6;
        }
      }
      for (int hm = 0; hm < n_cd4; ++hm) g.Hc(hm, 0, s) = 555;  // moves on to group 1
    }
    // Category j goes to stage j, and half as many again to stage j + 1.
    for (int hm = 0; hm < n_cd4; ++hm)
      for (int j = 0; j < n_hc2_cd4; ++j)
        g.storage.adult_cd4_dist(hm, j) = (hm == j) + 0.5 * (hm == j + 1);
    const bool art = t > ts_art_start;
    // Stays untouched in a year that does not age those on ART.
    if (!art) g.A(1, 2, 0, 1) = 42;
    g.run();
    for (int s = 0; s < n_sex; ++s) {
      for (int j = 0; j < n_hc2_cd4; ++j) {
        // Sum over transmission categories of 1 + j + 10 c + 100 s.
        EXPECT_EQ(g.ws->child.hc2_entrants_hiv(j, s), 4 * (1 + j + 100 * s) + 60);
      }
      for (int hm = 0; hm < n_cd4; ++hm) {
        const double from_j = hm < n_hc2_cd4 ? g.ws->child.hc2_entrants_hiv(hm, s) : 0;
        const double from_j_below = hm > 0 ? g.ws->child.hc2_entrants_hiv(hm - 1, s) : 0;
        EXPECT_DOUBLE_EQ(g.H(hm, 0, s), from_j + 0.5 * from_j_below) << hm;
        for (int hu = 0; hu < n_art_dur; ++hu) {
          const double a = hm < n_hc2_cd4 ? 2 + hm + 10 * hu + 100 * s : 0;
          const double b = hm > 0 ? 2 + (hm - 1) + 10 * hu + 100 * s : 0;
          const double expected = art ? a + 0.5 * b : (s == 1 && hu == 1 && hm == 2 ? 42 : 0);
          EXPECT_DOUBLE_EQ(g.A(hu, hm, 0, s), expected) << hu << " " << hm;
        }
      }
    }
  }
}

TEST(HivPopulationAgeing, DeathsAndMigrationScaleEachGroupByItsSingleAges) {
  for (const int ts_art_start : {1, 2}) {
    SCOPED_TRACE(ts_art_start);
    Ageing g(ts_art_start);
    // Group 15 (age 30): 100 aged from age 29, a tenth die, the survivors gain 5 %.
    g.Cp(29, 0) = 100;
    g.storage.survival_probability(30, 0, t) = 0.9;
    // Group 0 (age 15) holds only entrants and nobody by single age: not scaled.
    g.curr.view().children.hc2_hiv_pop(0, 0, 9, 0) = 10;
    g.storage.adult_cd4_dist(0, 0) = 1;
    g.storage.survival_probability(15, 0, t) = 0.5;
    for (int hm = 0; hm < n_cd4; ++hm) {
      g.Hc(hm, 14, 0) = 20 + hm;
      g.Ac(0, hm, 14, 0) = 30 + hm;
    }
    g.run([](auto &rate) {
      rate(30, 0) = 0.05;
      rate(15, 0) = 0.3;
    });
    EXPECT_NEAR(g.ws->adult.p_hiv_net_migrants(30, 0), 4.5, near_tol(4.5));
    EXPECT_NEAR(g.P(30, 0), 94.5, near_tol(94.5));
    EXPECT_EQ(g.ws->adult.h_hiv_pop_aged(15, 0), 100.0);
    // f = (4.5 - 10) / 100 + 1
    const double f = 0.945;
    for (int hm = 0; hm < n_cd4; ++hm) {
      EXPECT_NEAR(g.H(hm, 15, 0), (20 + hm) * f, near_tol(20 * f));
      EXPECT_NEAR(g.A(0, hm, 15, 0), t > ts_art_start ? (30 + hm) * f : 0.0, near_tol(30 * f));
    }
    EXPECT_EQ(g.H(0, 0, 0), 10.0);
  }
}

TEST(HivPopulationAgeing, GroupZeroIsScaledAfterItsEntrantsArrive) {
  Ageing g;
  g.Cp(14, 1) = 40;
  g.storage.survival_probability(15, 1, t) = 0.75;
  g.curr.view().children.hc2_hiv_pop(3, 2, 9, 1) = 40;
  g.storage.adult_cd4_dist(4, 3) = 1;
  g.run([](auto &rate) { rate(15, 1) = 0.1; });
  // 40 aged into 15, 10 die, 3 migrate in: factor 33 / 40.
  EXPECT_NEAR(g.H(4, 0, 1), 33.0, near_tol(33.0));
}

}  // namespace
}  // namespace tessavon_test
