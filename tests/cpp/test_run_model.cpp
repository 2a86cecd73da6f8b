/*
 * Runs whole projections, alone and in batches, and compares their saved output with a reference
 * computed another way: a full run, a year-by-year projection, or the same run written to the
 * caller's memory. Replaced global new and delete count heap allocations, which lets a short run
 * be compared with a long one. The tests share the parameters built by busy_storage, and select
 * output fields by name through a mask. The remaining tests cover stopping a batch from its poll
 * function, passing on a failure of that function, and rejecting output steps outside the
 * projected years.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "fixture.hpp"

// Counts every heap allocation of this test program. The replacements pair malloc with free,
// which GCC cannot see through once it inlines them into new and delete expressions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> allocations{0};

// A request for 0 bytes becomes 1, because malloc(0) may return null and that would be taken for
// running out of memory. The counter is atomic since batch workers can allocate at the same time.
void *operator new(std::size_t size) {
  ++allocations;
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
// The sized form is replaced too, so that memory from malloc goes back through free whichever form
// a delete expression picks.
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

long allocations_of_run(ParameterStorage &storage, int proj_years, std::vector<int> steps,
                        const FieldMask &kept = all_fields()) {
  auto pars = storage.params();
  // Counting starts after the parameters are built, and the list of steps is moved into the run,
  // so neither adds to the difference. Frees do not lower the counter.
  const long before = allocations;
  auto out = run_model(*pars, proj_years, std::move(steps), kept);
  return allocations - before;
}

FieldMask mask_of(std::initializer_list<const char *> names) {
  FieldMask mask;
  // state_field_index gives -1 for an unknown name, which the cast turns into a huge index, so
  // names here must match the state's fields exactly.
  for (const char *name : names) mask.set(std::size_t(state_field_index(name)));
  return mask;
}

TEST(RunModel, AllocatesOnlyDuringSetUp) {
  auto storage = busy_storage(40);
  for (const FieldMask &kept :
       {all_fields(), mask_of({"p_total_pop", "p_hiv_pop"}), mask_of({"ctx_mean"}), FieldMask()}) {
    // The two runs differ in years (3 against 40) and in saved steps (2 against 5). Equal counts
    // mean that neither a further year nor a further saved step costs an allocation.
    const long short_run = allocations_of_run(storage, 3, {1, 2}, kept);
    const long long_run = allocations_of_run(storage, 40, {1, 2, 3, 20, 39}, kept);
    EXPECT_EQ(short_run, long_run) << kept;
  }
  // A batch allocates its scratch once per worker, not per run or year.
  auto pars = storage.params();
  auto batch_allocations = [&](int n_runs, int proj_years) {
    std::vector<const Pars *> list(std::size_t(n_runs), pars.get());
    std::vector<std::unique_ptr<RunOutput<ChildModel, double>>> outs;
    std::vector<RunOutput<ChildModel, double> *> runs;
    // The outputs are created before counting starts, as their number grows with the number of
    // runs.
    for (int i = 0; i < n_runs; ++i) {
      outs.push_back(std::make_unique<RunOutput<ChildModel, double>>(2, mask_of({"births"})));
      runs.push_back(outs.back().get());
    }
    const long before = allocations;
    run_model_batch(list, proj_years, {1, 2}, runs, 1);
    return allocations - before;
  };
  // With one worker in both batches, 2 runs of 3 years must allocate as often as 6 runs of 40
  // years.
  EXPECT_EQ(batch_allocations(2, 3), batch_allocations(6, 40));
}

TEST(RunModel, KeptFieldsEqualTheFullRunBitwise) {
  auto storage = busy_storage(8);
  auto pars = storage.params();
  // Steps out of order and repeated, consecutive, single, none at all, the initial year alone, and
  // one year twice.
  const std::vector<std::vector<int>> cases = {{7, 0, 3, 7}, {1, 2, 3}, {4}, {}, {0}, {2, 2}};
  const FieldMask masks[] = {mask_of({"p_total_pop", "p_hiv_pop"}),
                             mask_of({"h_art_adult", "hc_art_need_init", "ctx_mean"}),
                             mask_of({"births"}), FieldMask()};
  for (const auto &steps : cases) {
    auto full = run_model(*pars, 8, steps);
    std::map<std::string, std::vector<double>> expected;
    // Values are copied under their field name, so that a run keeping fewer fields can look up its
    // own whatever their position.
    full.for_each_field([&](const char *name, auto &array) {
      expected[name].assign(array.data(), array.data() + array.size());
    });
    for (const FieldMask &kept : masks) {
      auto out = run_model(*pars, 8, steps, kept);
      std::size_t visited = 0;
      out.for_each_field([&](const char *name, auto &array) {
        ++visited;
        const auto &want = expected.at(name);
        ASSERT_EQ(std::size_t(array.size()), want.size()) << name;
        // With no steps the arrays have no elements, and memcmp must not be given null pointers
        // even for a length of 0. The return leaves only this field's visit.
        if (want.empty()) return;
        ASSERT_EQ(std::memcmp(array.data(), want.data(), want.size() * sizeof(double)), 0)
            << name << " with mask " << kept;
      });
      EXPECT_EQ(visited, kept.count());
      // The null check is skipped when no step is saved, since a kept field then has no elements
      // either.
      for (std::size_t i = 0; i < std::size(state_field_names) && !steps.empty(); ++i) {
        EXPECT_EQ(out.data(i) == nullptr, !kept[i]) << state_field_names[i];
      }
    }
  }
}

// The names, the sizes and the index lookup must all follow the order in which
// for_each_state_field visits the state. "p_total" is only the start of a real name and must not
// match.
TEST(RunModel, FieldNamesAndSizesFollowTheState) {
  Owned state;
  std::size_t i = 0;
  for_each_state_field(state.view(), [&](const char *name, const auto &field) {
    EXPECT_STREQ(state_field_names[i], name);
    EXPECT_EQ(state_field_sizes[i], field.size()) << name;
    EXPECT_EQ(state_field_index(name), int(i));
    ++i;
  });
  EXPECT_EQ(i, std::size(state_field_names));
  EXPECT_EQ(state_field_index("p_total"), -1);
}

// A batch whose poll asks it to stop starts no further run and returns false; the runs it
// finished are complete, the others untouched.
TEST(RunModelBatch, StopsWhenPollSaysSo) {
  auto storage = busy_storage(40);
  auto pars = storage.params();
  // The batch has to outlast 20 polls for the checks below to hold, hence many long runs.
  const int n_runs = 400;
  std::vector<const Pars *> list(n_runs, pars.get());
  const auto reference = run_model(*pars, 40, {39}, mask_of({"p_hiv_pop"}));
  for (int threads : {1, 3}) {
    std::vector<std::vector<double>> memory;
    std::vector<std::unique_ptr<RunOutput<ChildModel, double>>> outs;
    std::vector<RunOutput<ChildModel, double> *> runs;
    for (int i = 0; i < n_runs; ++i) {
      outs.push_back(std::make_unique<RunOutput<ChildModel, double>>(
          1,
          [&memory](const auto &dims) {
            // Every buffer starts at -1 so that an untouched run can be recognised. Growing the
            // outer vector moves the inner ones without moving their elements, so pointers handed
            // out earlier stay valid. Age times sex is the full size because one step is saved.
            memory.emplace_back(std::size_t(dims[0] * dims[1]), -1.0);
            return memory.back().data();
          },
          mask_of({"p_hiv_pop"})));
      runs.push_back(outs.back().get());
    }
    int polls = 0;
    const bool finished = run_model_batch(
        list, 40, {39}, runs, threads, [&polls] { return ++polls == 20; },
        std::chrono::milliseconds(1));
    EXPECT_FALSE(finished);
    EXPECT_EQ(polls, 20) << "poll is not called once the batch stops";
    int done = 0;
    for (const auto &values : memory) {
      // A first value still at -1 marks a run that never wrote its output; any other buffer must
      // equal the reference in full, which rules out half-written runs.
      if (values[0] == -1.0) continue;
      ++done;
      EXPECT_EQ(
          std::memcmp(values.data(), reference.p_hiv_pop.data(), values.size() * sizeof(double)),
          0);
    }
    // Both bounds matter: some runs finished before the stop, and some were never started.
    EXPECT_GT(done, 0);
    EXPECT_LT(done, n_runs);
  }
}

TEST(RunModelBatch, FailureOfPollIsRethrown) {
  auto storage = busy_storage(40);
  auto pars = storage.params();
  std::vector<const Pars *> list(200, pars.get());
  std::vector<std::unique_ptr<RunOutput<ChildModel, double>>> outs;
  std::vector<RunOutput<ChildModel, double> *> runs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    outs.push_back(std::make_unique<RunOutput<ChildModel, double>>(1, FieldMask()));
    runs.push_back(outs.back().get());
  }
  // The lambda needs its explicit bool return type, as a body that only throws would be deduced as
  // void. The exception must reach the caller with its own type.
  EXPECT_THROW(run_model_batch(
                   list, 40, {39}, runs, 2, []() -> bool { throw std::logic_error("poll"); },
                   std::chrono::milliseconds(1)),
               std::logic_error);
}

// Saved steps in any order, repeated, next to each other or apart: a saved step is
// projected inside the output and the next year starts from there.
TEST(RunModel, SavedYearsMatchSingleYearProjections) {
  auto storage = busy_storage(6);
  auto pars = storage.params();
  const std::vector<std::vector<int>> cases = {{5, 0, 3, 5},       {1, 2, 3}, {2, 2, 4},
                                               {5, 4, 3, 2, 1, 0}, {0, 0},    {4}};
  for (const auto &steps : cases) {
    auto out = run_model(*pars, 6, steps);
    const auto n_save = static_cast<Eigen::Index>(steps.size());
    std::vector<std::pair<const double *, Eigen::Index>> saved;
    out.for_each_field([&](const char *, auto &array) {
      // Each field is remembered as its start and the size of one saved slice. Slices lie one
      // after another, so element i of slice k is at k * size + i.
      saved.emplace_back(array.data(), array.size() / n_save);
    });
    // Saves one state through an output of its own and compares it with every slice that asked for
    // year t. For steps {5, 0, 3, 5}, year 5 is checked against slices 0 and 3. Fields are paired
    // by visiting order, which is the same for both outputs.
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

    // The reference projects one year at a time between two states. After each swap, next holds
    // the state from two years before the one about to be projected, so the comparison has to come
    // before the swap.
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
  // Six years are numbered 0 to 5, so step 6 is already one too far and has a message different
  // from that for 7. In {-1, 99} both steps are wrong, and the negative one is reported.
  const Case cases[] = {
      {{2, -1}, "Output step must be at least 0, got '-1'.\n"},
      {{-1, 99}, "Output step must be at least 0, got '-1'.\n"},
      {{7}, "Output step can be at most number of time steps run which is '6', got step '7'.\n"},
      {{6},
       "Output step must be less than the number of time steps run, which is '6', got step "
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
