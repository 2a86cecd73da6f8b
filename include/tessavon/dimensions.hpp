#pragma once

#include <array>

namespace tessavon {

// Tag type naming the model variant (adults plus the child model).
struct ChildModel {};

inline constexpr int n_sex = 2;
inline constexpr int n_age = 81;
inline constexpr int n_hiv_age = 66;
inline constexpr int n_cd4 = 7;
inline constexpr int n_art_dur = 3;
inline constexpr int n_hc1_cd4 = 7;
inline constexpr int n_hc2_cd4 = 6;
inline constexpr int n_transmission = 4;
inline constexpr int n_hc1_age = 5;
inline constexpr int n_hc2_age = 10;
inline constexpr int n_child_age = n_hc1_age + n_hc2_age;
// Index of single age a (5 to 14) in the arrays of children aged 5 to 14.
constexpr int hc2_index(int a) { return a - n_hc1_age; }

// Smaller axes of the parameter and state arrays.
inline constexpr int n_survival_age = n_age + 1;  // births, ages 1 to 80, the open group
inline constexpr int n_fertility_age = 35;
inline constexpr int n_age_group = 4;  // all children, then the coarse child age groups
inline constexpr int n_regimen = 7;
inline constexpr int n_vt_row = 8;
inline constexpr int n_pmtct_row = 5;
inline constexpr int n_dropout_row = 6;
inline constexpr int n_timing = 2;
inline constexpr int n_bf_interval = 18;

// The year axis, whose extent the caller chooses.
inline constexpr int run_time_extent = -1;

// The axes of the model's arrays, by the names the Python layer gives them: a fixed extent,
// or for a parameter array the extent the stages read.
#define TESSAVON_AXIS(Type, axis_name, axis_extent) \
  struct Type {                                     \
    static constexpr const char *name = #axis_name; \
    static constexpr int extent = axis_extent;      \
  };
TESSAVON_AXIS(Year, year, run_time_extent)
TESSAVON_AXIS(Sex, sex, n_sex)
TESSAVON_AXIS(Age, age, n_age)
TESSAVON_AXIS(SurvivalAge, survival_age, n_survival_age)
TESSAVON_AXIS(FertilityAge, fertility_age, n_fertility_age)
TESSAVON_AXIS(HivAge, hiv_age, n_hiv_age)
TESSAVON_AXIS(Cd4, cd4, n_cd4)
TESSAVON_AXIS(ArtDur, art_dur, n_art_dur)
TESSAVON_AXIS(Hc1Cd4, hc1_cd4, n_hc1_cd4)
TESSAVON_AXIS(Hc2Cd4, hc2_cd4, n_hc2_cd4)
TESSAVON_AXIS(Transmission, transmission, n_transmission)
TESSAVON_AXIS(Hc1Age, hc1_age, n_hc1_age)
TESSAVON_AXIS(Hc2Age, hc2_age, n_hc2_age)
TESSAVON_AXIS(ChildAge, child_age, n_child_age)
TESSAVON_AXIS(AgeGroup, age_group, n_age_group)
TESSAVON_AXIS(Regimen, regimen, n_regimen)
TESSAVON_AXIS(VtRow, vt_row, n_vt_row)
TESSAVON_AXIS(PmtctRow, pmtct_row, n_pmtct_row)
TESSAVON_AXIS(DropoutRow, dropout_row, n_dropout_row)
TESSAVON_AXIS(Timing, timing, n_timing)
TESSAVON_AXIS(BfInterval, bf_interval, n_bf_interval)
TESSAVON_AXIS(One, one, 1)  // a single number kept in an array, so that it can alias caller memory
#undef TESSAVON_AXIS

// Width in single years of each adult HIV age group.
inline constexpr std::array<int, n_hiv_age> hiv_age_span = [] {
  std::array<int, n_hiv_age> span{};
  for (auto &w : span) w = 1;
  return span;
}();

// Calls f(ha, first_age, end_age) for every adult HIV age group in order, where the
// group covers the single ages [first_age, end_age).
template <typename F>
inline void for_each_hiv_age_group(int first_adult_age, F &&f) {
  int a = first_adult_age;
  for (int ha = 0; ha < n_hiv_age; ++ha) {
    const int end = a + hiv_age_span[ha];
    f(ha, a, end);
    a = end;
  }
}

}  // namespace tessavon
