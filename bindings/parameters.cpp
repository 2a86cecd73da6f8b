// The parameter records, from their field tables. Views keep the caller's arrays alive;
// composites keep their parts.
#include "bindings.hpp"

namespace tessavon_bindings {

void register_parameters(py::module_ &m) {
  def_record<Demography>(m, "Demography");
  def_record<Incidence>(m, "Incidence");
  def_record<NaturalHistory>(m, "NaturalHistory");
  def_record<Art>(m, "Art");
  def_record<Children>(m, "Children");
  def_record<Options>(m, "Options");
  def_record<BaseModelParameters>(m, "BaseModelParameters");
  def_record<ChildModelParameters>(m, "ChildModelParameters");
  def_record<Parameters>(m, "Parameters");
}

}  // namespace tessavon_bindings
