#include "newick_writer.hpp"

#include <charconv>
#include <cstddef>
#include <utility>
#include <vector>

namespace splitmere {

namespace {

void append_length(std::string &out, double length) {
    char buffer[32];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, length);
    out.push_back(':');
    out.append(buffer, done.ptr);
}

void close_node(std::string &out, const Node &node) {
    if (node.name)
        out += *node.name;
    if (node.parent_edge)
        append_length(out, *node.parent_edge);
}

} // namespace

std::string write_newick(const Tree &tree) {
    std::string out;
    if (tree.nodes.empty())
        return ";";
    // (node, index of the next child to write)
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    stack.emplace_back(static_cast<std::size_t>(tree.get_root().value()), 0);
    while (!stack.empty()) {
        auto &[k, next] = stack.back();
        const Node &node = tree.nodes[k];
        if (next < node.children.size()) {
            out.push_back(next == 0 ? '(' : ',');
            const auto child = static_cast<std::size_t>(node.children[next]);
            ++next;
            stack.emplace_back(child, 0);
            continue;
        }
        if (!node.children.empty())
            out.push_back(')');
        close_node(out, node);
        stack.pop_back();
    }
    out.push_back(';');
    return out;
}

} // namespace splitmere
