#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;
constexpr int female = 1;

// No breastfeeding, no women living with HIV, CD4 distribution of new infections 0.6 / 0.4
// over categories 1 and 4, and regimens 4 and 5 at full coverage at delivery.
struct MtctSetUp {
  ParameterStorage storage;
  Owned curr, next;
  std::unique_ptr<Workspace> ws;

  MtctSetUp() {
    storage.hc1_cd4_dist(1) = 0.6;
    storage.hc1_cd4_dist(4) = 0.4;
    storage.PMTCT_dropout(0, t) = 1;
    storage.PMTCT_dropout(1, t) = 1;
    for (int m = 0; m < 18; ++m) {
      storage.breastfeeding_duration_art(m, t) = 1;
      storage.breastfeeding_duration_no_art(m, t) = 1;
    }
  }

  void run(double hiv_births) {
    auto pars = storage.params();
    ws = std::make_unique<Workspace>(pars->base.options);
    next.view().children.hiv_births(0) = hiv_births;
    run_mother_to_child_transmission(t, *pars, curr.view(), next.view(), *ws);
  }

  // New infections of one transmission category, age and sex, over the CD4 categories.
  double infected(int cat, int a, int s) {
    double sum = 0;
    for (int hm = 0; hm < n_hc1_cd4; ++hm) sum += next.view().children.hc1_hiv_pop(hm, cat, a, s);
    return sum;
  }

  // Share of the births infected by breastfeeding in period 0 (months 0 to 5) to 3 (months
  // 24 to 35), from the infections of its category and age. Periods 2 and 3 need the children
  // without HIV of ages 1 and 2 to be all of one sex, so that one sex gets them all.
  double breastfeeding_share(int period) {
    const int cat = period < 2 ? period + 1 : 3;
    const int a = period < 2 ? 0 : period - 1;
    return (infected(cat, a, 0) + infected(cat, a, 1)) / next.view().children.hiv_births(0);
  }

  // Every value of the state, in order.
  std::vector<double> snapshot() {
    const double *p = next.view().base.p_total_pop.data();
    return std::vector<double>(p, p + Owned::size);
  }
};

TEST(MotherToChild, NothingWithoutBirths) {
  for (double hiv_births : {0.0, -5.0}) {
    MtctSetUp m;
    m.storage.PMTCT(2, t) = 50;
    m.storage.PMTCT_transmission_rate.setConstant(0.1);
    m.storage.vertical_transmission_rate.setConstant(0.1);
    m.storage.breastfeeding_duration_no_art.setZero();
    m.next.view().base.h_hiv_adult(0, 5, female) = 100;
    m.next.view().base.p_total_pop.setConstant(100);
    m.next.view().children.hiv_births(0) = hiv_births;
    const std::vector<double> before = m.snapshot();
    m.run(hiv_births);
    // Not a single value written, in any field.
    const std::vector<double> after = m.snapshot();
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], before[i]) << i;
  }
}

// Coverage from numbers or percentages, and the perinatal rate it gives with regimen k
// transmitting 0.01 * (k + 1) around delivery. No untreated mothers: no untreated term.
struct CoverageCase {
  const char *name;
  double hiv_births;
  int is_percent;
  std::vector<double> pmtct;
  double dropout_4, dropout_5;
  std::vector<double> coverage;
  double perinatal;
};

class MotherToChildCoverage : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(MotherToChildCoverage, CoverageAndPerinatalInfections) {
  const CoverageCase &k = GetParam();
  MtctSetUp m;
  for (int r = 0; r < 7; ++r) {
    m.storage.PMTCT(r, t) = k.pmtct[r];
    m.storage.PMTCT_transmission_rate(0, r, 0) = 0.01 * (r + 1);
  }
  m.storage.PMTCT_input_is_percent(t) = k.is_percent;
  m.storage.PMTCT_dropout(0, t) = k.dropout_4;
  m.storage.PMTCT_dropout(1, t) = k.dropout_5;
  // Unequal sex shares: male cells get 0.6, female CD4 cells 1 - 0.6, female totals 0.5.
  m.storage.births_sex_prop(0, t) = 0.6;
  m.storage.births_sex_prop(1, t) = 0.5;
  m.storage.vertical_transmission_rate.setConstant(0.3);
  const auto coverage = detail::prevention_coverage(t, *m.storage.params(), k.hiv_births);
  for (int r = 0; r < 7; ++r) EXPECT_NEAR(coverage[r], k.coverage[r], 1e-15) << r;

  m.run(k.hiv_births);
  const double infected = k.hiv_births * k.perinatal;
  const auto &b = m.next.view().base;
  EXPECT_NEAR(m.infected(0, 0, 0), infected * 0.6, 1e-12);
  EXPECT_NEAR(m.infected(0, 0, 1), infected * 0.4, 1e-12);
  EXPECT_NEAR(m.next.view().children.hc1_hiv_pop(4, 0, 0, 0), infected * 0.6 * 0.4, 1e-12);
  EXPECT_NEAR(b.p_hiv_pop(0, 0), infected * 0.6, 1e-12);
  EXPECT_NEAR(b.p_infections(0, 0), infected * 0.6, 1e-12);
  EXPECT_NEAR(b.p_hiv_pop(0, 1), infected * 0.5, 1e-12);
  EXPECT_NEAR(b.p_infections(0, 1), infected * 0.5, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotherToChildCoverage,
    ::testing::Values(
        // More women on a regimen than births: shares scaled to sum to 1.
        CoverageCase{"NumbersAboveBirths",
                     20,
                     0,
                     {0, 0, 30, 10, 0, 0, 0},
                     1,
                     1,
                     {0, 0, 0.75, 0.25, 0, 0, 0},
                     0.75 * 0.03 + 0.25 * 0.04},
        // Fewer: coverage k is PMTCT[k] / births.
        CoverageCase{"NumbersBelowBirths",
                     100,
                     0,
                     {0, 0, 30, 10, 0, 0, 0},
                     1,
                     1,
                     {0, 0, 0.3, 0.1, 0, 0, 0},
                     0.3 * 0.03 + 0.1 * 0.04},
        CoverageCase{"Percent",
                     20,
                     1,
                     {0, 0, 30, 10, 0, 0, 0},
                     1,
                     1,
                     {0, 0, 0.3, 0.1, 0, 0, 0},
                     0.3 * 0.03 + 0.1 * 0.04},
        // Rows 0 and 1 of the dropout input scale regimens 4 and 5 only.
        CoverageCase{"DeliveryDropout",
                     20,
                     1,
                     {0, 0, 0, 0, 50, 50, 50},
                     0.5,
                     0.2,
                     {0, 0, 0, 0, 0.25, 0.1, 0.5},
                     0.25 * 0.05 + 0.1 * 0.06 + 0.5 * 0.07},
        CoverageCase{
            "NoWomenOnARegimen", 20, 0, {0, 0, 0, 0, 0, 0, 0}, 1, 1, {0, 0, 0, 0, 0, 0, 0}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Regimens 0 and 1 covering more mothers than have CD4 of 350 or more: their perinatal
// rates are multiplied by coverage / share; with no such mothers, not at all.
struct Regimen01Case {
  const char *name;
  double share_ge350;
  double multiplier;
};

class MotherToChildRegimens01 : public ::testing::TestWithParam<Regimen01Case> {};

TEST_P(MotherToChildRegimens01, PerinatalMultiplier) {
  const Regimen01Case &k = GetParam();
  MtctSetUp m;
  m.storage.PMTCT_input_is_percent(t) = 1;
  m.storage.PMTCT(0, t) = 30;
  m.storage.PMTCT(1, t) = 10;
  m.storage.PMTCT_transmission_rate(0, 0, 0) = 0.05;
  m.storage.PMTCT_transmission_rate(0, 1, 0) = 0.1;
  auto &h = m.next.view().base.h_hiv_adult;
  h(1, 34, female) = 100 * k.share_ge350;  // age 49
  h(6, 0, female) = 100 * (1 - k.share_ge350);
  h(0, 35, female) = 1000;  // age 50: not a mother
  h(0, 10, 0) = 1000;       // men
  const auto mothers = detail::mother_cd4_shares(t, *m.storage.params(), m.next.view());
  EXPECT_NEAR(mothers.share_ge350, k.share_ge350, 1e-15);
  EXPECT_NEAR(mothers.share_lt200, 1 - k.share_ge350, 1e-15);

  m.run(10);
  const double perinatal = (0.3 * 0.05 + 0.1 * 0.1) * k.multiplier;
  for (int s = 0; s < n_sex; ++s) EXPECT_NEAR(m.infected(0, 0, s), 10 * 0.5 * perinatal, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(Cases, MotherToChildRegimens01,
                         ::testing::Values(Regimen01Case{"CoverageAboveShare", 0.2, 2},
                                           Regimen01Case{"CoverageBelowShare", 0.5, 1},
                                           Regimen01Case{"NoMothersAbove350", 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The untreated perinatal term, with the CD4 shares of mothers from the women living with
// HIV or from the inputs; shares 0.3 below 200, 0.2 from 200 to 349, 0.5 from 350, and
// 20% of births covered by a regimen that transmits nothing.
struct UntreatedCase {
  const char *name;
  int mat_prev_input;
  double mat_hiv_births;
  bool women;
  double perinatal;
};

class MotherToChildUntreated : public ::testing::TestWithParam<UntreatedCase> {};

TEST_P(MotherToChildUntreated, PerinatalTermOfUntreatedMothers) {
  const UntreatedCase &k = GetParam();
  MtctSetUp m;
  m.storage.PMTCT_input_is_percent(t) = 1;
  m.storage.PMTCT(2, t) = 20;
  m.storage.vertical_transmission_rate(0, 0) = 0.1;
  m.storage.vertical_transmission_rate(2, 0) = 0.2;
  m.storage.vertical_transmission_rate(4, 0) = 0.4;
  m.storage.vertical_transmission_rate(7, 0) = 0.9;
  m.storage.mat_prev_input(t) = k.mat_prev_input;
  m.storage.mat_hiv_births(t) = k.mat_hiv_births;
  m.storage.prop_lt200(t) = 0.3;
  m.storage.prop_gte350(t) = 0.5;
  if (k.women) {
    auto &h = m.next.view().base.h_hiv_adult;
    h(4, 3, female) = 10, h(5, 3, female) = 10, h(6, 20, female) = 10;
    h(2, 3, female) = 5, h(3, 30, female) = 15;
    h(0, 3, female) = 25, h(1, 0, female) = 25;
  }
  EXPECT_NEAR(detail::mother_cd4_shares(t, *m.storage.params(), m.next.view()).share_lt350, 0.5,
              1e-15);

  m.run(10);
  for (int s = 0; s < n_sex; ++s) EXPECT_NEAR(m.infected(0, 0, s), 10 * 0.5 * k.perinatal, 1e-14);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotherToChildUntreated,
    ::testing::Values(
        UntreatedCase{"FromWomen", 0, 0, true, (0.5 * 0.1 + (0.3 * 0.4 + 0.2 * 0.2)) * 0.8},
        UntreatedCase{"FromInputs", 1, 7, false, (0.5 * 0.1 + (0.3 * 0.4 + 0.2 * 0.2)) * 0.8},
        // Input shares, but no untreated mothers counted: no untreated term.
        UntreatedCase{"InputsWithoutMothers", 1, 0, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Breastfeeding without a regimen when every woman living with HIV is on treatment: no
// untreated perinatal term, and the whole transmission at the rate of CD4 200 to 349
// (0.01 a month). Interval 0 counts a quarter, intervals 1 and 2 in full, each on the
// share not yet infected.
struct UntreatedBreastfeedingCase {
  const char *name;
  std::vector<double> stopped;  // breastfeeding_duration_no_art of intervals 0 to 2
  double bf_rate_0_5;
};

class MotherToChildUntreatedBreastfeeding
    : public ::testing::TestWithParam<UntreatedBreastfeedingCase> {};

TEST_P(MotherToChildUntreatedBreastfeeding, MonthsZeroToFive) {
  const UntreatedBreastfeedingCase &k = GetParam();
  MtctSetUp m;
  m.storage.vertical_transmission_rate(2, 0) = 0.3;
  m.storage.vertical_transmission_rate(2, 1) = 0.01;
  m.storage.vertical_transmission_rate(4, 1) = 0.5;
  m.storage.vertical_transmission_rate(0, 1) = 0.5;
  for (int i = 0; i < 3; ++i) m.storage.breastfeeding_duration_no_art(i, t) = k.stopped[i];
  m.next.view().base.h_art_adult(2, 4, 10, female) = 100;
  EXPECT_EQ(detail::mother_cd4_shares(t, *m.storage.params(), m.next.view()).share_200_349, 1.0);

  m.run(50);
  EXPECT_NEAR(m.breastfeeding_share(0), k.bf_rate_0_5, 1e-15);
  for (int s = 0; s < n_sex; ++s) {
    EXPECT_NEAR(m.infected(1, 0, s), 0.5 * 50 * k.bf_rate_0_5, 1e-12);
    EXPECT_NEAR(m.next.view().base.p_infections(0, s), 0.5 * 50 * k.bf_rate_0_5, 1e-12);
    EXPECT_NEAR(m.next.view().base.p_hiv_pop(0, s), 0.5 * 50 * k.bf_rate_0_5, 1e-12);
    EXPECT_EQ(m.infected(0, 0, s), 0.0);  // no perinatal infections
    EXPECT_EQ(m.infected(2, 0, s), 0.0);  // none in months 6 to 11
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotherToChildUntreatedBreastfeeding,
    ::testing::Values(
        // 0.02 * 0.25 = 0.005; then 0.02 * 0.995 = 0.0199; then 0.02 * (1 - 0.0249).
        UntreatedBreastfeedingCase{"AllBreastfeed", {0, 0, 0}, 0.005 + 0.0199 + 0.02 * 0.9751},
        // Nothing in interval 0: intervals 1 and 2 count in full.
        UntreatedBreastfeedingCase{"NoneInIntervalZero", {1, 0, 0}, 0.02 + 0.02 * 0.98},
        // Half stopped in interval 1, the others all stopped.
        UntreatedBreastfeedingCase{"HalfInIntervalOne", {1, 0.5, 1}, 0.01}),
    [](const auto &info) { return std::string(info.param.name); });

// Untreated breastfeeding over all 36 months, after a perinatal rate of 0.1 from input CD4
// shares (all mothers CD4 200 to 349, 0.01 a month): each interval infects 0.02 of the
// share not yet infected by any earlier period, interval 0 a quarter of that. So the
// share left after interval m is 0.8955 * 0.98^m. Children of ages 1 and 2 are all boys.
TEST(MotherToChild, UntreatedBreastfeedingOverAllPeriods) {
  MtctSetUp m;
  m.storage.mat_prev_input(t) = 1;
  m.storage.mat_hiv_births(t) = 1;
  m.storage.vertical_transmission_rate(2, 0) = 0.1;
  m.storage.vertical_transmission_rate(2, 1) = 0.01;
  m.storage.breastfeeding_duration_no_art.setZero();
  m.next.view().base.p_total_pop(1, 0) = 100;
  m.next.view().base.p_total_pop(2, 0) = 100;
  m.run(10);

  auto infected_by = [](int interval) { return 0.9 - 0.8955 * std::pow(0.98, interval); };
  for (int s = 0; s < n_sex; ++s) EXPECT_NEAR(m.infected(0, 0, s), 0.5 * 10 * 0.1, 1e-14);
  EXPECT_NEAR(m.breastfeeding_share(0), infected_by(2), 1e-15);
  EXPECT_NEAR(m.breastfeeding_share(1), infected_by(5) - infected_by(2), 1e-15);
  EXPECT_NEAR(m.breastfeeding_share(2), infected_by(11) - infected_by(5), 1e-15);
  EXPECT_NEAR(m.breastfeeding_share(3), infected_by(17) - infected_by(11), 1e-15);
  EXPECT_NEAR(m.infected(2, 0, 0), 0.5 * 10 * (infected_by(5) - infected_by(2)), 1e-13);
}

// One regimen at 100% coverage at delivery, half of which is lost into breastfeeding, with
// 0.01 a month transmission on the regimen and every child breastfed for 36 months.
// Regimens 2 and 3 have no dropout; regimens 4 to 6 lose (1 - 2d)^m by interval m, with d
// of 0.1 in the first year and 0.05 after. Children of ages 1 and 2 are all boys.
class MotherToChildRegimenBreastfeeding : public ::testing::TestWithParam<int> {};

TEST_P(MotherToChildRegimenBreastfeeding, RatesOfTheFourPeriods) {
  const int k = GetParam();
  MtctSetUp m;
  m.storage.PMTCT_input_is_percent(t) = 1;
  m.storage.PMTCT(k, t) = 100;
  m.storage.PMTCT_transmission_rate.setConstant(0.5);  // rows and regimens not read
  for (int r = 0; r < 7; ++r) {
    m.storage.PMTCT_transmission_rate(0, r, 0) = 0;
    m.storage.PMTCT_transmission_rate(4, r, 0) = 0.5;
    m.storage.PMTCT_transmission_rate(4, r, 1) = r == k ? 0.01 : 0.5;
  }
  m.storage.PMTCT_transmission_rate(0, 2, 1) = k == 2 ? 0.01 : 0.5;
  m.storage.PMTCT_transmission_rate(4, 2, 1) = 0.5;
  m.storage.PMTCT_dropout(4, t) = 0.1;
  m.storage.PMTCT_dropout(5, t) = 0.05;
  m.storage.breastfeeding_duration_art.setZero();
  m.next.view().base.p_total_pop(1, 0) = 100;
  m.next.view().base.p_total_pop(2, 0) = 100;
  m.run(10);

  auto share = [&](int interval) {
    if (k < 4) return 0.5;
    return 0.5 * std::pow(1 - 2 * (interval < 6 ? 0.1 : 0.05), interval);
  };
  double rate[4] = {0.25 * 0.02 * share(0), 0, 0, 0};
  for (int i = 1; i < 18; ++i) rate[i < 3 ? 0 : i < 6 ? 1 : i < 12 ? 2 : 3] += 0.02 * share(i);
  // A coverage other than the half carried on would scale every rate.
  for (int s = 0; s < n_sex; ++s) EXPECT_NEAR(m.infected(0, 0, s), 0.0, 1e-15);
  for (int period = 0; period < 4; ++period)
    EXPECT_NEAR(m.breastfeeding_share(period), rate[period], 1e-15) << period;
  EXPECT_NEAR(m.infected(2, 0, 1), 0.5 * 10 * rate[1], 1e-13);
}

INSTANTIATE_TEST_SUITE_P(Regimens, MotherToChildRegimenBreastfeeding,
                         ::testing::Values(2, 3, 4, 5, 6));

// Full coverage by regimens that transmit nothing: nobody is infected and nobody is left
// at risk, whatever the untreated rates. Coverage beyond full leaves no negative share at
// risk either (no untreated mothers there, so the perinatal untreated term is not added).
struct ProtectionCase {
  const char *name;
  double percent;  // of each of the 7 regimens
  bool women;      // untreated women living with HIV
};

class MotherToChildFullProtection : public ::testing::TestWithParam<ProtectionCase> {};

TEST_P(MotherToChildFullProtection, InfectsNobody) {
  const ProtectionCase &k = GetParam();
  MtctSetUp m;
  m.storage.PMTCT_input_is_percent(t) = 1;
  for (int r = 0; r < 7; ++r) m.storage.PMTCT(r, t) = k.percent;
  m.storage.vertical_transmission_rate.setConstant(0.1);
  m.storage.breastfeeding_duration_art.setZero();
  m.storage.breastfeeding_duration_no_art.setZero();
  if (k.women) m.next.view().base.h_hiv_adult(3, 10, female) = 100;
  m.next.view().base.p_total_pop.setConstant(100);
  m.run(10);

  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_age; ++a) EXPECT_NEAR(m.next.view().base.p_infections(a, s), 0, 1e-15);
    for (int a = 0; a < n_hc1_age; ++a)
      for (int cat = 0; cat < n_transmission; ++cat)
        EXPECT_NEAR(m.infected(cat, a, s), 0, 1e-15) << cat << ' ' << a;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MotherToChildFullProtection,
                         ::testing::Values(ProtectionCase{"Full", 100.0 / 7, true},
                                           ProtectionCase{"BeyondFull", 20, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Infections after the first year go to ages 1 and 2, split by sex as the children there
// without HIV, males first: the female share sees the male infections. Transmission 0.01 in
// one interval of each of the two later periods (intervals 6 and 12).
TEST(MotherToChild, OlderChildrenSplitBySexInTurn) {
  MtctSetUp m;
  m.storage.PMTCT_input_is_percent(t) = 1;
  m.storage.PMTCT(2, t) = 100;
  m.storage.PMTCT_transmission_rate(0, 2, 1) = 0.005;
  m.storage.breastfeeding_duration_art(6, t) = 0;
  m.storage.breastfeeding_duration_art(12, t) = 0;
  auto &b = m.next.view().base;
  b.p_total_pop(1, 0) = 60, b.p_total_pop(1, 1) = 40;
  b.p_total_pop(2, 0) = 50, b.p_total_pop(2, 1) = 50;
  b.p_hiv_pop(2, 0) = 10;
  m.run(100);

  const double m1 = 100 * 0.01 * 60 / 100;
  const double f1 = 100 * 0.01 * 40 / (100 - m1);
  const double m2 = 100 * 0.01 * 40 / 90;
  const double f2 = 100 * 0.01 * 50 / (100 - (10 + m2));
  const double expected[2][2] = {{m1, f1}, {m2, f2}};
  for (int a = 1; a <= 2; ++a)
    for (int s = 0; s < n_sex; ++s) {
      const double x = expected[a - 1][s];
      EXPECT_NEAR(m.infected(3, a, s), x, 1e-12) << a << ' ' << s;
      EXPECT_NEAR(m.next.view().children.hc1_hiv_pop(4, 3, a, s), 0.4 * x, 1e-12);
      EXPECT_NEAR(b.p_infections(a, s), x, 1e-12);
      EXPECT_NEAR(b.p_hiv_pop(a, s), (a == 2 && s == 0 ? 10 : 0) + x, 1e-12);
    }
  for (int s = 0; s < n_sex; ++s) EXPECT_EQ(b.p_infections(0, s), 0.0);
}

// An age with no children without HIV receives no infections instead of non-finite ones.
TEST(MotherToChild, NoChildrenWithoutHivAtAnAge) {
  MtctSetUp m;
  m.storage.PMTCT_input_is_percent(t) = 1;
  m.storage.PMTCT(2, t) = 100;
  m.storage.PMTCT_transmission_rate(0, 2, 1) = 0.005;
  m.storage.breastfeeding_duration_art(6, t) = 0;
  m.storage.breastfeeding_duration_art(12, t) = 0;
  auto &b = m.next.view().base;
  b.p_total_pop(1, 0) = 60, b.p_total_pop(1, 1) = 40;
  b.p_total_pop(2, 0) = 5, b.p_hiv_pop(2, 0) = 5;
  m.run(100);

  for (int s = 0; s < n_sex; ++s) {
    EXPECT_EQ(m.infected(3, 2, s), 0.0);
    EXPECT_EQ(b.p_infections(2, s), 0.0);
    EXPECT_EQ(b.p_hiv_pop(2, s), s == 0 ? 5 : 0);
    EXPECT_GT(b.p_infections(1, s), 0.0);
  }
}

}  // namespace
}  // namespace tessavon_test
