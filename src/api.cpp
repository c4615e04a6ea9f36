// Module definition: multi-phase initialisation, and the execution step that registers the
// module's public names in order, appending each to __all__.
#include "api_py.hpp"

namespace splitmere {
namespace {

// The module's __all__, created as an empty list when it does not exist yet.
py::Owned module_all(PyObject *module) {
    py::Owned all = py::Owned::steal(PyObject_GetAttrString(module, "__all__"));
    if (all || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return all;
    PyErr_Clear();
    all = py::Owned::steal(PyList_New(0));
    if (all && PyObject_SetAttrString(module, "__all__", all.get()) < 0)
        return {};
    return all;
}

// Appends `name` to __all__ and binds the attribute. Returns 0, or -1 with an exception set.
[[maybe_unused]] int register_name(PyObject *module, const char *name, PyObject *value) {
    py::Owned all = module_all(module);
    if (!all)
        return -1;
    py::Owned appended =
        py::Owned::steal(PyObject_CallMethod(all.get(), "append", "s", name));
    if (!appended)
        return -1;
    return PyModule_AddObjectRef(module, name, value);
}

int module_exec(PyObject *module) {
    // __all__ exists even before the first name is registered.
    return module_all(module) ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "splitmere",                // m_name
    "Python module definition", // m_doc
    0,                          // m_size
    nullptr,                    // m_methods
    module_slots,               // m_slots
    nullptr,                    // m_traverse
    nullptr,                    // m_clear
    nullptr,                    // m_free
};

} // namespace
} // namespace splitmere

PyMODINIT_FUNC PyInit_splitmere(void) { return PyModuleDef_Init(&splitmere::module_def); }
