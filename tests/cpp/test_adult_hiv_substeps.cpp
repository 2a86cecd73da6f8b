/*
 * Checks one year of the adult HIV sub-step stage against results worked out by hand. The fixture
 * holds parameter inputs and two states; a test fills those, calls run, and reads the state being
 * projected. The cases build up from untreated deaths and progression, through repeated sub-steps
 * and mortality scaling, to treatment, initiation and new infections. A last test chains the adult
 * stages of a year through one shared workspace on an empty population, where divisions by a
 * population of zero must not reach the state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 3;

// The sub-step stage on a hand-made state_next; treatment starts after the year unless a
// test moves ts_art_start.
struct Substeps {
  ParameterStorage storage;
  Owned curr;
  Owned next;
  std::unique_ptr<Pars> pars;
  std::unique_ptr<Workspace> ws;

  // One sub-step a year by default, so a yearly rate applies in full and the expected values can
  // be worked out in one step.
  Substeps(int hts_per_year = 1, int ts_art_start = 1000) {
    storage.hts_per_year = hts_per_year;
    storage.ts_art_start = ts_art_start;
  }
  // Parameters and workspace are built here, so storage has to be filled before the call, and pars
  // and ws are null until then. The two states exist from construction and can be set at any time
  // before it.
  void run() {
    pars = storage.params();
    ws = std::make_unique<Workspace>(pars->base.options);
    ws->reset();
    run_adult_hiv_substeps(t, *pars, curr.view(), next.view(), *ws);
  }
  BaseModelState<ChildModel, double, false> &base() { return next.view().base; }
  double &H(int hm, int ha, int s) { return base().h_hiv_adult(hm, ha, s); }
  double &A(int hu, int hm, int ha, int s) { return base().h_art_adult(hu, hm, ha, s); }
  double DN(int hm, int ha, int s) { return base().h_hiv_deaths_no_art(hm, ha, s); }
  double DA(int hu, int hm, int ha, int s) { return base().h_hiv_deaths_art(hu, hm, ha, s); }
};

TEST(AdultHivSubsteps, OneUntreatedSubstepDiesAndProgresses) {
  Substeps f;
  // Eligible stages, scaling and targets are set, but treatment has not started.
  f.storage.idx_hm_elig.setConstant(3);
  f.storage.scale_cd4_mortality = 1;
  f.storage.adults_on_art.setConstant(1000);
  const double H0[n_cd4] = {100, 200, 0, 0, 0, 0, 50};
  for (int hm = 0; hm < n_cd4; ++hm) {
    f.storage.cd4_mortality(hm, 10, 1) = 0.01 * (hm + 1);
    // The last stage has no further one to progress to, so only stages 0 to 5 get a rate.
    if (hm < 6) f.storage.cd4_progression(hm, 10, 1) = 0.1;
    f.H(hm, 10, 1) = H0[hm];
  }
  // As many treated as untreated in stage 6. If scaling applied, its mortality would be halved and
  // 1.75 would die; the 3.5 expected below shows it waits for the treatment start.
  f.A(0, 6, 10, 1) = 50;
  f.base().p_hiv_pop(25, 1) = 500;
  f.base().p_total_pop(25, 1) = 10000;
  // Group 20 dies too, but has nobody by single age to take the deaths from.
  f.storage.cd4_mortality(0, 20, 1) = 0.1;
  f.H(0, 20, 1) = 10;
  f.base().p_total_pop(35, 1) = 10;
  f.run();

  // H - mortality * H - p(hm) + p(hm - 1)
  const double expected[n_cd4] = {89, 186, 20, 0, 0, 0, 46.5};
  // Both flows use the size at the start of the sub-step. Stage 1 loses 0.02 * 200 = 4 to death
  // and 0.1 * 200 = 20 to progression, and gains 0.1 * 100 = 10, which leaves 186.
  const double deaths[n_cd4] = {1, 4, 0, 0, 0, 0, 3.5};
  for (int hm = 0; hm < n_cd4; ++hm) {
    EXPECT_NEAR(f.H(hm, 10, 1), expected[hm], near_tol(expected[hm])) << hm;
    EXPECT_NEAR(f.DN(hm, 10, 1), deaths[hm], near_tol(deaths[hm])) << hm;
  }
  // Group 10 is age 25: the deaths of all its stages, 1 + 4 + 3.5, leave the single-age arrays
  // together.
  EXPECT_NEAR(f.base().p_hiv_deaths(25, 1), 8.5, near_tol(8.5));
  EXPECT_NEAR(f.base().p_hiv_pop(25, 1), 491.5, near_tol(491.5));
  EXPECT_NEAR(f.base().p_total_pop(25, 1), 9991.5, near_tol(9991.5));
  EXPECT_NEAR(f.DN(0, 20, 1), 1.0, near_tol(1.0));
  // The death stays in the stage array only: p_hiv_pop is 0 at age 35, so there is no share to
  // split by and the single-age arrays keep their values.
  EXPECT_EQ(f.base().p_hiv_deaths(35, 1), 0.0);
  EXPECT_EQ(f.base().p_total_pop(35, 1), 10.0);
  // Nothing on treatment moves.
  EXPECT_EQ(f.A(0, 6, 10, 1), 50.0);
  for (int hm = 0; hm < n_cd4; ++hm) {
    EXPECT_EQ(f.base().h_art_initiation(hm, 10, 1), 0.0);
    for (int hu = 0; hu < n_art_dur; ++hu) EXPECT_EQ(f.DA(hu, hm, 10, 1), 0.0);
  }
}

// If each sub-step read the state at the start of the year, 20 would die whatever their number,
// and H would be 80 in all three cases.
TEST(AdultHivSubsteps, EachSubstepStartsFromTheOneBefore) {
  const struct {
    int hts_per_year;
    double H;
  } cases[] = {{1, 80}, {2, 81}, {4, 81.450625}};  // 100 (1 - 0.2 / n)^n
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hts_per_year);
    Substeps f(c.hts_per_year);
    f.storage.cd4_mortality(0, 0, 0) = 0.2;
    f.H(0, 0, 0) = 100;
    f.base().p_hiv_pop(15, 0) = 100;
    f.base().p_total_pop(15, 0) = 100;
    f.run();
    EXPECT_NEAR(f.H(0, 0, 0), c.H, near_tol(c.H));
    EXPECT_NEAR(f.DN(0, 0, 0), 100 - c.H, near_tol(c.H));
    EXPECT_NEAR(f.base().p_hiv_deaths(15, 0), 100 - c.H, near_tol(c.H));
    EXPECT_NEAR(f.base().p_hiv_pop(15, 0), c.H, near_tol(c.H));
  }
}

// 30 untreated and 10 + 20 + 40 on ART in one cell, untreated mortality 0.1.
struct ScaleCase {
  const char *name;
  int scale;
  int ts_art_start;
  int hm;  // threshold is 4
  double factor;
};

// The factor is untreated / (untreated + treated) = 30 / (30 + 70) = 0.3, so 0.9 die instead of 3.
// It applies only from the eligibility threshold up, with scaling on, and from the treatment start
// year itself: t counts, t + 1 does not.
TEST(AdultHivSubsteps, UntreatedMortalityScaledByTheUntreatedShare) {
  const ScaleCase cases[] = {
      {"eligible stage", 1, t, 5, 0.3},
      {"stage below threshold", 1, t, 3, 1},
      {"scaling off", 0, t, 5, 1},
      {"before treatment starts", 1, t + 1, 5, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Substeps f(1, c.ts_art_start);
    f.storage.scale_cd4_mortality = c.scale;
    f.storage.idx_hm_elig.setConstant(4);
    f.storage.cd4_mortality(c.hm, 10, 0) = 0.1;
    f.H(c.hm, 10, 0) = 30;
    f.A(0, c.hm, 10, 0) = 10;
    f.A(1, c.hm, 10, 0) = 20;
    f.A(2, c.hm, 10, 0) = 40;
    f.run();
    EXPECT_NEAR(f.DN(c.hm, 10, 0), 3 * c.factor, near_tol(3 * c.factor));
  }
}

// Deaths are mortality * rate ratio * people, for example 0.05 * 2 * 200 = 20 in the middle stage.
// That stage also gains 50 from the first and passes 50 on, so 200 - 20 + 50 - 50 = 180. Dropout
// takes a tenth of the starting 100, 200 and 300, which puts 10 + 20 + 30 = 60 back in H.
TEST(AdultHivSubsteps, OnArtMortalityDurationStagesAndDropout) {
  const struct {
    double dropout;
    double A[n_art_dur];
    double H;
  } cases[] = {
      // x = 10, 20, 3; stage moves 100 / 2 and 200 / 4.
      {0, {40, 180, 347}, 0},
      // and a tenth of each stage returns to the untreated population.
      {0.1, {30, 160, 317}, 60},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dropout);
    Substeps f(1, t);
    f.storage.idx_hm_elig(t) = 4;  // other years: nobody eligible
    f.storage.dropout(t) = c.dropout;
    f.storage.h_art_stage_dur(0) = 2;
    f.storage.h_art_stage_dur(1) = 4;
    const double mortality[n_art_dur] = {0.1, 0.05, 0.02};
    const double ratio[n_art_dur] = {1, 2, 0.5};
    const double A0[n_art_dur] = {100, 200, 300};
    for (int hu = 0; hu < n_art_dur; ++hu) {
      f.storage.mortality(hu, 5, 10, 1) = mortality[hu];
      f.storage.mortality(hu, 3, 10, 1) = mortality[hu];
      f.storage.mortaility_time_rate_ratio(hu, t) = ratio[hu];
      f.A(hu, 5, 10, 1) = A0[hu];
      f.A(hu, 3, 10, 1) = A0[hu];  // below the threshold: kept as it is
    }
    // Deaths on treatment reach p_hiv_deaths only if somebody at that age can lose them; with 0
    // here the 33 would not be counted.
    f.base().p_hiv_pop(25, 1) = 1000;
    f.run();
    const double deaths[n_art_dur] = {10, 20, 3};
    for (int hu = 0; hu < n_art_dur; ++hu) {
      EXPECT_NEAR(f.A(hu, 5, 10, 1), c.A[hu], near_tol(c.A[hu])) << hu;
      EXPECT_NEAR(f.DA(hu, 5, 10, 1), deaths[hu], near_tol(deaths[hu])) << hu;
      EXPECT_EQ(f.A(hu, 3, 10, 1), A0[hu]);
      EXPECT_EQ(f.DA(hu, 3, 10, 1), 0.0);
    }
    EXPECT_NEAR(f.H(5, 10, 1), c.H, near_tol(c.H));
    EXPECT_EQ(f.H(3, 10, 1), 0.0);
    EXPECT_NEAR(f.base().p_hiv_deaths(25, 1), 33.0, near_tol(33.0));
  }
}

// Stages run from 0 to 6, so a threshold of 7 or more selects none. The stage used as a loop bound
// is held at 7, while the input value is kept as given.
TEST(AdultHivSubsteps, NoEligibleStageLeavesTreatmentAlone) {
  for (const int elig : {7, 9}) {
    SCOPED_TRACE(elig);
    Substeps f(2, t);
    f.storage.idx_hm_elig.setConstant(elig);
    f.storage.scale_cd4_mortality = 1;
    f.storage.mortality.setConstant(0.1);
    f.storage.dropout.setConstant(0.1);
    f.storage.adults_on_art.setConstant(1000);
    for (int hm = 0; hm < n_cd4; ++hm) {
      f.storage.cd4_mortality(hm, 10, 0) = 0.2;
      f.H(hm, 10, 0) = 100;
      for (int hu = 0; hu < n_art_dur; ++hu) f.A(hu, hm, 10, 0) = 100;
    }
    f.run();
    EXPECT_EQ(f.ws->adult.art_elig_stage, 7);
    EXPECT_EQ(f.ws->adult.art_elig_stage_input, elig);
    for (int hm = 0; hm < n_cd4; ++hm) {
      // Two sub-steps at half of 0.2 give 100 * 0.9 * 0.9. Scaling would have cut the mortality to
      // a quarter, as 300 of the 400 in each stage are treated.
      EXPECT_NEAR(f.H(hm, 10, 0), 81.0, near_tol(81.0));  // unscaled mortality only
      EXPECT_EQ(f.base().h_art_initiation(hm, 10, 0), 0.0);
      for (int hu = 0; hu < n_art_dur; ++hu) {
        EXPECT_EQ(f.A(hu, hm, 10, 0), 100.0);
        EXPECT_EQ(f.DA(hu, hm, 10, 0), 0.0);
      }
    }
  }
}

// 1000 on ART in every year; 5000 eligible, nobody on ART yet, from the ART start year.
TEST(AdultHivSubsteps, InitiationsReachTreatmentInTheSameSubstep) {
  for (const int hts_per_year : {1, 2}) {
    SCOPED_TRACE(hts_per_year);
    Substeps f(hts_per_year, t);
    f.storage.idx_hm_elig.setConstant(5);
    f.storage.adults_on_art.setConstant(1000);
    f.storage.cd4_mortality(5, 10, 0) = 0.02;
    f.H(5, 10, 0) = 5000;
    f.run();
    double on_art = 0;
    // Summed over durations, so the check does not depend on how people move between them.
    for (int hu = 0; hu < n_art_dur; ++hu) on_art += f.A(hu, 5, 10, 0);
    // The first sub-step reaches the target; a second one finds nobody missing.
    EXPECT_NEAR(f.base().h_art_initiation(5, 10, 0), 1000.0, near_tol(1000.0));
    EXPECT_NEAR(on_art, 1000.0, near_tol(1000.0));
    // Nobody is lost: people are untreated, treated or dead. No mortality on treatment is set, so
    // DA has no part in the sum.
    EXPECT_NEAR(f.H(5, 10, 0) + on_art + f.DN(5, 10, 0), 5000.0, near_tol(5000.0));
    // With one sub-step 5000 - 100 deaths - 1000 starts remain. With two, the second applies its
    // mortality to a cell already reduced, so this figure no longer holds.
    if (hts_per_year == 1) {
      EXPECT_NEAR(f.H(5, 10, 0), 3900.0, near_tol(3900.0));
    }
  }
}

TEST(AdultHivSubsteps, InfectionsOfTheYearTotalRateTimesReferencePopulation) {
  Substeps f(4);
  // With neither mortality nor progression set, and all infections entering stage 0, that stage
  // must end up equal to the infections of the year.
  f.storage.total_rate(t) = 0.01;
  f.storage.relative_risk_sex(t) = 2;
  for (int s = 0; s < n_sex; ++s)
    for (int ha = 0; ha < n_hiv_age; ++ha) f.storage.cd4_initial_distribution(0, ha, s) = 1;
  auto &curr = f.curr.view().base;
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_age; ++a) {
      curr.p_total_pop(a, s) = 1000;
      curr.p_hiv_pop(a, s) = a < 50 ? 100 : 0;
      // Differs by age and sex, unlike the start-of-year state, so rates taken from the wrong
      // state would change the totals. Here it only decides how the infections spread over ages.
      f.base().p_total_pop(a, s) = 500 + 10 * a + 100 * s;
    }
  }
  f.run();
  // X = 35 * 900 for both sexes; r[0] = 0.01 * 2X / 3X and r[1] = 2 r[0].
  const double X = 35 * 900.0;
  // 210 men and 420 women, together 0.01 of the 63000 who are HIV-negative at ages 15 to 49.
  const double total[2] = {0.01 * 2 / 3 * X, 0.01 * 4 / 3 * X};
  for (int s = 0; s < n_sex; ++s) {
    double reference = 0;
    for (int a = 15; a < 50; ++a) reference += f.base().p_infections(a, s);
    EXPECT_NEAR(reference, total[s], near_tol(total[s], 1e-10));
    for (int a = 0; a < 15; ++a) EXPECT_EQ(f.base().p_infections(a, s), 0.0);
    // Infections from age 50 come on top of the total, which covers the reference ages alone.
    for (int a = 50; a < n_age; ++a) EXPECT_GT(f.base().p_infections(a, s), 0.0);
    for (int ha = 0; ha < n_hiv_age; ++ha) {
      const double inf = f.base().p_infections(15 + ha, s);
      EXPECT_NEAR(f.H(0, ha, s), inf, near_tol(inf));
      EXPECT_NEAR(f.base().p_hiv_pop(15 + ha, s), inf, near_tol(inf));
    }
  }
}

// The adult stages of a year on a state with nobody in it, with every input that divides
// by a population switched on: nothing may become inf or NaN.
TEST(AdultYear, EmptyPopulationStaysFinite) {
  ParameterStorage storage;
  storage.hts_per_year = 4;
  storage.ts_art_start = 1;
  storage.survival_probability.setConstant(0.9);
  storage.net_migration.setConstant(25);
  storage.age_specific_fertility_rate.setConstant(0.1);
  storage.total_rate.setConstant(0.01);
  storage.cd4_mortality.setConstant(0.1);
  storage.cd4_initial_distribution.setConstant(1.0 / 7);
  storage.scale_cd4_mortality = 1;
  storage.idx_hm_elig.setConstant(3);
  storage.adults_on_art.setConstant(0.8);
  // Men go from a number in t - 1 to a coverage in t, which turns the earlier number into a
  // coverage by dividing by the people in need, here 0 / 0. The later sub-steps of the year blend
  // these two inputs.
  storage.adults_on_art_is_percent(0, t) = 1;  // number, then coverage
  storage.adult_cd4_dist.setConstant(1.0 / 6);
  auto pars = storage.params();
  Owned curr;
  Owned next;
  Workspace ws(pars->base.options);
  // Reset once, before the first stage: later stages read what earlier ones left in the workspace.
  ws.reset();
  run_demographic_projection(t, *pars, curr.view(), next.view(), ws);
  age_hiv_population(t, *pars, curr.view(), next.view(), ws);
  collect_child_entrants(t, *pars, curr.view(), next.view(), ws);
  age_hiv_adults(t, *pars, curr.view(), next.view(), ws);
  apply_hiv_deaths_and_migration(t, *pars, curr.view(), next.view(), ws);
  run_adult_hiv_substeps(t, *pars, curr.view(), next.view(), ws);
  // A failed ASSERT returns from the lambda only, so each field reports its first bad cell and the
  // remaining fields are still checked.
  for_each_state_field(next.view(), [](const char *name, auto &field) {
    for (Eigen::Index i = 0; i < field.size(); ++i)
      ASSERT_TRUE(std::isfinite(field.data()[i])) << name << " " << i;
  });
  EXPECT_EQ(next.view().base.births(0), 0.0);
  // The 25 net migrants are not added where there is nobody to relate them to.
  EXPECT_EQ(next.view().base.p_total_pop(40, 1), 0.0);
}

}  // namespace
}  // namespace tessavon_test
