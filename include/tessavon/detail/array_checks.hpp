#pragma once

// Refusing an array or a number at the entry points: extents below what a call needs, values
// that are not finite numbers, flags other than 0 and 1, with messages naming the field and
// the index (see validate.hpp).

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <unsupported/Eigen/CXX11/Tensor>

namespace tessavon {

namespace detail {

// A field as messages name it: Record.field.
struct FieldName {
  const char *record;
  const char *field;
};
inline std::string full_name(const FieldName &name) {
  return std::string(name.record) + "." + name.field;
}

template <typename Dims>
std::string format_shape(const Dims &dims, int rank) {
  std::ostringstream out;
  out << '(';
  for (int i = 0; i < rank; ++i) out << (i ? ", " : "") << dims[i];
  out << (rank == 1 ? ",)" : ")");
  return out.str();
}

// Compares an array's extents with the least the stages need, for one purpose (`action`).
class ExtentCheck {
 public:
  explicit ExtentCheck(std::string action) : action_(std::move(action)) {}

  template <typename Array>
  void operator()(const FieldName &name, const Array &x,
                  const std::array<Eigen::Index, Array::NumIndices> &need) const {
    constexpr int rank = Array::NumIndices;
    for (int i = 0; i < rank; ++i) {
      if (x.dimension(i) < need[i]) {
        std::array<Eigen::Index, rank> have;
        for (int j = 0; j < rank; ++j) have[j] = x.dimension(j);
        throw std::invalid_argument(full_name(name) + " has shape " + format_shape(have, rank) +
                                    "; " + action_ + " needs at least " + format_shape(need, rank));
      }
    }
  }

 private:
  std::string action_;
};

[[noreturn]] inline void refuse(const std::string &message) {
  throw std::invalid_argument(message);
}

template <typename Index, std::size_t R>
std::string format_index(const std::array<Index, R> &i) {
  std::string out = "[";
  for (std::size_t k = 0; k < R; ++k) out += (k ? ", " : "") + std::to_string(i[k]);
  return out + "]";
}

// Branch-free scans that the compiler vectorises: an exponent of all ones (inf, NaN) plus
// 2^52 carries into the sign bit; a flag other than 0 or 1 leaves a bit above the lowest.
inline bool any_non_finite(const double *p, Eigen::Index n) {
  constexpr std::uint64_t exponent = 0x7ff0000000000000ull;
  std::uint64_t acc = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    acc |= (bits & exponent) + (std::uint64_t(1) << 52);
  }
  return (acc >> 63) != 0;
}

inline bool any_non_flag(const int *p, Eigen::Index n) {
  unsigned acc = 0;
  for (Eigen::Index i = 0; i < n; ++i) acc |= static_cast<unsigned>(p[i]) & ~1u;
  return acc != 0;
}

inline bool bad_value(double x) { return !std::isfinite(x); }
inline bool bad_value(int x) { return x != 0 && x != 1; }
inline std::string format_value(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}
inline std::string format_value(int x) { return std::to_string(x); }

// Refuses the first value of x in the block lo <= index < hi that is not finite (doubles)
// or not a flag 0 / 1 (ints), naming the field and the index. The first dimension is the
// contiguous one, scanned in runs.
template <typename Array, std::size_t R = std::size_t(Array::NumIndices)>
void check_block(const FieldName &name, const Array &x, const std::array<Eigen::Index, R> &lo,
                 const std::array<Eigen::Index, R> &hi) {
  using Scalar = std::remove_const_t<typename Array::Scalar>;
  for (std::size_t k = 0; k < R; ++k)
    if (hi[k] <= lo[k]) return;
  // Leading dimensions the block covers whole are scanned in one run with the next one.
  std::size_t whole = 0;
  Eigen::Index run = 1;
  while (whole + 1 < R && lo[whole] == 0 && hi[whole] == x.dimension(whole)) {
    run *= x.dimension(whole);
    ++whole;
  }
  run *= hi[whole] - lo[whole];
  std::array<Eigen::Index, R> i = lo;
  for (;;) {
    Eigen::Index offset = 0;
    for (std::size_t k = R; k-- > 0;) offset = offset * x.dimension(k) + i[k];
    const Scalar *p = x.data() + offset;
    bool bad;
    if constexpr (std::is_same<Scalar, int>::value) {
      bad = any_non_flag(p, run);
    } else {
      bad = any_non_finite(p, run);
    }
    if (bad) {
      for (Eigen::Index j = 0; j < run; ++j) {
        if (bad_value(p[j])) {
          // Back from the offset within the run to the index.
          Eigen::Index rest = j;
          for (std::size_t k = 0; k <= whole; ++k) {
            const Eigen::Index extent = k < whole ? x.dimension(k) : hi[k] - lo[k];
            i[k] = (k < whole ? 0 : lo[k]) + rest % extent;
            rest /= extent;
          }
          refuse(full_name(name) + format_index(i) + " is " + format_value(p[j]) +
                 (std::is_same<Scalar, int>::value ? "; a flag must be 0 or 1"
                                                   : "; it must be a finite number"));
        }
      }
    }
    std::size_t k = whole + 1;
    for (; k < R; ++k) {
      if (++i[k] < hi[k]) break;
      i[k] = lo[k];
    }
    if (k >= R) return;
  }
}

inline void check_scalar(const FieldName &name, double x) {
  if (!std::isfinite(x))
    refuse(full_name(name) + " is " + format_value(x) + "; it must be a finite number");
}

}  // namespace detail

}  // namespace tessavon
