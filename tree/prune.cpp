#include "prune.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace splitmere {

std::string prune_error_text(const PruneError &e) {
    switch (e.kind) {
    case PruneErrorKind::TooFewLeaves:
        return "only " + std::to_string(e.kept) + (e.kept == 1 ? " leaf" : " leaves") +
               " would remain after pruning";
    }
    return "unknown prune error";
}

namespace {

std::optional<double> joined(std::optional<double> a, std::optional<double> b) {
    if (!a && !b)
        return std::nullopt;
    return a.value_or(0.0) + b.value_or(0.0);
}

Node copy_labels(const Node &from) {
    Node n;
    n.name = from.name;
    return n;
}

} // namespace

Result<Tree, PruneError> prune_leaves(const Tree &tree,
                                      const std::function<bool(const Node &)> &drop) {
    const std::size_t n = tree.nodes.size();
    // Kept children per node. Children have larger ids than their parents, so one pass from
    // the last id to the first sees every child before its parent.
    std::vector<std::uint32_t> kept_children(n, 0);
    std::vector<char> alive(n, 0);
    std::uint64_t kept_leaves = 0;
    for (std::size_t k = n; k-- > 0;) {
        const Node &node = tree.nodes[k];
        if (node.children.empty()) {
            alive[k] = drop(node) ? 0 : 1;
            kept_leaves += static_cast<std::uint64_t>(alive[k]);
        } else {
            alive[k] = kept_children[k] > 0 ? 1 : 0;
        }
        if (alive[k] && node.parent)
            ++kept_children[static_cast<std::size_t>(*node.parent)];
    }
    if (kept_leaves < 2)
        return unexpected(PruneError{PruneErrorKind::TooFewLeaves, kept_leaves});

    auto only_child = [&](std::size_t k) -> std::size_t {
        for (NodeId c : tree.nodes[k].children)
            if (alive[static_cast<std::size_t>(c)])
                return static_cast<std::size_t>(c);
        SM_CHECK(false);
        return k;
    };
    // Down a chain of single-child nodes to the node that stands for it, joining lengths.
    auto settle = [&](std::size_t k, std::optional<double> edge) {
        while (!tree.nodes[k].children.empty() && kept_children[k] == 1) {
            const std::size_t c = only_child(k);
            edge = joined(edge, tree.nodes[c].parent_edge);
            k = c;
        }
        return std::pair{k, edge};
    };

    std::size_t root = static_cast<std::size_t>(tree.get_root().value());
    root = settle(root, std::nullopt).first;
    Tree out;
    out.nodes.reserve(n);
    Node top = copy_labels(tree.nodes[root]);
    top.id = 0;
    if (root == static_cast<std::size_t>(tree.get_root().value()))
        top.parent_edge = tree.nodes[root].parent_edge;
    out.nodes.push_back(std::move(top));

    struct Pending {
        std::size_t from; // node of the input tree
        NodeId parent;    // its new parent
        std::optional<double> edge;
    };
    std::vector<Pending> stack;
    auto push_children = [&](std::size_t k, NodeId parent) {
        const auto &children = tree.nodes[k].children;
        for (std::size_t i = children.size(); i-- > 0;) {
            const auto c = static_cast<std::size_t>(children[i]);
            if (alive[c])
                stack.push_back({c, parent, tree.nodes[c].parent_edge});
        }
    };
    push_children(root, 0);
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const auto [k, edge] = settle(p.from, p.edge);
        const NodeId id = out.add_child(copy_labels(tree.nodes[k]), p.parent, edge).value();
        push_children(k, id);
    }
    return out;
}

} // namespace splitmere
