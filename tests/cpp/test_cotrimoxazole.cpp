#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int t = 2;

struct CtxCase {
  const char *name;
  double hiv_births;
  int is_percent_now;   // ctx_val_is_percent[t]
  int is_percent_prev;  // ctx_val_is_percent[t - 1], never read
  double val_prev;      // ctx_val[t - 1]
  double val_now;       // ctx_val[t], never read in year t
  double effect;
  double mean_on_entry;
  double need;
  double mean;
};

class Cotrimoxazole : public ::testing::TestWithParam<CtxCase> {};

TEST_P(Cotrimoxazole, NeedAndMean) {
  const CtxCase &k = GetParam();
  ParameterStorage storage;
  storage.ctx_val_is_percent(t) = k.is_percent_now;
  storage.ctx_val_is_percent(t - 1) = k.is_percent_prev;
  storage.ctx_val(t - 1) = k.val_prev;
  storage.ctx_val(t) = k.val_now;
  storage.ctx_effect = k.effect;
  auto pars = storage.params();
  Owned curr, next;
  next.view().children.hiv_births(0) = k.hiv_births;
  next.view().children.ctx_mean(0) = k.mean_on_entry;
  auto ws = std::make_unique<Workspace>(pars->base.options);

  compute_cotrimoxazole(t, *pars, curr.view(), next.view(), *ws);

  EXPECT_DOUBLE_EQ(next.view().children.ctx_need(0), k.need);
  EXPECT_DOUBLE_EQ(next.view().children.ctx_mean(0), k.mean);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cotrimoxazole,
    ::testing::Values(
        // A share of 0.5 with a 40% reduction; the need is 1.5 per birth.
        CtxCase{"ShareOfHalf", 4, 1, 0, 0.5, 0.9, 0.4, 0, 6, 0.8},
        // A number equal to the need covers everybody.
        CtxCase{"NumberEqualToNeed", 4, 0, 0, 6, 0, 0.4, 0, 6, 0.6},
        // Twice the need covers every child in need, no more.
        CtxCase{"NumberAboveNeed", 4, 0, 0, 12, 0, 0.4, 0, 6, 1 - 0.4},
        // A share above 1 is capped the same way.
        CtxCase{"ShareAboveOne", 4, 1, 0, 1.5, 0, 0.4, 0, 6, 1 - 0.4},
        // The flag of t - 1 is not read: a number, although last year's flag says share.
        CtxCase{"FlagReadThisYear", 2, 0, 1, 1.5, 0.5, 0.5, 0, 3, 0.75},
        // Coverage is last year's entry; this year's acts next year.
        CtxCase{"CoverageReadLastYear", 4, 1, 1, 0, 1, 0.4, 0, 6, 1},
        // Nobody to cover in the numbers form: no effect, whatever the entry value.
        CtxCase{"NoNeedZeroOnEntry", 0, 0, 0, 5, 5, 0.4, 0, 0, 1},
        CtxCase{"NoNeedOtherOnEntry", 0, 0, 0, 5, 5, 0.4, 0.3, 0, 1},
        // In the share form a zero need still gives the share's effect.
        CtxCase{"NoNeedShare", 0, 1, 0, 0.5, 0, 0.4, 0, 0, 0.8}),
    [](const auto &info) { return std::string(info.param.name); });

// Age 0 counts only through the births, age 1 half, ages 2 to 4 all untreated children,
// and from 5 on only those eligible for treatment.
TEST(CotrimoxazoleNeed, CountsChildrenByAge) {
  ParameterStorage storage;
  storage.ctx_val_is_percent(t) = 1;
  auto pars = storage.params();
  Owned curr, next;
  auto &ch = next.view().children;
  ch.hiv_births(0) = 2;
  ch.hc1_hiv_pop(0, 0, 0, 0) = 100;  // age 0: not counted
  ch.hc1_hiv_pop(3, 1, 1, 0) = 6;    // age 1, half
  ch.hc1_hiv_pop(6, 3, 1, 1) = 4;    // age 1, half
  ch.hc1_hiv_pop(2, 2, 2, 1) = 7;    // age 2
  ch.hc1_hiv_pop(6, 0, 4, 0) = 5;    // age 4
  ch.hc2_hiv_pop(1, 0, 3, 0) = 50;   // age 8 untreated: only the eligible count
  auto ws = std::make_unique<Workspace>(pars->base.options);
  ws->child.hc_eligible(5, 3, 8, 1) = 3;     // age 8
  ws->child.hc_eligible(0, 0, 14, 0) = 2;    // age 14
  ws->child.hc_eligible(1, 0, 2, 0) = 1000;  // age 2 comes from the population
  ws->child.hc_eligible(6, 0, 9, 0) = 1000;  // no category 6 from age 5 on

  compute_cotrimoxazole(t, *pars, curr.view(), next.view(), *ws);

  EXPECT_DOUBLE_EQ(ch.ctx_need(0), 1.5 * 2 + 0.5 * (6 + 4) + 7 + 5 + 3 + 2);
}

}  // namespace
}  // namespace tessavon_test
