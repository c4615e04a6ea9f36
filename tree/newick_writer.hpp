// The Newick writer: one Tree to text the Newick reader reads back to the same tree.
//
// Labels are written as stored: the reader keeps the quotes of a quoted label in the label, and
// drops white space outside quotes, so a stored label needs no escaping. Branch lengths are
// written in the shortest form that reads back to the same double. Comments are not written.
// The writer walks the tree with an explicit stack, so depth costs heap memory only.
#pragma once

#include <string>

#include "tree_impl.hpp"

namespace splitmere {

// The tree as one Newick text ending in ';'.
std::string write_newick(const Tree &tree);

} // namespace splitmere
