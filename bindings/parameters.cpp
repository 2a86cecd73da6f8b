// The parameter records, from their field tables. Views keep the caller's arrays alive;
// composites keep their parts.
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings.hpp"
#include "tessavon/validate.hpp"

namespace tessavon_bindings {

namespace {

using tessavon::detail::Read;
using tessavon::detail::Years;

const char *years_name(Years years) {
  switch (years) {
    case Years::every:
      return "every";
    case Years::adult_art:
      return "adult_art";
    case Years::adult_target:
      return "adult_target";
    case Years::child_art:
      return "child_art";
    case Years::child_target:
      return "child_target";
    case Years::births_computed:
      return "births_computed";
    case Years::births_input:
      return "births_input";
    case Years::initial_state:
      return "initial_state";
    case Years::never:
      return "never";
  }
  // Reached only by a value that matches no case. The names are looked up while a record is being
  // registered, so the exception leaves def_leaf_record before `reads` is defined.
  throw std::logic_error("a Years value without a name");
}

// (name, years, rows, year_offset, unread_tail) of one field, as the entry checks read it.
py::tuple describe_read(const char *record, const char *field) {
  // A field that no table entry names keeps the values this constructor gives it.
  Read read(field);
  // The loop doesn't stop at a match, so if several entries name the same field, the last one
  // wins.
  for (const Read &r : tessavon::detail::reads) {
    if (tessavon::detail::names_field(r.name, record, field)) read = r;
  }
  py::object rows = py::none();
  // All 32 bits set means the whole first axis and stays None. A mask of 0 gives an empty tuple
  // instead, so the two remain distinct in Python.
  if (read.rows != ~0u) {
    py::list listed;
    for (int row = 0; row < 32; ++row) {
      // Bit k stands for entry k: a mask of 5 (binary 101) gives (0, 2). The unsigned 32-bit one
      // keeps the shift well defined up to row 31.
      if (read.rows & (std::uint32_t(1) << row)) listed.append(row);
    }
    rows = py::tuple(listed);
  }
  return py::make_tuple(field, years_name(read.years), rows, read.year_offset, read.unread_tail);
}

template <typename Fields, std::size_t... I>
py::tuple describe_reads(const char *record, const Fields &fields, std::index_sequence<I...>) {
  return py::make_tuple(describe_read(record, std::get<I>(fields).name)...);
}

// A record of arrays and numbers, with the class attribute `reads`: how the stages read
// each of its constructor arguments, from the entry checks' table.
template <typename Record>
void def_leaf_record(py::module_ &m, const char *name) {
  auto cls = def_record<Record>(m, name);
  // constexpr makes the variable const, so the const is stripped below before the type is matched
  // as a template argument.
  constexpr auto fields = Record::fields();
  using Fields = std::remove_const_t<decltype(fields)>;
  using Arguments = typename detail::positions_where<detail::is_argument, Fields>::template type<0>;
  // Built once, at registration. The getter's lambda holds its own reference to the tuple, so each
  // access returns the same object.
  py::tuple table = describe_reads(Record::record_name, fields, Arguments{});
  cls.def_property_readonly_static(
      "reads", [table](const py::object &) { return table; },
      "(name, years, rows, year_offset, unread_tail) of every field, in order: the years "
      "whose values the stages read ('every' projected year t, or a part of them), the "
      "entries of the first axis they read (None: all), the year read in place of t "
      "(t + year_offset) and the entries at the end of the first axis neither read nor "
      "needed");
}

}  // namespace

void register_parameters(py::module_ &m) {
  def_leaf_record<Demography>(m, "Demography");
  def_leaf_record<Incidence>(m, "Incidence");
  def_leaf_record<NaturalHistory>(m, "NaturalHistory");
  def_leaf_record<Art>(m, "Art");
  def_leaf_record<Children>(m, "Children");
  def_leaf_record<Options>(m, "Options");
  // The composites go through def_record directly and get no `reads` here. Their parts are
  // registered first, so that pybind11 can show the parts' Python names in the signatures it
  // generates.
  def_record<BaseModelParameters>(m, "BaseModelParameters");
  def_record<ChildModelParameters>(m, "ChildModelParameters");
  def_record<Parameters>(m, "Parameters");
}

}  // namespace tessavon_bindings
