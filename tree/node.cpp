#include "node.hpp"

namespace splitmere {

void Node::set_child_edge(NodeId child, std::optional<double> edge) {
    if (!edge) {
        return;
    }
    if (!child_edges) {
        child_edges = std::make_unique<std::unordered_map<NodeId, double>>();
    }
    (*child_edges)[child] = *edge;
}

std::optional<double> Node::child_edge(NodeId child) const {
    if (!child_edges) {
        return std::nullopt;
    }
    auto it = child_edges->find(child);
    if (it == child_edges->end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace splitmere
