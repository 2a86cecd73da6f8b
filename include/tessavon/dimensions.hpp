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
