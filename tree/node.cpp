#include "node.hpp"

#include <algorithm>

namespace splitmere {

namespace {

bool child_below(const ChildEdges::value_type &entry, NodeId child) { return entry.first < child; }

} // namespace

void ChildEdges::set(NodeId child, double edge) {
    if (entries_.empty() || entries_.back().first < child) {
        if (entries_.capacity() == 0) {
            entries_.reserve(2);
        }
        entries_.emplace_back(child, edge);
        return;
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), child, child_below);
    if (it != entries_.end() && it->first == child) {
        it->second = edge;
    } else {
        entries_.emplace(it, child, edge);
    }
}

ChildEdges::const_iterator ChildEdges::find(NodeId child) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), child, child_below);
    return (it != entries_.end() && it->first == child) ? it : entries_.end();
}

std::optional<double> ChildEdges::get(NodeId child) const {
    auto it = find(child);
    if (it == end()) {
        return std::nullopt;
    }
    return it->second;
}

void Node::set_child_edge(NodeId child, std::optional<double> edge) {
    if (!edge) {
        return;
    }
    if (!child_edges) {
        child_edges.emplace();
    }
    child_edges->set(child, *edge);
}

std::optional<double> Node::child_edge(NodeId child) const {
    if (!child_edges) {
        return std::nullopt;
    }
    return child_edges->get(child);
}

} // namespace splitmere
