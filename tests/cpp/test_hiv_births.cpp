#include <gtest/gtest.h>

#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;
constexpr int female = 1;

struct BirthsSetUp {
  ParameterStorage storage;
  Owned curr, next;

  BirthsSetUp() {
    storage.total_fertility_rate(t) = 4;
    storage.total_fertility_rate(t - 1) = 100;
    storage.age_specific_fertility_rate(10, t) = 0.1;
    storage.age_specific_fertility_rate(11, t) = 0.3;
    storage.age_specific_fertility_rate(20, t - 1) = 5;
  }

  double run(Pars &pars) {
    auto ws = std::make_unique<Workspace>(pars.base.options);
    compute_hiv_births(t, pars, curr.view(), next.view(), *ws);
    return next.view().children.hiv_births(0);
  }
};

// Women untreated count with the multipliers by age and CD4 stage, and so do those in their
// first six months on treatment; the later treatment stages with the on-treatment multiplier
// of their age. Age 25 (index 10):
//   weighted = 1.5 * (0.8 * 0.5 * 10 + 0.8 * 0.25 * 20 + 1.2 * 30) = 66 for 60 women, so
//   relative fertility 1.1; prevalence 60 / 600 = 0.1;
//   births = 60 * 4 * 1.1 / (1.1 * 0.1 + 0.9) * 0.1 / 0.4.
TEST(HivBirths, MultipliersByAgeStageAndTreatment) {
  BirthsSetUp b;
  b.storage.local_adj_factor = 1.5;
  b.storage.fert_mult_by_age(10) = 0.8;
  b.storage.fert_mult_off_art(3) = 0.5;
  b.storage.fert_mult_off_art(5) = 0.25;
  b.storage.fert_mult_on_art(10) = 1.2;
  for (auto *state : {&b.curr, &b.next}) {
    auto &base = state->view().base;
    base.h_hiv_adult(3, 10, female) = 10;
    base.h_art_adult(0, 5, 10, female) = 20;
    base.h_art_adult(1, 2, 10, female) = 30;
    base.h_hiv_adult(3, 10, 0) = 1000;  // men are not mothers
  }
  b.next.view().base.p_total_pop(25, female) = 600;
  b.next.view().base.p_total_pop(26, female) = 600;  // no women living with HIV there
  auto pars = b.storage.params();

  EXPECT_NEAR(b.run(*pars), 60 * 4 * 1.1 / 1.01 * 0.25, 1e-12);
}

// With all multipliers 1 each age gives mean women * TFR * its share of the age pattern;
// an age whose women living with HIV all died during the year counts with relative
// fertility 1, whatever the multipliers say.
TEST(HivBirths, NeutralMultipliersAndAgeWithoutWomenAtYearEnd) {
  for (double multiplier : {1.0, 3.0}) {
    BirthsSetUp b;
    b.storage.fert_mult_by_age.setConstant(multiplier);
    b.storage.fert_mult_off_art.setConstant(1);
    b.storage.fert_mult_on_art.setConstant(multiplier);
    auto &curr = b.curr.view().base;
    auto &next = b.next.view().base;
    curr.h_hiv_adult(1, 10, female) = 30;
    curr.h_art_adult(2, 6, 10, female) = 10;
    curr.h_hiv_adult(0, 11, female) = 8;
    next.h_hiv_adult(4, 11, female) = multiplier == 1 ? 12 : 0;
    next.p_total_pop(25, female) = 1000;
    next.p_total_pop(26, female) = 1000;
    auto pars = b.storage.params();

    const double age_25 = (40 + 0) * 0.5 * 4 * 0.1 / 0.4;
    const double age_26 = (8 + next.h_hiv_adult(4, 11, female)) * 0.5 * 4 * 0.3 / 0.4;
    EXPECT_NEAR(b.run(*pars), age_25 + age_26, 1e-12) << multiplier;
  }
}

// The result is assigned over what the array held, and the year's births stay as they were.
TEST(HivBirths, AssignsTheTotalAndLeavesAllBirths) {
  BirthsSetUp b;
  b.storage.fert_mult_by_age.setConstant(1);
  b.storage.fert_mult_off_art.setConstant(1);
  b.next.view().base.h_hiv_adult(0, 10, female) = 10;
  b.next.view().base.p_total_pop(25, female) = 100;
  b.next.view().base.births(0) = 321;
  b.next.view().children.hiv_births(0) = 99;
  auto pars = b.storage.params();
  auto ws = std::make_unique<Workspace>(pars->base.options);

  compute_hiv_births(t, *pars, b.curr.view(), b.next.view(), *ws);

  EXPECT_NEAR(b.next.view().children.hiv_births(0), 5 * 4 * 0.25, 1e-12);
  EXPECT_EQ(b.next.view().base.births(0), 321);
}

// No fertility ages, no age pattern, or no women at an age: finite results.
TEST(HivBirths, DegenerateInputs) {
  {
    BirthsSetUp b;
    b.next.view().base.h_hiv_adult(0, 10, female) = 10;
    b.next.view().base.p_total_pop(25, female) = 100;
    auto pars = b.storage.params();
    pars->base.options.p_fertility_age_groups = 0;
    EXPECT_EQ(b.run(*pars), 0.0);
  }
  {
    // No age pattern: no births rather than a division by zero.
    BirthsSetUp b;
    b.storage.age_specific_fertility_rate.setZero();
    b.next.view().base.h_hiv_adult(0, 10, female) = 10;
    b.next.view().base.p_total_pop(25, female) = 100;
    auto pars = b.storage.params();
    EXPECT_EQ(b.run(*pars), 0.0);
  }
  {
    // No women in the whole population at age 25: prevalence 0. Relative fertility 2.
    BirthsSetUp b;
    b.storage.fert_mult_by_age.setConstant(2);
    b.storage.fert_mult_off_art.setConstant(1);
    b.next.view().base.h_hiv_adult(0, 10, female) = 10;
    auto pars = b.storage.params();
    EXPECT_NEAR(b.run(*pars), 5 * 4 * 2 * 0.25, 1e-12);
  }
}

}  // namespace
}  // namespace tessavon_test
