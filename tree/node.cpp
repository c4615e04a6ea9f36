#include "node.hpp"

#include <algorithm>

namespace splitmere {

namespace {

bool child_below(const ChildEdges::value_type &entry, NodeId child) { return entry.first < child; }

} // namespace

ChildEdges::ChildEdges(const ChildEdges &other) : size_(other.size_), capacity_(other.capacity_) {
    if (other.heap_) {
        heap_ = std::make_unique<value_type[]>(capacity_);
    }
    std::copy(other.begin(), other.end(), data());
}

ChildEdges::ChildEdges(ChildEdges &&other) noexcept
    : inline_(other.inline_), heap_(std::move(other.heap_)), size_(other.size_),
      capacity_(other.capacity_) {
    other.size_ = 0;
    other.capacity_ = inline_capacity;
}

ChildEdges &ChildEdges::operator=(const ChildEdges &other) {
    if (this != &other) {
        *this = ChildEdges(other);
    }
    return *this;
}

ChildEdges &ChildEdges::operator=(ChildEdges &&other) noexcept {
    if (this != &other) {
        inline_ = other.inline_;
        heap_ = std::move(other.heap_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = 0;
        other.capacity_ = inline_capacity;
    }
    return *this;
}

void ChildEdges::make_room() {
    if (size_ < capacity_) {
        return;
    }
    const std::size_t bigger = capacity_ * 2;
    auto grown = std::make_unique<value_type[]>(bigger);
    std::copy(begin(), end(), grown.get());
    heap_ = std::move(grown);
    capacity_ = bigger;
}

void ChildEdges::set_slow(NodeId child, double edge) {
    if (size_ == 0 || data()[size_ - 1].first < child) {
        make_room();
        data()[size_++] = {child, edge};
        return;
    }
    value_type *first = data();
    value_type *it = std::lower_bound(first, first + size_, child, child_below);
    if (it != first + size_ && it->first == child) {
        it->second = edge;
        return;
    }
    const auto pos = it - first;
    make_room();
    first = data();
    std::move_backward(first + pos, first + size_, first + size_ + 1);
    first[pos] = {child, edge};
    ++size_;
}

ChildEdges::const_iterator ChildEdges::find(NodeId child) const {
    const value_type *it = std::lower_bound(begin(), end(), child, child_below);
    return (it != end() && it->first == child) ? it : end();
}

std::optional<double> ChildEdges::get(NodeId child) const {
    const value_type *it = find(child);
    if (it == end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<double> Node::child_edge(NodeId child) const {
    if (!child_edges) {
        return std::nullopt;
    }
    return child_edges->get(child);
}

} // namespace splitmere
