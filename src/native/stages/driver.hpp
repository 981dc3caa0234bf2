// The layout driver: generate_layout and the strategy that combines the
// stages.
#pragma once

#include "namespace/module_namespace.hpp"

namespace velmora {

PyRef py_extract_interactions(const ModuleNamespace& ns, PyObject* const* args);
PyRef py_generate_layout(const ModuleNamespace& ns, PyObject* const* args);

}  // namespace velmora
