// Module definition (multi-phase initialisation) and the pairwise functions.
//
// Each function: bind and convert the arguments, validate them, draw and collect the trees (GIL
// held throughout), run the distance kernel through with_counter (which releases the GIL only
// when a counter is given), then encode the matrix. C++ exceptions never cross into CPython:
// every entry point catches them and sets the matching Python exception with the GIL held.
#include "api_py.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "api_args.hpp"
#include "distances.hpp"
#include "progress.hpp"

namespace splitmere {
namespace {

enum class Metric { RF, WRF, KF };

py::Owned new_str_list(const std::vector<std::string> &items) {
    py::Owned list = py::Owned::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list)
        return list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject *s = PyUnicode_FromStringAndSize(items[i].data(),
                                                  static_cast<Py_ssize_t>(items[i].size()));
        if (!s)
            return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

// The matrix as one bytes object of little-endian elements.
template <class T> py::Owned matrix_bytes(const std::vector<T> &matrix) {
    const std::size_t size = matrix.size() * sizeof(T);
    py::Owned bytes =
        py::Owned::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes)
        return bytes;
    char *out = PyBytes_AS_STRING(bytes.get());
    if constexpr (std::endian::native == std::endian::little) {
        if (size)
            std::memcpy(out, matrix.data(), size);
    } else {
        for (std::size_t p = 0; p < matrix.size(); ++p) {
            auto bits = std::bit_cast<std::array<unsigned char, sizeof(T)>>(matrix[p]);
            for (std::size_t b = 0; b < sizeof(T); ++b)
                out[p * sizeof(T) + b] = static_cast<char>(bits[sizeof(T) - 1 - b]);
        }
    }
    return bytes;
}

py::Owned float_list(const std::vector<double> &matrix) {
    py::Owned list = py::Owned::steal(PyList_New(static_cast<Py_ssize_t>(matrix.size())));
    if (!list)
        return list;
    for (std::size_t p = 0; p < matrix.size(); ++p) {
        PyObject *f = PyFloat_FromDouble(matrix[p]);
        if (!f)
            return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(p), f);
    }
    return list;
}

template <Metric M> auto run_kernel(const Snapshots &snapshots, CounterCell &cell) {
    if constexpr (M == Metric::RF)
        return distance_rf(snapshots, &cell);
    else if constexpr (M == Metric::WRF)
        return distance_wrf(snapshots, &cell);
    else
        return distance_kf(snapshots, &cell);
}

template <Metric M>
PyObject *pairwise(const char *name, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    try {
        std::optional<PairwiseArgs> bound = bind_pairwise_args(name, args, nargs, kwnames);
        if (!bound)
            return nullptr;
        PairwiseArgs &a = *bound;
        if (!validate_iter_args(a.names.size(), a.map_indices, a.translate_maps.size()))
            return nullptr;
        std::optional<Snapshots> snapshots =
            collect_snapshots_from_iter(std::move(a.newick_iter), a.translate_maps,
                                        a.map_indices, a.rooted, M != Metric::RF);
        if (!snapshots)
            return nullptr;
        // The kernels read only the per-tree id lists; the bitset table would sit idle in
        // memory through the quadratic step.
        std::vector<Bitset>().swap(snapshots->bips);
        const std::uint64_t total = pair_total(snapshots->snaps.size());
        auto matrix = with_counter(std::move(a.progress), total, [&](CounterCell &cell) {
            return run_kernel<M>(*snapshots, cell);
        });
        snapshots.reset();

        py::Owned encoded;
        if constexpr (M == Metric::RF)
            encoded = matrix_bytes(matrix);
        else
            encoded = float_list(matrix);
        if (!encoded)
            return nullptr;
        decltype(matrix)().swap(matrix);
        py::Owned tree_names = new_str_list(a.names);
        if (!tree_names)
            return nullptr;
        return PyTuple_Pack(2, tree_names.get(), encoded.get());
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

#define SM_SIGNATURE                                                                               \
    "(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)\n--\n\n"

#define SM_COMMON_ARGS                                                                             \
    "Args:\n"                                                                                      \
    "    names: Tree identifiers (one per newick).\n"                                              \
    "    newick_iter: Python iterator yielding newick strings.\n"                                  \
    "    translate_maps: List of translate maps (number \u2192 taxon name).\n"                     \
    "    map_indices: Per-tree index into translate_maps.\n"                                       \
    "    rooted: If True compare clades; if False compare bipartitions (default: False).\n"

#define SM_PROGRESS_SHORT                                                                          \
    "    progress: Optional ProgressCounter reflecting live progress, typically polled\n"          \
    "        from another Python thread. See pairwise_rf_from_newick_iter for details.\n"

#define SM_RAISES                                                                                  \
    "\nRaises:\n"                                                                                  \
    "    ValueError: If fewer than 2 trees, leaf sets differ, or argument lengths mismatch."

const char rf_doc[] =
    "pairwise_rf_from_newick_iter" SM_SIGNATURE
    "Compute pairwise Robinson-Foulds distances from a lazy Python iterator of newick strings.\n"
    "\n" SM_COMMON_ARGS
    "    progress: Optional ProgressCounter. Hand one in and read its value(), total()\n"
    "        and fraction() from another Python thread while the call runs. While a\n"
    "        counter is in use the interpreter lock is released for the pairwise loop,\n"
    "        so the polling thread keeps running. With None (the default) there is no\n"
    "        progress overhead and the lock stays held throughout.\n"
    "\nReturns:\n"
    "    (tree_names, rf_matrix_bytes) \u2014 rf_matrix_bytes is flat u32 bytes (row-major "
    "n\u00d7n).\n" SM_RAISES;

const char kf_doc[] =
    "pairwise_kf_from_newick_iter" SM_SIGNATURE
    "Compute pairwise Kuhner-Felsenstein (Branch Score) distances from a lazy Python iterator.\n"
    "\n" SM_COMMON_ARGS SM_PROGRESS_SHORT
    "\nReturns:\n"
    "    (tree_names, distance_matrix) \u2014 distance_matrix is a flat row-major list of n*n\n"
    "    floats holding the KF distances.\n" SM_RAISES;

const char wrf_doc[] =
    "pairwise_wrf_from_newick_iter" SM_SIGNATURE
    "Compute pairwise Weighted Robinson-Foulds distances from a lazy Python iterator.\n"
    "\n" SM_COMMON_ARGS SM_PROGRESS_SHORT
    "\nReturns:\n"
    "    (tree_names, distance_matrix) \u2014 distance_matrix is a flat row-major list of n*n\n"
    "    floats holding the weighted RF distances.\n" SM_RAISES;

#define SM_ENTRY(func, metric)                                                                     \
    PyObject *func(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {       \
        return pairwise<metric>(#func, args, nargs, kwnames);                                      \
    }

SM_ENTRY(pairwise_rf_from_newick_iter, Metric::RF)
SM_ENTRY(pairwise_wrf_from_newick_iter, Metric::WRF)
SM_ENTRY(pairwise_kf_from_newick_iter, Metric::KF)

#define SM_DEF(func, doc)                                                                          \
    PyMethodDef func##_def = {#func, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(func)), \
                              METH_FASTCALL | METH_KEYWORDS, doc}

SM_DEF(pairwise_rf_from_newick_iter, rf_doc);
SM_DEF(pairwise_wrf_from_newick_iter, wrf_doc);
SM_DEF(pairwise_kf_from_newick_iter, kf_doc);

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
int register_name(PyObject *module, const char *name, PyObject *value) {
    if (!value)
        return -1;
    py::Owned all = module_all(module);
    if (!all)
        return -1;
    py::Owned appended = py::Owned::steal(PyObject_CallMethod(all.get(), "append", "s", name));
    if (!appended)
        return -1;
    return PyModule_AddObjectRef(module, name, value);
}

int register_function(PyObject *module, PyMethodDef *def) {
    py::Owned module_name = py::Owned::steal(PyModule_GetNameObject(module));
    if (!module_name)
        return -1;
    py::Owned func = py::Owned::steal(PyCFunction_NewEx(def, module, module_name.get()));
    return register_name(module, def->ml_name, func.get());
}

int module_exec(PyObject *module) {
    if (!module_all(module))
        return -1;
    PyMethodDef *functions[] = {
        &pairwise_rf_from_newick_iter_def,
        &pairwise_wrf_from_newick_iter_def,
        &pairwise_kf_from_newick_iter_def,
    };
    for (PyMethodDef *def : functions)
        if (register_function(module, def) < 0)
            return -1;
    return register_name(module, "ProgressCounter",
                         reinterpret_cast<PyObject *>(progress_counter_type()));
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
