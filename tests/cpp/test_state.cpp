/*
 * Checks the ground the other tests stand on: the layout and clearing of the state buffer, the
 * fixture's neutral values, the initial state, and the constants and copies of the parameter
 * structs. The state tests walk the fields with for_each_state_field, so they also cover fields
 * added to it later.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tessavon_test {
namespace {

TEST(State, OwnedStateFieldsTileTheBuffer) {
  Owned owned;
  std::size_t total = 0;
  // The walk has to begin at p_total_pop. From there each field must start where the one before it
  // ended, so a gap, an overlap or a changed order fails at the first field out of place.
  const double *expected = owned.view().base.p_total_pop.data();
  for_each_state_field(owned.view(), [&](const char *, auto &field) {
    EXPECT_EQ(field.data(), expected);
    expected += field.size();
    total += field.size();
  });
  EXPECT_EQ(total, Owned::size);
  // The sizes follow from the field tables: 9,289 base and 3,511 child values.
  EXPECT_EQ(Owned::size, 12800u);
  EXPECT_EQ((n_state_fields<ChildModel, double>), 26u);
}

TEST(State, ClearZeroesEveryField) {
  Owned owned;
  // One field in each part is made nonzero, so that clearing only the base or only the child part
  // would show.
  owned.view().base.h_art_adult(2, 6, 65, 1) = 3;
  owned.view().children.ctx_mean(0) = 4;
  clear_state(owned.view());
  for_each_state_field(owned.view(), [](const char *name, auto &field) {
    for (Eigen::Index i = 0; i < field.size(); ++i) EXPECT_EQ(field.data()[i], 0.0) << name;
  });
}

TEST(Fixture, EveryNeutralValueNamesAFieldAndIsSet) {
  // A misspelt name would leave its field at zero without notice.
  ParameterStorage storage;
  auto pars = storage.params();
  for (const Neutral &n : neutral_values) {
    bool found = false;
    for_each_leaf_field_type<Pars>(
        [&](auto at) { found = found || same_name(at.row.name, n.name); });
    EXPECT_TRUE(found) << n.name;
  }
  EXPECT_EQ(pars->base.options.hts_per_year, 1);
  EXPECT_EQ(pars->base.art.idx_hm_elig(0), 7);
  EXPECT_EQ(pars->base.demography.survival_probability(3, 1, 2), 1.0);
  EXPECT_EQ(pars->children.children.ctx_val(0), 0.0);
}

TEST(InitialState, CopiesBasePopulationOnly) {
  ParameterStorage storage;
  // Age and sex give each cell its own value, so swapped or shifted axes would show: age 80 of sex
  // 1 holds 1000 + 80 = 1080.
  for (int s = 0; s < n_sex; ++s)
    for (int a = 0; a < n_age; ++a) storage.base_pop(a, s) = 1000 * s + a;
  auto pars = storage.params();
  Owned state;
  state.view().base.p_hiv_pop(20, 1) = 7;
  set_initial_state(state.view(), *pars);
  // The second call must change nothing. Adding instead of copying would give 2160 at age 80.
  set_initial_state(state.view(), *pars);
  EXPECT_EQ(state.view().base.p_total_pop(0, 0), 0.0);
  EXPECT_EQ(state.view().base.p_total_pop(80, 1), 1080.0);
  EXPECT_EQ(state.view().base.p_hiv_pop(20, 1), 7.0);
}

TEST(Parameters, CopyOfArtSharesViewsButOwnsItsArrays) {
  ParameterStorage storage;
  auto pars = storage.params();
  Art<double> copy = pars->base.art;
  EXPECT_EQ(copy.mortality.data(), pars->base.art.mortality.data());
  EXPECT_NE(copy.idx_hm_elig.data(), pars->base.art.idx_hm_elig.data());
  // Written after the copy was made, so the copy's 0.5 shows that it holds its own array.
  pars->base.art.h_art_stage_dur(0) = 9;
  EXPECT_EQ(copy.h_art_stage_dur(0), 0.5);
}

TEST(Options, ConstructorSetsConstants) {
  Options<double> o(10, 30, 66);
  EXPECT_EQ(o.hts_per_year, 10);
  EXPECT_EQ(o.dt, 0.1);
  EXPECT_EQ(o.p_idx_fertility_first, 15);
  EXPECT_EQ(o.p_fertility_age_groups, 35);
  EXPECT_EQ(o.p_idx_hiv_first_adult, 15);
  EXPECT_EQ(o.adult_incidence_first_age_group, 15);
  EXPECT_EQ(o.pAG_INCIDPOP, 35);
  EXPECT_EQ(o.ts_art_start, 30);
  EXPECT_EQ(o.hAG_15plus, 66);
  EXPECT_EQ(o.hIDX_15PLUS, 0);
  // A third has no exact double, so the expected value is computed by the same division.
  EXPECT_EQ(Options<double>(3, 0, 66).dt, 1.0 / 3.0);
}

}  // namespace
}  // namespace tessavon_test
