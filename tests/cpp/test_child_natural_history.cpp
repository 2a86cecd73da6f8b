#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

double untreated_value(int hm, int cat, int a, int s) {
  return 1 + hm + 10 * cat + 100 * a + 2000 * s;
}
double treated_value(int dur, int hm, int a, int s) {
  return 0.5 + dur + 10 * hm + 100 * a + 2000 * s;
}

// Every child of last year in its own cell, with distinct values.
void fill_children(StateView &state) {
  auto &ch = state.children;
  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_hc1_age; ++a)
      for (int hm = 0; hm < n_hc1_cd4; ++hm) {
        for (int cat = 0; cat < n_transmission; ++cat)
          ch.hc1_hiv_pop(hm, cat, a, s) = untreated_value(hm, cat, a, s);
        for (int dur = 0; dur < n_art_dur; ++dur)
          ch.hc1_art_pop(dur, hm, a, s) = treated_value(dur, hm, a, s);
      }
    for (int a = n_hc1_age; a < n_child_age; ++a)
      for (int hm = 0; hm < n_hc2_cd4; ++hm) {
        for (int cat = 0; cat < n_transmission; ++cat)
          ch.hc2_hiv_pop(hm, cat, a - 5, s) = untreated_value(hm, cat, a, s);
        for (int dur = 0; dur < n_art_dur; ++dur)
          ch.hc2_art_pop(dur, hm, a - 5, s) = treated_value(dur, hm, a, s);
      }
  }
}

// With survival 1, everybody is one year older; categories 5 and 6 of the younger scale
// both land in category 5 at age 5; age 0 is empty and last year's age 14 is gone.
TEST(AgeChildren, EveryChildOneYearOlder) {
  ParameterStorage storage;
  for (int hm = 0; hm < n_hc2_cd4; ++hm) storage.hc_cd4_transition(hm, hm) = 1;
  storage.hc_cd4_transition(5, 6) = 1;
  auto pars = storage.params();
  Owned curr, next;
  fill_children(curr.view());
  auto ws = std::make_unique<Workspace>(pars->base.options);

  age_children(t, *pars, curr.view(), next.view(), *ws);

  const auto &ch = next.view().children;
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4; ++hm) {
      for (int cat = 0; cat < n_transmission; ++cat) EXPECT_EQ(ch.hc1_hiv_pop(hm, cat, 0, s), 0.0);
      for (int dur = 0; dur < n_art_dur; ++dur) EXPECT_EQ(ch.hc1_art_pop(dur, hm, 0, s), 0.0);
    }
    for (int a = 1; a < n_hc1_age; ++a)
      for (int hm = 0; hm < n_hc1_cd4; ++hm) {
        for (int cat = 0; cat < n_transmission; ++cat)
          EXPECT_EQ(ch.hc1_hiv_pop(hm, cat, a, s), untreated_value(hm, cat, a - 1, s));
        for (int dur = 0; dur < n_art_dur; ++dur)
          EXPECT_EQ(ch.hc1_art_pop(dur, hm, a, s), treated_value(dur, hm, a - 1, s));
      }
    for (int hm = 0; hm < n_hc2_cd4; ++hm) {
      for (int cat = 0; cat < n_transmission; ++cat) {
        const double expected =
            untreated_value(hm, cat, 4, s) + (hm == 5 ? untreated_value(6, cat, 4, s) : 0.0);
        EXPECT_EQ(ch.hc2_hiv_pop(hm, cat, 0, s), expected) << hm << ' ' << cat;
      }
      for (int dur = 0; dur < n_art_dur; ++dur) {
        const double expected =
            treated_value(dur, hm, 4, s) + (hm == 5 ? treated_value(dur, 6, 4, s) : 0.0);
        EXPECT_EQ(ch.hc2_art_pop(dur, hm, 0, s), expected) << dur << ' ' << hm;
      }
    }
    for (int a = 6; a < n_child_age; ++a)
      for (int hm = 0; hm < n_hc2_cd4; ++hm) {
        for (int cat = 0; cat < n_transmission; ++cat)
          EXPECT_EQ(ch.hc2_hiv_pop(hm, cat, a - 5, s), untreated_value(hm, cat, a - 1, s));
        for (int dur = 0; dur < n_art_dur; ++dur)
          EXPECT_EQ(ch.hc2_art_pop(dur, hm, a - 5, s), treated_value(dur, hm, a - 1, s));
      }
  }
}

// Survival of the destination age, sex and year; the transition splits a category; every
// value is added to what state_next already holds.
TEST(AgeChildren, SurvivalOfTheAgeReachedAndTransitionShares) {
  ParameterStorage storage;
  for (int y = 0; y < storage.n_years; ++y)
    for (int s = 0; s < n_sex; ++s)
      for (int x = 0; x <= n_age; ++x)
        storage.survival_probability(x, s, y) = y == t ? 1 - 0.01 * x - 0.1 * s : 0.5;
  storage.hc_cd4_transition(0, 0) = 0.7;
  storage.hc_cd4_transition(1, 0) = 0.3;
  auto pars = storage.params();
  Owned curr, next;
  auto &c = curr.view().children;
  c.hc1_hiv_pop(4, 2, 0, 1) = 10;
  c.hc1_art_pop(1, 5, 3, 0) = 20;
  c.hc1_hiv_pop(0, 2, 4, 1) = 10;
  c.hc1_art_pop(1, 0, 4, 1) = 20;
  c.hc2_hiv_pop(3, 3, 8, 0) = 10;  // age 13
  c.hc2_art_pop(2, 4, 0, 1) = 20;  // age 5
  auto &n = next.view().children;
  n.hc2_hiv_pop(0, 2, 0, 1) = 1;
  auto ws = std::make_unique<Workspace>(pars->base.options);

  age_children(t, *pars, curr.view(), next.view(), *ws);

  EXPECT_DOUBLE_EQ(n.hc1_hiv_pop(4, 2, 1, 1), 10 * (1 - 0.01 - 0.1));
  EXPECT_DOUBLE_EQ(n.hc1_art_pop(1, 5, 4, 0), 20 * (1 - 0.04));
  EXPECT_DOUBLE_EQ(n.hc2_hiv_pop(0, 2, 0, 1), 1 + 10 * (1 - 0.05 - 0.1) * 0.7);
  EXPECT_DOUBLE_EQ(n.hc2_hiv_pop(1, 2, 0, 1), 10 * (1 - 0.05 - 0.1) * 0.3);
  // Treated children have no transmission category: each share is added once.
  EXPECT_DOUBLE_EQ(n.hc2_art_pop(1, 0, 0, 1), 20 * (1 - 0.05 - 0.1) * 0.7);
  EXPECT_DOUBLE_EQ(n.hc2_art_pop(1, 1, 0, 1), 20 * (1 - 0.05 - 0.1) * 0.3);
  EXPECT_DOUBLE_EQ(n.hc2_hiv_pop(3, 3, 9, 0), 10 * (1 - 0.14));
  EXPECT_DOUBLE_EQ(n.hc2_art_pop(2, 4, 1, 1), 20 * (1 - 0.06 - 0.1));
}

// Each survivor term gains its net migrants at the rate of the age reached and the sex, as
// p_hiv_pop does: cell += v * rate + v, treated and untreated alike, the transition shares
// to age 5 each on their own.
TEST(AgeChildren, SurvivorsGainTheirNetMigrants) {
  ParameterStorage storage;
  for (int y = 0; y < storage.n_years; ++y)
    for (int s = 0; s < n_sex; ++s)
      for (int x = 0; x <= n_age; ++x) storage.survival_probability(x, s, y) = 0.9;
  storage.hc_cd4_transition(0, 0) = 0.7;
  storage.hc_cd4_transition(1, 0) = 0.3;
  auto pars = storage.params();
  Owned curr, next;
  auto &c = curr.view().children;
  c.hc1_hiv_pop(2, 1, 0, 1) = 10;  // to age 1
  c.hc1_art_pop(2, 3, 2, 0) = 20;  // to age 3
  c.hc1_hiv_pop(0, 3, 4, 0) = 10;  // to age 5, split 0.7 / 0.3
  c.hc1_art_pop(0, 0, 4, 0) = 20;
  c.hc2_hiv_pop(4, 0, 8, 1) = 10;  // to age 14
  c.hc2_art_pop(1, 2, 3, 1) = 20;  // to age 9
  auto &n = next.view().children;
  n.hc2_hiv_pop(0, 3, 0, 0) = 1;  // added to
  auto ws = std::make_unique<Workspace>(pars->base.options);
  auto &rate = ws->adult.migration_rate;
  for (int a = 0; a < n_age; ++a)
    for (int s = 0; s < n_sex; ++s) rate(a, s) = 0.5;  // never the rate of another cell
  rate(1, 1) = -0.2;
  rate(3, 0) = 0.1;
  rate(5, 0) = -0.05;
  rate(14, 1) = -0.3;
  rate(9, 1) = 0.25;

  age_children(t, *pars, curr.view(), next.view(), *ws);

  auto arrived = [](double v, double r) { return v * r + v; };
  EXPECT_DOUBLE_EQ(n.hc1_hiv_pop(2, 1, 1, 1), arrived(10 * 0.9, -0.2));
  EXPECT_DOUBLE_EQ(n.hc1_art_pop(2, 3, 3, 0), arrived(20 * 0.9, 0.1));
  EXPECT_DOUBLE_EQ(n.hc2_hiv_pop(0, 3, 0, 0), 1 + arrived(10 * 0.9 * 0.7, -0.05));
  EXPECT_DOUBLE_EQ(n.hc2_hiv_pop(1, 3, 0, 0), arrived(10 * 0.9 * 0.3, -0.05));
  EXPECT_DOUBLE_EQ(n.hc2_art_pop(0, 0, 0, 0), arrived(20 * 0.9 * 0.7, -0.05));
  EXPECT_DOUBLE_EQ(n.hc2_art_pop(0, 1, 0, 0), arrived(20 * 0.9 * 0.3, -0.05));
  EXPECT_DOUBLE_EQ(n.hc2_hiv_pop(4, 0, 9, 1), arrived(10 * 0.9, -0.3));
  EXPECT_DOUBLE_EQ(n.hc2_art_pop(1, 2, 4, 1), arrived(20 * 0.9, 0.25));
  // Nothing else arrives anywhere: six terms, the two transitions split in two, plus the 1.
  double total = 0;
  for (int i = 0; i < n.hc1_hiv_pop.size(); ++i) total += n.hc1_hiv_pop.data()[i];
  for (int i = 0; i < n.hc1_art_pop.size(); ++i) total += n.hc1_art_pop.data()[i];
  for (int i = 0; i < n.hc2_hiv_pop.size(); ++i) total += n.hc2_hiv_pop.data()[i];
  for (int i = 0; i < n.hc2_art_pop.size(); ++i) total += n.hc2_art_pop.data()[i];
  EXPECT_NEAR(total,
              1 + arrived(9, -0.2) + arrived(18, 0.1) + arrived(9, -0.05) + arrived(18, -0.05) +
                  arrived(9, -0.3) + arrived(18, 0.25),
              1e-12);
}

// One untreated cell in each age range, in CD4 category 2, with hand-worked results:
// after = pop - ctx * pop * mort, flow = (pop + after) * prog / 2, deaths = ctx * pop * mort.
struct ProgressionCase {
  const char *name;
  double ctx_mean;
  double mort;
  double prog;
  double stays;
  double progresses;
  double dies;
};

class ChildProgression : public ::testing::TestWithParam<ProgressionCase> {};

TEST_P(ChildProgression, OneYearOfProgressionAndMortality) {
  const ProgressionCase &k = GetParam();
  ParameterStorage storage;
  storage.hc1_cd4_mort(2, 1, 3) = k.mort;
  storage.hc2_cd4_mort(2, 3, 4) = k.mort;
  storage.hc1_cd4_prog(2) = k.prog;
  storage.hc2_cd4_prog(2) = k.prog;
  auto pars = storage.params();
  Owned curr, next;
  auto &ch = next.view().children;
  ch.ctx_mean(0) = k.ctx_mean;
  ch.hc1_hiv_pop(2, 1, 3, 1) = 100;
  ch.hc2_hiv_pop(2, 3, 4, 0) = 100;
  ch.hc1_noart_aids_deaths(2, 1, 3, 1) = 1;
  auto ws = std::make_unique<Workspace>(pars->base.options);

  run_child_progression_and_mortality(t, *pars, curr.view(), next.view(), *ws);

  EXPECT_NEAR(ch.hc1_hiv_pop(2, 1, 3, 1), k.stays, 1e-12);
  EXPECT_NEAR(ch.hc1_hiv_pop(3, 1, 3, 1), k.progresses, 1e-12);
  EXPECT_NEAR(ch.hc1_noart_aids_deaths(2, 1, 3, 1), 1 + k.dies, 1e-12);
  EXPECT_NEAR(ch.hc2_hiv_pop(2, 3, 4, 0), k.stays, 1e-12);
  EXPECT_NEAR(ch.hc2_hiv_pop(3, 3, 4, 0), k.progresses, 1e-12);
  EXPECT_NEAR(ch.hc2_noart_aids_deaths(2, 3, 4, 0), k.dies, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildProgression,
                         ::testing::Values(
                             // after 90, flow (10 + 9) / 2 = 9.5, deaths 10.
                             ProgressionCase{"HalfCovered", 0.5, 0.2, 0.1, 80.5, 9.5, 10},
                             // after 80, flow 9, deaths 20.
                             ProgressionCase{"Uncovered", 1, 0.2, 0.1, 71, 9, 20},
                             // ctx_mean 0: no deaths, flow pop * prog.
                             ProgressionCase{"FullEffect", 0, 0.2, 0.1, 90, 10, 0},
                             // No mortality: flow pop * prog exactly.
                             ProgressionCase{"NoMortality", 1, 0, 0.25, 75, 25, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A category receives from the one above it while losing to the one below; the last
// category of each scale does not progress, and nobody is lost without mortality.
TEST(ChildProgressionChain, InflowOutflowAndLastCategory) {
  ParameterStorage storage;
  for (int hm = 0; hm < n_hc1_cd4; ++hm) storage.hc1_cd4_prog(hm) = 0.5;
  for (int hm = 0; hm < n_hc2_cd4; ++hm) storage.hc2_cd4_prog(hm) = 0.5;
  auto pars = storage.params();
  Owned curr, next;
  auto &ch = next.view().children;
  ch.ctx_mean(0) = 1;
  ch.hc1_hiv_pop(4, 0, 0, 0) = 40;
  ch.hc1_hiv_pop(5, 0, 0, 0) = 20;
  ch.hc1_hiv_pop(6, 0, 0, 0) = 10;
  ch.hc2_hiv_pop(3, 2, 9, 1) = 40;
  ch.hc2_hiv_pop(4, 2, 9, 1) = 20;
  ch.hc2_hiv_pop(5, 2, 9, 1) = 10;
  auto ws = std::make_unique<Workspace>(pars->base.options);

  run_child_progression_and_mortality(t, *pars, curr.view(), next.view(), *ws);

  EXPECT_DOUBLE_EQ(ch.hc1_hiv_pop(4, 0, 0, 0), 20);
  EXPECT_DOUBLE_EQ(ch.hc1_hiv_pop(5, 0, 0, 0), 20 + 20 - 10);
  EXPECT_DOUBLE_EQ(ch.hc1_hiv_pop(6, 0, 0, 0), 10 + 10);
  EXPECT_DOUBLE_EQ(ch.hc2_hiv_pop(3, 2, 9, 1), 20);
  EXPECT_DOUBLE_EQ(ch.hc2_hiv_pop(4, 2, 9, 1), 20 + 20 - 10);
  EXPECT_DOUBLE_EQ(ch.hc2_hiv_pop(5, 2, 9, 1), 10 + 10);
}

// Untreated and treated deaths of every child cell reach the all-ages deaths, added to
// what is there, and leave the living at the same age; under-5 deaths on treatment count
// even when stage 0 is empty. Adults are untouched.
TEST(ChildHivDeaths, AddedByAgeAndSexAndTakenFromTheLiving) {
  ParameterStorage storage;
  auto pars = storage.params();
  Owned curr, next;
  auto &ch = next.view().children;
  auto &base = next.view().base;
  auto &deaths = base.p_hiv_deaths;
  for (int s = 0; s < n_sex; ++s)
    for (int a = 0; a < n_age; ++a) {
      base.p_hiv_pop(a, s) = 1000 + a + 100 * s;
      base.p_total_pop(a, s) = 5000 + a + 100 * s;
    }
  deaths(2, 1) = 100;
  deaths(15, 0) = 7;
  ch.hc1_noart_aids_deaths(6, 0, 2, 1) = 1;
  ch.hc1_noart_aids_deaths(0, 3, 2, 1) = 2;
  ch.hc1_art_aids_deaths(2, 4, 2, 1) = 4;  // hc1_art_pop(0, 4, 2, 1) is 0
  ch.hc1_art_aids_deaths(0, 1, 0, 0) = 8;
  ch.hc1_art_pop(0, 1, 0, 0) = -3;
  ch.hc2_noart_aids_deaths(5, 2, 9, 0) = 16;
  ch.hc2_art_aids_deaths(1, 0, 9, 0) = 32;
  ch.hc2_art_aids_deaths(2, 3, 0, 1) = 64;

  auto ws = std::make_unique<Workspace>(pars->base.options);
  add_child_hiv_deaths(t, *pars, curr.view(), next.view(), *ws);

  for (int s = 0; s < n_sex; ++s)
    for (int a = 0; a < n_age; ++a) {
      double expected = 0;
      double removed = 0;
      if (a == 2 && s == 1) expected = 100 + (removed = 1 + 2 + 4);
      if (a == 0 && s == 0) expected = removed = 8;
      if (a == 14 && s == 0) expected = removed = 16 + 32;
      if (a == 5 && s == 1) expected = removed = 64;
      if (a == 15 && s == 0) expected = 7;
      EXPECT_DOUBLE_EQ(deaths(a, s), expected) << a << ' ' << s;
      EXPECT_DOUBLE_EQ(base.p_hiv_pop(a, s), 1000 + a + 100 * s - removed) << a << ' ' << s;
      EXPECT_DOUBLE_EQ(base.p_total_pop(a, s), 5000 + a + 100 * s - removed) << a << ' ' << s;
    }
}

// Totals by child age 0 to 14 and sex of an under-5 array and its 5-to-14 counterpart, over
// their first two indices (CD4 and transmission, or duration and CD4).
template <typename Under5, typename Older>
Eigen::Tensor<double, 2> by_child_age(const Under5 &under5, const Older &older) {
  const Eigen::array<int, 2> first_two{0, 1};
  Eigen::Tensor<double, 2> x = under5.sum(first_two).concatenate(older.sum(first_two), 0);
  return x;
}

// A whole year of children, untreated and on treatment, who die of HIV at every age: before
// treatment starts and after, what the child arrays lose to HIV leaves p_hiv_pop and
// p_total_pop at the same age and is counted in p_hiv_deaths, so the children's p_hiv_pop
// stays the sum of the child arrays.
class ChildHivDeathsInTheYear : public ::testing::TestWithParam<int> {};

TEST_P(ChildHivDeathsInTheYear, LeaveTheLivingBeforeAndAfterTreatmentStarts) {
  ParameterStorage storage;
  storage.ts_art_start = GetParam();
  const bool art_year = t > storage.ts_art_start;
  for (int hm = 0; hm < n_hc2_cd4; ++hm) storage.hc_cd4_transition(hm, hm) = 1;
  storage.hc_cd4_transition(5, 6) = 1;
  storage.hc1_cd4_mort.setConstant(0.1);
  storage.hc2_cd4_mort.setConstant(0.05);
  storage.hc1_art_mort.setConstant(0.02);
  storage.hc2_art_mort.setConstant(0.01);
  for (int hm = 0; hm < n_hc1_cd4 - 1; ++hm) storage.hc1_cd4_prog(hm) = 0.2;
  auto pars = storage.params();

  Owned curr, next;
  fill_children(curr.view());
  auto &cc = curr.view().children;
  auto &cb = curr.view().base;
  // At the end of a year treated children are in stage 0 (its starts) or stage 2.
  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4; ++hm)
      for (int a = 0; a < n_hc1_age; ++a) cc.hc1_art_pop(1, hm, a, s) = 0;
    for (int hm = 0; hm < n_hc2_cd4; ++hm)
      for (int a = 0; a < n_hc2_age; ++a) cc.hc2_art_pop(1, hm, a, s) = 0;
  }
  const Eigen::Tensor<double, 2> were_living =
      by_child_age(cc.hc1_hiv_pop, cc.hc2_hiv_pop) + by_child_age(cc.hc1_art_pop, cc.hc2_art_pop);
  for (int s = 0; s < n_sex; ++s)
    for (int a = 0; a < n_age; ++a) {
      cb.p_hiv_pop(a, s) = a < n_child_age ? were_living(a, s) : 0;
      cb.p_total_pop(a, s) = 1e6 + 1000 * a;
    }

  project_single_year(t, *pars, curr.view(), next.view());

  const auto &nb = next.view().base;
  const auto &nc = next.view().children;
  const Eigen::Tensor<double, 2> untreated =
      by_child_age(nc.hc1_noart_aids_deaths, nc.hc2_noart_aids_deaths);
  const Eigen::Tensor<double, 2> treated =
      by_child_age(nc.hc1_art_aids_deaths, nc.hc2_art_aids_deaths);
  const Eigen::Tensor<double, 2> living =
      by_child_age(nc.hc1_hiv_pop, nc.hc2_hiv_pop) + by_child_age(nc.hc1_art_pop, nc.hc2_art_pop);
  for (int s = 0; s < n_sex; ++s)
    for (int a = 1; a < n_child_age; ++a) {
      const double d = nb.p_hiv_deaths(a, s);
      EXPECT_GT(untreated(a, s), 0) << a << ' ' << s;
      if (art_year) {
        EXPECT_GT(treated(a, s), 0) << a << ' ' << s;
      } else {
        EXPECT_EQ(treated(a, s), 0) << a << ' ' << s;
      }
      EXPECT_NEAR(d, untreated(a, s) + treated(a, s), near_tol(d)) << a << ' ' << s;
      // Survival 1 and no migration: last year's cohort less its HIV deaths.
      const double hiv = cb.p_hiv_pop(a - 1, s) - d;
      const double total = cb.p_total_pop(a - 1, s) - d;
      EXPECT_NEAR(nb.p_hiv_pop(a, s), hiv, near_tol(hiv)) << a << ' ' << s;
      EXPECT_NEAR(nb.p_total_pop(a, s), total, near_tol(total)) << a << ' ' << s;
      EXPECT_NEAR(nb.p_hiv_pop(a, s), living(a, s), near_tol(hiv)) << a << ' ' << s;
    }
}

// ts_art_start equal to t: the year is before treatment; one less: a treatment year.
constexpr int art_start_at_t = t;
constexpr int art_start_before_t = t - 1;
INSTANTIATE_TEST_SUITE_P(Years, ChildHivDeathsInTheYear,
                         ::testing::Values(art_start_at_t, art_start_before_t),
                         [](const auto &info) {
                           return std::string(info.param == art_start_at_t ? "BeforeArtStart"
                                                                           : "AfterArtStart");
                         });

}  // namespace
}  // namespace tessavon_test
