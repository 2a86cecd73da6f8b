// How numpy arrays become the views of the records. Replaces pybind11's TensorMap caster for
// the view types the records use, so every translation unit that binds them must include this
// header (bindings.hpp does) before it converts one.
//
// A view is accepted from a numpy.ndarray (or subclass) with exactly its rank, F_CONTIGUOUS
// and WRITEABLE flags, fixed extents where the field has them, a data pointer aligned for its
// element type, and a dtype equal to the element's in native byte order. Equality, not
// identity: unpickled arrays and the arrays of worker processes carry dtype objects of their
// own. Nothing is ever converted behind a view: anything else matches no signature.
#pragma once

#include <pybind11/eigen/tensor.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon_bindings {

namespace py = pybind11;

namespace arrays_detail {

// The byte-order character of a dtype that is not in this machine's order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char swapped_byte_order = '<';
#else
constexpr char swapped_byte_order = '>';
#endif

template <typename Scalar>
bool is_view_dtype(const py::dtype &dtype) {
  return dtype.normalized_num() == py::dtype::num_of<Scalar>() &&
         dtype.itemsize() == py::ssize_t(sizeof(Scalar)) && dtype.byteorder() != swapped_byte_order;
}

// The same element kind and size, whatever the byte order: what a pickled value may be
// converted from.
template <typename Scalar>
bool is_same_kind(const py::dtype &dtype) {
  return dtype.kind() == py::dtype::of<Scalar>().kind() &&
         dtype.itemsize() == py::ssize_t(sizeof(Scalar)) && !dtype.has_fields();
}

template <typename Scalar>
bool is_aligned(const void *data) {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(Scalar) == 0;
}

template <typename Map>
struct view_traits;

template <typename T, int R>
struct view_traits<Eigen::TensorMap<Eigen::Tensor<T, R>>> {
  using Scalar = T;
  using Type = Eigen::Tensor<T, R>;
  static constexpr int rank = R;
  template <typename Shape>
  static bool has_extents(const Shape &) {
    return true;
  }
};

template <typename T, std::ptrdiff_t... D>
struct view_traits<Eigen::TensorMap<Eigen::TensorFixedSize<T, Eigen::Sizes<D...>>>> {
  using Scalar = T;
  using Type = Eigen::TensorFixedSize<T, Eigen::Sizes<D...>>;
  static constexpr int rank = sizeof...(D);
  template <typename Shape>
  static bool has_extents(const Shape &shape) {
    const std::ptrdiff_t want[] = {D...};
    for (int i = 0; i < rank; ++i)
      if (shape[i] != want[i]) return false;
    return true;
  }
};

template <typename Map, typename = void>
struct is_view : std::false_type {};
template <typename Map>
struct is_view<Map, std::void_t<decltype(view_traits<Map>::rank)>> : std::true_type {};

// Whether a view of type Map may be taken of `arr` as it is; `why` says what is wrong if not.
template <typename Map>
bool acceptable(const py::array &arr, const char **why) {
  using Traits = view_traits<Map>;
  using Scalar = typename Traits::Scalar;
  auto fail = [why](const char *reason) {
    if (why) *why = reason;
    return false;
  };
  if (arr.ndim() != Traits::rank) return fail("rank");
  if (!is_view_dtype<Scalar>(arr.dtype())) return fail("dtype");
  if (!(arr.flags() & py::array::f_style)) return fail("layout");
  if (!is_aligned<Scalar>(arr.data())) return fail("alignment");
  if (!arr.writeable()) return fail("writeable");
  std::array<py::ssize_t, Traits::rank> shape;
  for (int i = 0; i < Traits::rank; ++i) shape[i] = arr.shape(i);
  if (!Traits::has_extents(shape)) return fail("shape");
  return true;
}

// The loading and property-reading rules, shared by the two view specialisations below.
template <typename Map>
struct view_caster {
  using Traits = view_traits<Map>;
  using Scalar = typename Traits::Scalar;
  using Type = typename Traits::Type;
  using Index = typename Type::Index;

  bool load(py::handle src, bool /*convert*/) {
    if (!py::isinstance<py::array>(src)) return false;
    auto arr = py::reinterpret_borrow<py::array>(src);
    if (!acceptable<Map>(arr, nullptr)) return false;
    Eigen::array<Index, Traits::rank> shape;
    for (int i = 0; i < Traits::rank; ++i) shape[i] = Index(arr.shape(i));
    value.reset(new Map(static_cast<Scalar *>(arr.mutable_data()), shape));
    return true;
  }

  // Properties return a read-only array over the record's memory, owned by its object.
  static py::handle cast(const Map *src, py::return_value_policy policy, py::handle parent) {
    py::object owner;
    switch (policy) {
      case py::return_value_policy::reference:
        owner = py::none();
        break;
      case py::return_value_policy::reference_internal:
        if (!parent) py::pybind11_fail("Cannot use reference internal when there is no parent");
        owner = py::reinterpret_borrow<py::object>(parent);
        break;
      default:
        py::pybind11_fail(
            "Invalid return_value_policy for Eigen Map type, must be either reference or "
            "reference_internal");
    }
    std::vector<py::ssize_t> shape(Traits::rank);
    for (int i = 0; i < Traits::rank; ++i) shape[i] = py::ssize_t(src->dimension(i));
    py::array_t<Scalar, py::array::f_style> result(shape, src->data(), owner);
    py::detail::array_proxy(result.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return result.release();
  }
  static py::handle cast(const Map &src, py::return_value_policy policy, py::handle parent) {
    return cast(&src, policy, parent);
  }

  static constexpr auto name =
      py::detail::return_descr(py::detail::get_tensor_descriptor<Type, true, true>::value);
  explicit operator Map *() { return value.get(); }
  explicit operator Map &() { return *value; }
  explicit operator Map &&() && { return std::move(*value); }
  template <typename T_>
  using cast_op_type = py::detail::movable_cast_op_type<T_>;

 protected:
  std::unique_ptr<Map> value;
};

}  // namespace arrays_detail

// A value of a pickled record turned into the argument Arg of the record's constructor, or a
// TypeError naming `record`.`field`. Arrays for views are viewed only when they are exact
// numpy.ndarray objects that the view rules accept as they are (the restored record keeps the
// pickled tuple, and so them, alive); any other array of the right element kind (a subclass,
// byte-swapped, misaligned, strided, read-only) is copied into a fresh array that lives as
// long as the pickled value.
template <typename Arg>
Arg restore_field(py::handle value, const std::string &record, const char *field) {
  auto refuse = [&](const std::string &what) {
    return py::type_error(record + "." + field + " in the pickled state " + what);
  };
  if constexpr (arrays_detail::is_view<Arg>::value) {
    using Traits = arrays_detail::view_traits<Arg>;
    using Scalar = typename Traits::Scalar;
    const char *expected = std::is_same<Scalar, double>::value ? "float64" : "int32";
    const std::string need =
        "needs a " + std::string(expected) + " array of rank " + std::to_string(Traits::rank);
    if (!py::isinstance<py::array>(value)) {
      throw refuse("is a " + std::string(py::str(py::type::handle_of(value).attr("__name__"))) +
                   "; it " + need);
    }
    auto arr = py::reinterpret_borrow<py::array>(value);
    if (!arrays_detail::is_same_kind<Scalar>(arr.dtype()) || arr.ndim() != Traits::rank) {
      throw refuse("is an array of dtype " + std::string(py::str(arr.dtype())) + " and rank " +
                   std::to_string(arr.ndim()) + "; it " + need);
    }
    py::object usable = py::reinterpret_borrow<py::object>(value);
    if (Py_TYPE(value.ptr()) != py::detail::npy_api::get().PyArray_Type_ ||
        !arrays_detail::acceptable<Arg>(arr, nullptr)) {
      auto &api = py::detail::npy_api::get();
      constexpr int ensure_copy = 0x0020;  // NPY_ARRAY_ENSURECOPY, not in pybind11's list
      const int flags = py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                        py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_ |
                        py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                        py::detail::npy_api::NPY_ARRAY_WRITEABLE_ | ensure_copy;
      // FromAny steals the dtype; a fresh native one each time.
      PyObject *copy = api.PyArray_FromAny_(value.ptr(), py::dtype::of<Scalar>().release().ptr(), 0,
                                            0, flags, nullptr);
      if (!copy) throw py::error_already_set();
      usable = py::reinterpret_steal<py::object>(copy);
      py::detail::keep_alive_impl(value, usable);
    }
    const char *why = "";
    if (!arrays_detail::acceptable<Arg>(py::reinterpret_borrow<py::array>(usable), &why)) {
      throw refuse(std::string("has the wrong ") + why + "; it " + need +
                   " with the field's extents");
    }
    return usable.template cast<Arg>();
  } else {
    try {
      return value.template cast<Arg>();
    } catch (const py::cast_error &) {
      throw refuse("cannot be restored from a " +
                   std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
  }
}

}  // namespace tessavon_bindings

// Explicit specialisations: pybind11's own TensorMap caster is a partial specialisation that
// a partial one of ours would be ambiguous with.
#define TESSAVON_VIEW_CASTER(...)                                      \
  namespace pybind11 {                                                 \
  namespace detail {                                                   \
  template <>                                                          \
  struct type_caster<__VA_ARGS__, void>                                \
      : tessavon_bindings::arrays_detail::view_caster<__VA_ARGS__> {}; \
  }                                                                    \
  }

TESSAVON_VIEW_CASTER(tessavon::TensorMapX<double, 1>)
TESSAVON_VIEW_CASTER(tessavon::TensorMapX<double, 2>)
TESSAVON_VIEW_CASTER(tessavon::TensorMapX<double, 3>)
TESSAVON_VIEW_CASTER(tessavon::TensorMapX<double, 4>)
TESSAVON_VIEW_CASTER(tessavon::TensorMapX<int, 1>)
TESSAVON_VIEW_CASTER(tessavon::TensorMapX<int, 2>)
// The state fields' shapes, each once.
#define TESSAVON_FIXED(...) \
  tessavon::FieldType<tessavon::Kind::fixed, tessavon::Axes<__VA_ARGS__>, double>
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::One))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::AgeGroup))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::Age, tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::Cd4, tessavon::HivAge, tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::ArtDur, tessavon::Cd4, tessavon::HivAge,
                                    tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::Hc1Cd4, tessavon::Transmission, tessavon::Hc1Age,
                                    tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::Hc2Cd4, tessavon::Transmission, tessavon::Hc2Age,
                                    tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::ArtDur, tessavon::Hc1Cd4, tessavon::Hc1Age,
                                    tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::ArtDur, tessavon::Hc2Cd4, tessavon::Hc2Age,
                                    tessavon::Sex))
TESSAVON_VIEW_CASTER(TESSAVON_FIXED(tessavon::Hc1Cd4, tessavon::Transmission, tessavon::ChildAge,
                                    tessavon::Sex))
#undef TESSAVON_FIXED

#undef TESSAVON_VIEW_CASTER
