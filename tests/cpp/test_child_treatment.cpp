#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

// Coarse groups 0-4, 5-9 and 10-14; everybody eligible; equal age weights for starts.
struct ArtSetUp {
  ParameterStorage storage{6};
  Owned curr, next;
  std::unique_ptr<Pars> pars;
  std::unique_ptr<Workspace> ws;

  ArtSetUp() {
    for (int a = 0; a < n_child_age; ++a) storage.hc_age_coarse(a) = 1 + a / 5;
    storage.hc_art_elig_age.setConstant(15);
    storage.hc_art_init_dist.setConstant(1);
  }

  void build() {
    pars = storage.params();
    ws = std::make_unique<Workspace>(pars->base.options);
  }
  void starts(int year = t) {
    build();
    compute_child_art_starts(year, *pars, curr.view(), next.view(), *ws);
  }
  void whole_year(int year = t) {
    starts(year);
    spread_child_art_starts(year, *pars, curr.view(), next.view(), *ws);
    finish_child_art_year(year, *pars, curr.view(), next.view(), *ws);
  }
  void target(int year, double all, double g1 = 0, double g2 = 0, double g3 = 0) {
    storage.hc_art_val(0, year) = all;
    storage.hc_art_val(1, year) = g1;
    storage.hc_art_val(2, year) = g2;
    storage.hc_art_val(3, year) = g3;
  }
  // Untreated children of age a, sex 0, transmission category 0 and CD4 category hm.
  void untreated(int a, int hm, double n) {
    if (a < n_hc1_age)
      next.view().children.hc1_hiv_pop(hm, 0, a, 0) = n;
    else
      next.view().children.hc2_hiv_pop(hm, 0, a - 5, 0) = n;
  }
  double &on_art(StateView &state, int dur, int hm, int a, int s = 0) {
    return a < n_hc1_age ? state.children.hc1_art_pop(dur, hm, a, s)
                         : state.children.hc2_art_pop(dur, hm, a - 5, s);
  }
  double &art_deaths(int dur, int hm, int a, int s = 0) {
    return a < n_hc1_age ? next.view().children.hc1_art_aids_deaths(dur, hm, a, s)
                         : next.view().children.hc2_art_aids_deaths(dur, hm, a - 5, s);
  }
};

// Number of eligible CD4 categories by age (the highest indices, the most advanced).
struct EligibilityCase {
  const char *name;
  int elig_age;
  std::vector<double> threshold;  // by age 0 to 14
  std::vector<int> n_eligible;    // by age 0 to 14
};

class ChildEligibility : public ::testing::TestWithParam<EligibilityCase> {};

TEST_P(ChildEligibility, GatheredCells) {
  const EligibilityCase &k = GetParam();
  ArtSetUp u;
  u.storage.hc_art_elig_age(t) = k.elig_age;
  u.storage.hc_art_elig_age(t - 1) = 0;
  for (int a = 0; a < n_child_age; ++a) {
    u.storage.hc_art_elig_cd4(a, t) = k.threshold[a];
    u.storage.hc_art_elig_cd4(a, t - 1) = -1;
  }
  auto &ch = u.next.view().children;
  auto value = [](int hm, int cat, int a, int s) { return 1 + hm + 10 * cat + 100 * a + 2000 * s; };
  for (int s = 0; s < n_sex; ++s)
    for (int cat = 0; cat < n_transmission; ++cat) {
      for (int a = 0; a < n_hc1_age; ++a)
        for (int hm = 0; hm < n_hc1_cd4; ++hm) ch.hc1_hiv_pop(hm, cat, a, s) = value(hm, cat, a, s);
      for (int a = n_hc1_age; a < n_child_age; ++a)
        for (int hm = 0; hm < n_hc2_cd4; ++hm)
          ch.hc2_hiv_pop(hm, cat, a - 5, s) = value(hm, cat, a, s);
    }
  u.build();

  gather_eligible_children(t, *u.pars, u.curr.view(), u.next.view(), *u.ws);

  for (int s = 0; s < n_sex; ++s)
    for (int cat = 0; cat < n_transmission; ++cat)
      for (int a = 0; a < n_child_age; ++a) {
        const int n_cat = a < n_hc1_age ? n_hc1_cd4 : n_hc2_cd4;
        for (int hm = 0; hm < n_hc1_cd4; ++hm) {
          const bool eligible = hm < n_cat && hm >= n_cat - k.n_eligible[a];
          EXPECT_EQ(u.ws->child.hc_eligible(hm, cat, a, s), eligible ? value(hm, cat, a, s) : 0)
              << "age " << a << " category " << hm;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEligibility,
    ::testing::Values(
        EligibilityCase{"AllChildrenAtAge15",
                        15,
                        std::vector<double>(15, 10),
                        {7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
        EligibilityCase{"Threshold2FromBirth",
                        0,
                        std::vector<double>(15, 2),
                        {4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        // Age 3: none at threshold 6; age 4: only category 6; from 5, none at threshold 5.
        EligibilityCase{"YoungAndThresholds",
                        3,
                        {9, 9, 9, 6, 5, 0, -1, 4.5, 2, 5, 0, 0, 0, 0, 0},
                        {7, 7, 7, 0, 1, 5, 6, 1, 3, 0, 5, 5, 5, 5, 5}},
        // All eligible up to age 6, on the older scale from age 5.
        EligibilityCase{"EligibleAge7",
                        7,
                        std::vector<double>(15, 3),
                        {7, 7, 7, 7, 7, 6, 6, 2, 2, 2, 2, 2, 2, 2, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

// 6 on treatment at age 8 in duration stage 2, 1 of whom dies (rate 1/6); 10 eligible at
// age 3. Base of a share target: 10 + 5 + 1 = 16.
struct TargetCase {
  const char *name;
  int isperc_prev, isperc_now;
  double val_prev, val_now;
  double starts;
};

class ChildArtTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ChildArtTarget, StartsFromTheMidYearTarget) {
  const TargetCase &k = GetParam();
  ArtSetUp u;
  u.storage.hc_art_isperc(t - 1) = k.isperc_prev;
  u.storage.hc_art_isperc(t) = k.isperc_now;
  u.target(t - 1, k.val_prev, 1000, 1000, 1000);  // group values not read
  u.target(t, k.val_now, 1000, 1000, 1000);
  u.storage.hc2_art_mort(1, 2, 3) = 1.0 / 3;
  u.storage.hc_art_mort_rr(2, 8, t) = 0.5;
  u.on_art(u.next.view(), 2, 1, 8) = 6;
  u.untreated(3, 2, 10);
  u.starts();

  const auto &w = u.ws->child;
  EXPECT_NEAR(w.art_deaths_by_group(0), 1, 1e-15);
  EXPECT_NEAR(w.art_deaths_by_group(2), 1, 1e-15);
  EXPECT_EQ(w.need_by_group(0), 10);
  EXPECT_EQ(w.need_by_group(1), 10);
  EXPECT_NEAR(w.on_art_by_group(0), 5, 1e-15);
  EXPECT_NEAR(w.on_art_by_group(2), 5, 1e-15);
  EXPECT_NEAR(w.art_base_by_group(0), 16, 1e-15);
  EXPECT_NEAR(u.next.view().children.hc_art_init(0), k.starts, 1e-14);
  EXPECT_EQ(u.next.view().children.hc_art_need_init(2, 0, 3, 0), 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildArtTarget,
                         ::testing::Values(TargetCase{"TargetEqualToOnTreatment", 0, 0, 5, 5, 0},
                                           TargetCase{"TargetBelowOnTreatment", 0, 0, 2, 4, 0},
                                           TargetCase{"MidYearTarget", 0, 0, 9, 11, 10 - 5},
                                           TargetCase{"CutToNeed", 0, 0, 30, 40, 10},
                                           TargetCase{"Shares", 1, 1, 0.5, 0.5, 0.5 * 16 - 5},
                                           TargetCase{"ShareLastYearNumberNow", 1, 0, 0.5, 10,
                                                      (8 + 10) / 2.0 - 5}),
                         [](const auto &info) { return std::string(info.param.name); });

// Last year's target by group, this year's for all children: the groups are summed.
TEST(ChildArtTargetForms, LastYearByGroup) {
  ArtSetUp u;
  u.storage.hc_art_is_age_spec(t - 1) = 1;
  u.target(t - 1, 1000, 1, 2, 4);
  u.target(t, 3);
  u.untreated(3, 2, 10);
  u.starts();
  EXPECT_EQ(u.ws->child.art_target_prev(0), 7);
  EXPECT_EQ(u.next.view().children.hc_art_init(0), 5);
}

// Both years by group: each group from its own targets, cut to its own need.
TEST(ChildArtTargetForms, BothYearsByGroup) {
  ArtSetUp u;
  u.storage.hc_art_is_age_spec(t - 1) = 1;
  u.storage.hc_art_is_age_spec(t) = 1;
  u.target(t - 1, 1000, 4, 8, 30);
  u.target(t, 0, 6, 8, 30);
  u.untreated(2, 6, 10);
  u.untreated(6, 5, 10);
  u.untreated(12, 1, 10);
  u.whole_year();

  const auto &ch = u.next.view().children;
  EXPECT_EQ(ch.hc_art_init(1), 5);
  EXPECT_EQ(ch.hc_art_init(2), 8);
  EXPECT_EQ(ch.hc_art_init(3), 10);
  EXPECT_NEAR(ch.hc1_art_pop(0, 6, 2, 0), 5, 1e-14);
  EXPECT_NEAR(ch.hc1_hiv_pop(6, 0, 2, 0), 5, 1e-14);
  EXPECT_NEAR(ch.hc2_art_pop(0, 5, 1, 0), 8, 1e-14);
  EXPECT_NEAR(ch.hc2_art_pop(0, 1, 7, 0), 10, 1e-14);
  EXPECT_NEAR(ch.hc2_hiv_pop(1, 0, 7, 0), 0, 1e-14);
}

// This year by group, last year for all children: last year's target is split by the ages
// of last year's children on treatment, 30 in group 1 and 10 in group 3. This year 10 are
// eligible at age 2 and 7 on treatment at age 12, 1 of whom dies: base 10 + 6 + 1 = 17.
struct SplitCase {
  const char *name;
  int isperc_prev;
  double val_prev;
  bool on_art_last_year;
  std::vector<double> target_prev;
};

class ChildArtTargetSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ChildArtTargetSplit, LastYearForAllChildren) {
  const SplitCase &k = GetParam();
  ArtSetUp u;
  u.storage.hc_art_is_age_spec(t) = 1;
  u.storage.hc_art_isperc(t - 1) = k.isperc_prev;
  u.target(t - 1, k.val_prev, 1000, 1000, 1000);
  u.target(t, 0, 1, 1, 1);
  u.storage.hc2_art_mort(3, 2, 7) = 1.0 / 7;
  if (k.on_art_last_year) {
    u.on_art(u.curr.view(), 0, 4, 2, 1) = 20;
    u.on_art(u.curr.view(), 2, 6, 3, 0) = 10;
    u.on_art(u.curr.view(), 1, 5, 12) = 10;
  }
  u.on_art(u.next.view(), 2, 3, 12) = 7;
  u.untreated(2, 0, 10);
  u.starts();

  const auto &w = u.ws->child;
  for (int g = 0; g < 4; ++g) EXPECT_NEAR(w.art_target_prev(g), k.target_prev[g], 1e-14) << g;
  for (int g = 0; g < 4; ++g) EXPECT_TRUE(std::isfinite(u.next.view().children.hc_art_init(g)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildArtTargetSplit,
    ::testing::Values(
        SplitCase{"Numbers", 0, 80, true, {40, 60, 0, 20}},
        // A share: (deaths of the group + base of all children) * share * group fraction.
        SplitCase{"Share", 1, 0.5, true, {40, 17 * 0.5 * 0.75, 0, (1 + 17) * 0.5 * 0.25}},
        // Nobody on treatment last year: targets of 0 rather than a division by zero.
        SplitCase{"NobodyOnTreatment", 0, 80, false, {0, 0, 0, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// Group values are truncated; a group value of 0 adds into the all-children totals.
TEST(ChildArtGroups, TruncatedCoarseAges) {
  ArtSetUp u;
  u.storage.hc_age_coarse(3) = 2.9;
  u.storage.hc_age_coarse(11) = 0;
  u.untreated(3, 2, 10);
  u.untreated(11, 2, 4);
  u.on_art(u.next.view(), 2, 0, 11) = 3;
  u.starts();
  const auto &w = u.ws->child;
  EXPECT_EQ(w.need_by_group(1), 0);
  EXPECT_EQ(w.need_by_group(2), 10);
  EXPECT_EQ(w.need_by_group(3), 0);
  EXPECT_EQ(w.need_by_group(0), 4 + 10);
  EXPECT_EQ(w.on_art_by_group(0), 3);
}

// Values the entry checks refuse, written into the caller's arrays after the checks: they
// must index nothing outside the arrays (the sanitizer build checks), and they act as the
// nearest accepted value (eligibility age) or as group 0 (coarse age group).
TEST(ChildArtGroups, ValuesWrittenAfterTheChecksStayInBounds) {
  for (int elig_age : {-1000000, -1, 16, 1 << 30}) {
    for (double coarse : {-7.0, 4.0, 1e300, std::nan("")}) {
      ArtSetUp u;
      u.storage.hc_art_elig_age.setConstant(elig_age);
      u.storage.hc_age_coarse(11) = coarse;
      u.untreated(3, 2, 10);
      u.untreated(11, 2, 4);
      u.whole_year();
      // Category 2 is above the threshold 0 of every age, so all are eligible either way.
      const auto &w = u.ws->child;
      EXPECT_EQ(w.need_by_group(0), 14) << elig_age << " " << coarse;
      EXPECT_EQ(w.need_by_group(1), 10);
      EXPECT_EQ(w.need_by_group(3), 0);
    }
  }
}

// Starts spread by age weight: ages 1 and 7 each have 10 eligible, weights 1 and 3, and
// 16 are to start, so 0.4 of the weighted need starts: 4 at age 1, and at age 7 the share
// 1.2 is capped to all 10. The transmission category is not kept on treatment.
TEST(ChildArtSpread, ShareByAgeCappedAtAll) {
  ArtSetUp u;
  u.target(t - 1, 16);
  u.target(t, 16);
  u.storage.hc_art_init_dist.setZero();
  u.storage.hc_art_init_dist(1, t) = 1;
  u.storage.hc_art_init_dist(7, t) = 3;
  auto &ch = u.next.view().children;
  ch.hc1_hiv_pop(2, 0, 1, 1) = 6;
  ch.hc1_hiv_pop(2, 3, 1, 1) = 4;
  u.untreated(7, 4, 10);
  u.whole_year();

  EXPECT_EQ(ch.hc_art_init(0), 16);
  EXPECT_NEAR(u.ws->child.init_ratio(0), 0.4, 1e-15);
  EXPECT_NEAR(ch.hc1_art_pop(0, 2, 1, 1), 4, 1e-14);
  EXPECT_NEAR(ch.hc1_hiv_pop(2, 0, 1, 1), 6 * 0.6, 1e-14);
  EXPECT_NEAR(ch.hc1_hiv_pop(2, 3, 1, 1), 4 * 0.6, 1e-14);
  EXPECT_NEAR(ch.hc2_art_pop(0, 4, 2, 0), 10, 1e-14);
  EXPECT_NEAR(ch.hc2_hiv_pop(4, 0, 2, 0), 0, 1e-14);
}

// With no target this year in the all-children form nobody starts, whatever the number of
// starts says.
TEST(ChildArtSpread, NoTargetThisYearNoStarts) {
  ArtSetUp u;
  u.target(t - 1, 40);
  u.target(t, 0);
  u.untreated(3, 2, 10);
  u.whole_year();
  EXPECT_EQ(u.next.view().children.hc_art_init(0), 10);
  EXPECT_EQ(u.next.view().children.hc1_art_pop(0, 2, 3, 0), 0);
  EXPECT_EQ(u.next.view().children.hc1_hiv_pop(2, 0, 3, 0), 10);
}

// A child starting in year t: stage 0 at the end of t after its first stage-0 mortality;
// stage 1 in year t + 1 after the second, stage 2 at the end of t + 1; stage-2 mortality
// from year t + 2 on. The stage-0 rate is the mean of the first two half-year rates.
TEST(ChildArtPath, ThroughTheDurationStages) {
  ArtSetUp u;
  u.storage.hc1_art_mort(4, 0, 2) = 0.1;
  u.storage.hc1_art_mort(4, 1, 2) = 0.3;
  u.storage.hc1_art_mort(4, 0, 3) = 0.4;
  u.storage.hc1_art_mort(4, 1, 3) = 0.4;
  u.storage.hc1_art_mort(4, 2, 3) = 0.9;
  u.storage.hc1_art_mort(4, 0, 4) = 0.9;
  u.storage.hc1_art_mort(4, 1, 4) = 0.9;
  u.storage.hc1_art_mort(4, 2, 4) = 0.5;
  u.storage.hc_art_mort_rr(0, 3, t + 1) = 0.5;
  u.storage.hc_art_mort_rr(1, 3, t + 1) = 100;  // not read
  u.storage.hc_art_mort_rr(2, 4, t + 2) = 0.5;
  u.target(t - 1, 10);
  u.target(t, 10);
  u.untreated(2, 4, 10);
  u.whole_year(t);

  auto &y0 = u.next.view().children;
  EXPECT_EQ(y0.hc_art_init(0), 10);
  EXPECT_NEAR(y0.hc1_art_pop(0, 4, 2, 0), 8, 1e-14);
  EXPECT_NEAR(y0.hc1_art_aids_deaths(0, 4, 2, 0), 2, 1e-14);
  EXPECT_EQ(y0.hc1_art_pop(1, 4, 2, 0), 0);
  EXPECT_EQ(y0.hc1_art_pop(2, 4, 2, 0), 0);
  EXPECT_NEAR(y0.hc1_hiv_pop(4, 0, 2, 0), 0, 1e-14);

  Owned year1, year2;
  age_children(t + 1, *u.pars, u.next.view(), year1.view(), *u.ws);
  u.ws->reset();
  compute_child_art_starts(t + 1, *u.pars, u.next.view(), year1.view(), *u.ws);
  auto &y1 = year1.view().children;
  EXPECT_NEAR(y1.hc1_art_pop(1, 4, 3, 0), 8 * (1 - 0.2), 1e-14);
  EXPECT_EQ(y1.hc1_art_pop(0, 4, 3, 0), 0);
  spread_child_art_starts(t + 1, *u.pars, u.next.view(), year1.view(), *u.ws);
  finish_child_art_year(t + 1, *u.pars, u.next.view(), year1.view(), *u.ws);
  EXPECT_NEAR(y1.hc1_art_pop(2, 4, 3, 0), 6.4, 1e-14);
  EXPECT_EQ(y1.hc1_art_pop(1, 4, 3, 0), 0);
  EXPECT_NEAR(y1.hc1_art_aids_deaths(0, 4, 3, 0), 1.6, 1e-14);
  EXPECT_EQ(y1.hc1_art_aids_deaths(2, 4, 3, 0), 0);

  age_children(t + 2, *u.pars, year1.view(), year2.view(), *u.ws);
  u.ws->reset();
  compute_child_art_starts(t + 2, *u.pars, year1.view(), year2.view(), *u.ws);
  spread_child_art_starts(t + 2, *u.pars, year1.view(), year2.view(), *u.ws);
  finish_child_art_year(t + 2, *u.pars, year1.view(), year2.view(), *u.ws);
  auto &y2 = year2.view().children;
  EXPECT_NEAR(y2.hc1_art_aids_deaths(2, 4, 4, 0), 6.4 * 0.25, 1e-14);
  EXPECT_NEAR(y2.hc1_art_pop(2, 4, 4, 0), 6.4 * 0.75, 1e-14);
  EXPECT_EQ(y2.hc1_art_aids_deaths(0, 4, 4, 0), 0);
}

// Mortality and the move out of stage 0 in the first treatment steps, and mortality of
// stage 2. Under 5 the test is on the deaths (negative deaths are not applied) and only
// positive cells move; from 5 on a cell that is not positive has no mortality and every
// cell moves.
struct SignCase {
  const char *name;
  int age;
  int stage;  // 0 or 2
  double pop;
  double mort;  // half-year rates of stage 0 each, or the rate of stage 2
  double stage0, stage1, stage2, deaths;
};

class ChildArtSigns : public ::testing::TestWithParam<SignCase> {};

TEST_P(ChildArtSigns, MortalityAndMoves) {
  const SignCase &k = GetParam();
  ArtSetUp u;
  auto &mort = k.age < n_hc1_age ? u.storage.hc1_art_mort : u.storage.hc2_art_mort;
  const int ai = k.age < n_hc1_age ? k.age : k.age - 5;
  for (int dur = 0; dur < n_art_dur; ++dur) mort(3, dur, ai) = k.mort;
  u.storage.hc_art_mort_rr(0, k.age, t) = 0.5;
  u.storage.hc_art_mort_rr(1, k.age, t) = 100;  // not read
  u.storage.hc_art_mort_rr(2, k.age, t) = 0.5;
  u.on_art(u.next.view(), k.stage, 3, k.age, 1) = k.pop;
  u.starts();

  EXPECT_NEAR(u.on_art(u.next.view(), 0, 3, k.age, 1), k.stage0, 1e-14);
  EXPECT_NEAR(u.on_art(u.next.view(), 1, 3, k.age, 1), k.stage1, 1e-14);
  EXPECT_NEAR(u.on_art(u.next.view(), 2, 3, k.age, 1), k.stage2, 1e-14);
  EXPECT_NEAR(u.art_deaths(k.stage, 3, k.age, 1), k.deaths, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildArtSigns,
    ::testing::Values(
        // Stage 0: rate (0.4 + 0.4) * (0.5 * 0.5) = 0.2.
        SignCase{"Under5Stage0", 2, 0, 10, 0.4, 0, 8, 0, 2},
        SignCase{"Under5Stage0Negative", 2, 0, -10, 0.4, -10, 0, 0, 0},
        SignCase{"Under5Stage0NegativeRate", 2, 0, 10, -0.4, 0, 10, 0, 0},
        SignCase{"Over5Stage0", 9, 0, 10, 0.4, 0, 8, 0, 2},
        SignCase{"Over5Stage0Negative", 9, 0, -10, 0.4, 0, -10, 0, 0},
        SignCase{"Over5Stage0NegativeRate", 9, 0, 10, -0.4, 0, 10, 0, 0},
        // Negative population and rate: positive deaths under 5, none from 5 on.
        SignCase{"Under5Stage0NegativeBoth", 2, 0, -10, -0.4, -12, 0, 0, 2},
        SignCase{"Over5Stage0NegativeBoth", 9, 0, -10, -0.4, 0, -10, 0, 0},
        // Stage 2: rate 0.4 * 0.5 = 0.2.
        SignCase{"Under5Stage2", 4, 2, 10, 0.4, 0, 0, 8, 2},
        SignCase{"Under5Stage2Negative", 4, 2, -10, 0.4, 0, 0, -10, 0},
        SignCase{"Over5Stage2Negative", 14, 2, -10, 0.4, 0, 0, -10, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavon_test
