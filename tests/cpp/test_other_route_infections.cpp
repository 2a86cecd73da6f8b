/*
 * Runs add_other_route_infections on a hand-filled year and checks what it adds to the next state:
 * people with HIV and infections in the base part, CD4 counts in the child part. The first test
 * covers a positive number, the second zero and negative ones, which must leave the state at zero.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

// 20 children spread over ages 0 to 4 and both sexes: 2 per cell, added to what is there,
// in transmission category 0 by the CD4 distribution; categories with no positive share
// are left alone.
TEST(OtherRouteInfections, SpreadEvenlyOverYoungChildren) {
  ParameterStorage storage;
  storage.hc_nosocomial(t) = 20;
  // Reading the year before by mistake would give 1000 / 10 = 100 per cell instead of 2.
  storage.hc_nosocomial(t - 1) = 1000;
  storage.hc1_cd4_dist(0) = 0.25;
  storage.hc1_cd4_dist(3) = 0.75;
  // Multiplied in, this share would change category 5 by 2 * -0.5 = -1 and turn the preset 7 into
  // 6.
  storage.hc1_cd4_dist(5) = -0.5;
  auto pars = storage.params();
  Owned curr, next;
  auto &b = next.view().base;
  auto &ch = next.view().children;
  b.p_hiv_pop(3, 1) = 10;
  b.p_infections(3, 1) = 1;
  ch.hc1_hiv_pop(3, 0, 3, 1) = 5;
  ch.hc1_hiv_pop(5, 0, 2, 0) = 7;

  auto ws = std::make_unique<Workspace>(pars->base.options);
  add_other_route_infections(t, *pars, curr.view(), next.view(), *ws);

  for (int s = 0; s < n_sex; ++s) {
    for (int a = 0; a < n_hc1_age; ++a) {
      const bool preset = a == 3 && s == 1;
      EXPECT_DOUBLE_EQ(b.p_hiv_pop(a, s), preset ? 12 : 2) << a << ' ' << s;
      EXPECT_DOUBLE_EQ(b.p_infections(a, s), preset ? 3 : 2) << a << ' ' << s;
      EXPECT_DOUBLE_EQ(ch.hc1_hiv_pop(0, 0, a, s), 0.5);
      // Each cell gets 2 * 0.75 = 1.5, and the preset cell already holds 5.
      EXPECT_DOUBLE_EQ(ch.hc1_hiv_pop(3, 0, a, s), preset ? 6.5 : 1.5);
      EXPECT_DOUBLE_EQ(ch.hc1_hiv_pop(5, 0, a, s), a == 2 && s == 0 ? 7 : 0);
      for (int cat = 1; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hc1_cd4; ++hm) EXPECT_EQ(ch.hc1_hiv_pop(hm, cat, a, s), 0.0);
    }
    for (int a = n_hc1_age; a < n_age; ++a) {
      EXPECT_EQ(b.p_hiv_pop(a, s), 0.0);
      EXPECT_EQ(b.p_infections(a, s), 0.0);
    }
  }
}

TEST(OtherRouteInfections, NoneWithoutAPositiveNumber) {
  // Let through, -10 would put -1 into each cell.
  for (double n : {0.0, -10.0}) {
    ParameterStorage storage;
    storage.hc_nosocomial(t) = n;
    storage.hc1_cd4_dist(0) = 1;
    auto pars = storage.params();
    Owned curr, next;
    auto ws = std::make_unique<Workspace>(pars->base.options);
    add_other_route_infections(t, *pars, curr.view(), next.view(), *ws);
    for (int s = 0; s < n_sex; ++s)
      for (int a = 0; a < n_hc1_age; ++a) {
        EXPECT_EQ(next.view().base.p_hiv_pop(a, s), 0.0);
        EXPECT_EQ(next.view().base.p_infections(a, s), 0.0);
        EXPECT_EQ(next.view().children.hc1_hiv_pop(0, 0, a, s), 0.0);
      }
  }
}

}  // namespace
}  // namespace tessavon_test
