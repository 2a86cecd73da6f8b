/*
 * Checks which inputs check_projection_inputs demands and how it words a refusal. Each row of
 * read_cases alters a fresh fixture, refusal() runs the check on it, and the Reads test compares
 * the message with the start given in the row. Shortened arrays probe the shape a projection
 * needs, and NaN entries probe which values it reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

constexpr int n_years = 4;
constexpr int last = n_years - 1;
const double nan = std::nan("");

// What projecting years 1 to `last` says of the fixture's inputs after `change`: "" when it
// accepts them.
std::string refusal(const std::function<void(ParameterStorage &)> &change) {
  // Years 0 to 3 exist, and the check covers years 1 to 3, so the messages speak of year 3.
  ParameterStorage s(n_years);
  change(s);
  auto pars = s.params();
  try {
    check_projection_inputs(*pars, 1, last);
  } catch (const std::invalid_argument &e) {
    // Only invalid_argument counts as a refusal; another exception type escapes and fails the
    // test.
    return e.what();
  }
  return "";
}

struct ReadCase {
  const char *name;
  std::function<void(ParameterStorage &)> change;
  const char *refusal;  // its start; "" when accepted
};

// The fields whose reads differ from their table axes, the rows and years read, and the
// order of the checks.
const ReadCase read_cases[] = {
    {"Untouched", [](ParameterStorage &) {}, ""},
    {"CtxValIsReadAYearBack", [](ParameterStorage &s) { s.ctx_val = zeros<T<1>>(last); }, ""},
    {"CtxValNeedsTheYearBeforeTheLast",
     [](ParameterStorage &s) { s.ctx_val = zeros<T<1>>(last - 1); },
     "Children.ctx_val has shape (2,); projecting year 3 needs at least (3,)"},
    {"CtxValOfTheLastYearIsNotRead", [](ParameterStorage &s) { s.ctx_val(last) = nan; }, ""},
    {"CtxValOfTheYearBeforeIsRead", [](ParameterStorage &s) { s.ctx_val(last - 1) = nan; },
     "Children.ctx_val[2] is nan; it must be a finite number"},
    {"LastChildCategoryDoesNotProgress",
     [](ParameterStorage &s) {
       // The two arrays test two ways of leaving the last category out: hc1 lacks the entry, hc2
       // has it but as NaN.
       s.hc1_cd4_prog = zeros<T<1>>(n_hc1_cd4 - 1);
       s.hc2_cd4_prog(n_hc2_cd4 - 1) = nan;
     },
     ""},
    {"ChildProgressionOfTheOtherCategoriesIsNeeded",
     [](ParameterStorage &s) { s.hc2_cd4_prog = zeros<T<1>>(n_hc2_cd4 - 2); },
     "Children.hc2_cd4_prog has shape (4,); projecting year 3 needs at least (5,)"},
    {"AdultProgressionIsNeededWholeButItsLastStageNotRead",
     [](ParameterStorage &s) { s.cd4_progression(n_cd4 - 1, 3, 1) = nan; }, ""},
    {"AdultProgressionOfTheLastStageIsNeeded",
     [](ParameterStorage &s) { s.cd4_progression = zeros<T<3>>(n_cd4 - 1, n_hiv_age, n_sex); },
     "NaturalHistory.cd4_progression has shape (6, 66, 2); projecting year 3 needs at least "
     "(7, 66, 2)"},
    {"StageDurationsAreNotNeededBeforeTreatment",
     [](ParameterStorage &s) { s.h_art_stage_dur = zeros<T<1>>(0); }, ""},
    {"StageDurationsOfTheStagesLeftAreNeededWithTreatment",
     [](ParameterStorage &s) {
       // Treatment now starts within the projected years, so the durations are needed. One entry
       // is given where two are required: the last of the three stages needs none.
       s.ts_art_start = 2;
       s.h_art_stage_dur = zeros<T<1>>(n_art_dur - 2);
     },
     "Art.h_art_stage_dur has shape (1,); projecting year 3 needs at least (2,)"},
    {"TreatmentInputsAreNotReadBeforeTreatment",
     [](ParameterStorage &s) {
       s.dropout = zeros<T<1>>(0);
       s.hc_art_val(0, last) = nan;
     },
     ""},
    {"TheAdultTargetIsReadTwoYearsBackWithThreeSubSteps",
     [](ParameterStorage &s) {
       s.ts_art_start = 3;
       s.hts_per_year = 3;
       // Year 1 lies two years before the last projected year, 3.
       s.adults_on_art(1, 1) = nan;
     },
     "Art.adults_on_art[1, 1] is nan"},
    {"IncrateIsNeverRead", [](ParameterStorage &s) { s.incrate = zeros<T<1>>(0); }, ""},
    {"UnreadRowsMayHoldAnything",
     [](ParameterStorage &s) {
       s.vertical_transmission_rate(1, 0) = nan;
       s.PMTCT_transmission_rate(3, 2, 1) = nan;
       s.PMTCT_dropout(2, last) = nan;
     },
     ""},
    {"ReadRowsAreChecked", [](ParameterStorage &s) { s.vertical_transmission_rate(7, 1) = nan; },
     "Children.vertical_transmission_rate[7, 1] is nan"},
    {"BirthInputsAreReadOnlyWhereTheyReplaceTheComputedBirths",
     [](ParameterStorage &s) {
       // The flag is set for year 3 only. Year 2 therefore ignores its NaN birth input, and year 3
       // ignores its NaN fertility rate because the input births take its place.
       s.mat_hiv_births(2) = nan;
       s.mat_prev_input(3) = 1;
       s.total_fertility_rate(3) = nan;
     },
     ""},
    {"FlagsComeFirst",
     [](ParameterStorage &s) {
       // Both inputs are bad, and the message must name the flag, which shows that flags are
       // checked before numbers.
       s.survival_probability(0, 0, 1) = nan;
       s.ctx_val_is_percent(2) = 2;
     },
     "Children.ctx_val_is_percent[2] is 2; a flag must be 0 or 1"},
};

class Reads : public testing::TestWithParam<ReadCase> {};

TEST_P(Reads, RefusedOrAccepted) {
  const std::string said = refusal(GetParam().change);
  const std::string expected = GetParam().refusal;
  // Accepted cases need a full comparison, because any message starts with the empty string and a
  // prefix test would let every refusal pass.
  if (expected.empty()) {
    EXPECT_EQ(said, "");
  } else {
    // Only the start is compared, so a row may leave out the end of a message; a failure prints it
    // whole.
    EXPECT_EQ(said.substr(0, expected.size()), expected) << said;
  }
}

// The row names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Validate, Reads, testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavon_test
