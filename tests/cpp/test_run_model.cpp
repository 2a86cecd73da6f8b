#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "fixture.hpp"

// Counts every heap allocation of this test program. The replacements pair malloc with free,
// which GCC cannot see through once it inlines them into new and delete expressions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> allocations{0};

void *operator new(std::size_t size) {
  ++allocations;
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace tessavon_test {
namespace {

// A small epidemic with treatment, so every stage has work to do.
ParameterStorage busy_storage(int n_years) {
  ParameterStorage s(n_years);
  s.hts_per_year = 4;
  s.ts_art_start = 2;
  s.base_pop.setConstant(1000.0);
  s.survival_probability.setConstant(0.98);
  s.age_specific_fertility_rate.setConstant(0.1);
  s.total_rate.setConstant(0.01);
  s.cd4_mortality.setConstant(0.05);
  s.cd4_progression.setConstant(0.2);
  s.cd4_initial_distribution.setConstant(1.0 / 7);
  s.idx_hm_elig.setConstant(3);
  s.adults_on_art.setConstant(500.0);
  s.hc1_cd4_dist.setConstant(1.0 / 7);
  s.total_fertility_rate.setConstant(4.0);
  s.fert_mult_by_age.setConstant(1.0);
  s.fert_mult_off_art.setConstant(1.0);
  s.fert_mult_on_art.setConstant(1.0);
  s.vertical_transmission_rate.setConstant(0.1);
  s.hc_art_elig_age.setConstant(5);
  s.hc_art_val.setConstant(100.0);
  s.hc_art_init_dist.setConstant(1.0);
  s.hc_age_coarse.setConstant(1.0);
  s.hc_nosocomial.setConstant(2.0);
  return s;
}

long allocations_of_run(ParameterStorage &storage, int proj_years, std::vector<int> steps) {
  auto pars = storage.params();
  const long before = allocations;
  auto out = run_model(*pars, proj_years, std::move(steps));
  return allocations - before;
}

TEST(RunModel, AllocatesOnlyDuringSetUp) {
  auto storage = busy_storage(40);
  const long short_run = allocations_of_run(storage, 3, {1, 2});
  const long long_run = allocations_of_run(storage, 40, {1, 39});
  EXPECT_EQ(short_run, long_run);
}

// Saved steps in any order, repeated, next to each other or apart: a saved step is
// projected inside the output and the next year starts from there.
TEST(RunModel, SavedYearsMatchSingleYearProjections) {
  auto storage = busy_storage(6);
  auto pars = storage.params();
  const std::vector<std::vector<int>> cases = {
      {5, 0, 3, 5}, {1, 2, 3}, {2, 2, 4}, {5, 4, 3, 2, 1, 0}, {0, 0}, {4}};
  for (const auto &steps : cases) {
    auto out = run_model(*pars, 6, steps);
    const auto n_save = static_cast<Eigen::Index>(steps.size());
    std::vector<std::pair<const double *, Eigen::Index>> saved;
    out.for_each_field([&](const char *, auto &array) {
      saved.emplace_back(array.data(), array.size() / n_save);
    });
    auto expect_step = [&](const StateView &state, int t) {
      RunOutput<ChildModel, double> one(1);
      one.save(state, 0);
      for (Eigen::Index k = 0; k < n_save; ++k) {
        if (steps[k] != t) continue;
        int field = 0;
        one.for_each_field([&](const char *name, auto &array) {
          const auto [data, size] = saved[field++];
          for (Eigen::Index i = 0; i < size; ++i)
            ASSERT_EQ(data[k * size + i], array.data()[i]) << name << " slice " << k;
        });
      }
    };
    // The same run into memory of the caller's, full of NaN beforehand: every slice is
    // written, so nothing of it is left.
    std::vector<std::vector<double>> memory;
    RunOutput<ChildModel, double> into(n_save, [&memory](const auto &dims) {
      std::size_t size = 1;
      for (auto d : dims) size *= std::size_t(d);
      memory.emplace_back(size, std::numeric_limits<double>::quiet_NaN());
      return memory.back().data();
    });
    run_model_into(*pars, 6, steps, into);
    std::size_t field = 0;
    into.for_each_field([&](const char *name, auto &array) {
      const auto [data, size] = saved[field++];
      for (Eigen::Index i = 0; i < size * n_save; ++i)
        ASSERT_EQ(std::memcmp(&data[i], &array.data()[i], sizeof(double)), 0) << name;
    });

    Owned a, b;
    StateView *curr = &a.view(), *next = &b.view();
    set_initial_state(*curr, *pars);
    expect_step(*curr, 0);
    for (int t = 1; t < 6; ++t) {
      project_single_year(t, *pars, *curr, *next);
      expect_step(*next, t);
      std::swap(curr, next);
    }
  }
}

TEST(RunModel, RefusesStepsNoYearFills) {
  auto storage = busy_storage(6);
  auto pars = storage.params();
  struct Case {
    std::vector<int> steps;
    const char *message;
  };
  const Case cases[] = {
      {{2, -1}, "Output step must be at least 0, got '-1'.\n"},
      {{-1, 99}, "Output step must be at least 0, got '-1'.\n"},
      {{7}, "Output step can be at most number of time steps run which is '6', got step '7'.\n"},
      {{6}, "Output step must be less than the number of time steps run, which is '6', got step "
            "'6'.\n"},
  };
  for (const auto &c : cases) {
    try {
      run_model(*pars, 6, c.steps);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tessavon_test
