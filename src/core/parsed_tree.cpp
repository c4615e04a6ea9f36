#include "parsed_tree.hpp"

#include <array>
#include <cmath>

#include "length_text.hpp"

namespace splitmere {

namespace {

// Bytes that end an unquoted label or length: blanks and the Newick punctuation.
constexpr std::array<bool, 256> make_breaks() {
    std::array<bool, 256> t{};
    for (char c : {'\t', '\n', '\v', '\f', '\r', ' ', '(', ')', '[', ']', ',', ':', ';', '\'', '"'})
        t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr std::array<bool, 256> BREAKS = make_breaks();

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The end of the comment that opens at text[i] (one past its ']'), comments nesting; npos when
// it is never closed.
std::size_t comment_end(std::string_view text, std::size_t i) {
    std::size_t depth = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '[') {
            ++depth;
        } else if (text[i] == ']' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

class Builder {
  public:
    Builder(ParsedTree &out, bool annotations) : t_(out), annotations_(annotations) {}

    std::uint32_t add(std::uint32_t parent, bool leaf) {
        const auto id = t_.node_count();
        t_.parent.push_back(parent);
        t_.label.push_back(ParsedTree::NO_LABEL);
        t_.length.push_back(std::nan(""));
        t_.has_length.push_back(0);
        leaf_.push_back(leaf ? 1 : 0);
        return id;
    }
    // The node that a label, length or annotation now goes to, made as a leaf when none is
    // waiting; false outside every group.
    bool target() {
        if (cur_ != ParsedTree::NO_NODE)
            return true;
        if (open_.empty())
            return false;
        cur_ = add(open_.back(), true);
        return true;
    }
    void apply_label() {
        if (has_label_ && leaf_[cur_]) {
            t_.label[cur_] = static_cast<std::uint32_t>(t_.labels.size());
            t_.labels.push_back(label_);
            t_.raw.push_back(raw_);
        }
        has_label_ = false;
        label_.clear();
        raw_.clear();
    }

    ParsedTree &t_;
    bool annotations_;
    std::vector<std::uint32_t> open_;
    std::vector<std::uint8_t> leaf_;
    std::uint32_t cur_ = ParsedTree::NO_NODE;
    bool has_label_ = false;
    std::string label_, raw_, number_;
};

} // namespace

std::string tree_text_error_text(TreeTextError e) {
    switch (e.kind) {
    case TreeTextErrorKind::MissingSemicolon:
        return "The tree is missin a semi colon at the end.";
    case TreeTextErrorKind::UnclosedGroup:
        return "Missing a closing bracket.";
    case TreeTextErrorKind::NoSubtreeParent:
        return "Parent node of subtree not found";
    case TreeTextErrorKind::BadBranchLength:
        return "Could not parse a branch length";
    case TreeTextErrorKind::NoNodeToFinish:
        return "The tree has no node before its semicolon.";
    case TreeTextErrorKind::SecondTree:
        return "A second tree follows the first before the semicolon.";
    case TreeTextErrorKind::NoGroup:
        return "The tree does not start with '('.";
    }
    return "Malformed tree.";
}

void ParsedTree::clear() {
    parent.clear();
    label.clear();
    length.clear();
    has_length.clear();
    labels.clear();
    raw.clear();
    annotation_node.clear();
    annotation_body.clear();
    rooted_flag = unrooted_flag = any_length = false;
}

bool parse_tree_text(std::string_view text, bool annotations, ParsedTree &out,
                     TreeTextError &error) {
    out.clear();
    Builder b(out, annotations);
    const std::size_t n = text.size();
    auto fail = [&](TreeTextErrorKind kind, std::size_t at) {
        error = TreeTextError{kind, at};
        return false;
    };
    std::size_t i = 0;
    // Before the first '(': blanks and comments, among them the [&R] or [&U] of the tree.
    while (i < n && text[i] != '(') {
        if (is_blank(text[i])) {
            ++i;
        } else if (text[i] == '[') {
            const std::size_t end = comment_end(text, i);
            if (end == std::string_view::npos)
                return fail(TreeTextErrorKind::MissingSemicolon, n);
            const std::string_view body = text.substr(i + 1, end - i - 2);
            if (body == "&R" || body == "&r")
                out.rooted_flag = true;
            else if (body == "&U" || body == "&u")
                out.unrooted_flag = true;
            i = end;
        } else if (text[i] == ';') {
            return fail(TreeTextErrorKind::NoNodeToFinish, i);
        } else {
            return fail(TreeTextErrorKind::NoGroup, i);
        }
    }
    while (i < n) {
        const char c = text[i];
        switch (c) {
        case '(': {
            if (b.cur_ != ParsedTree::NO_NODE || (b.open_.empty() && out.node_count() != 0))
                return fail(b.open_.empty() ? TreeTextErrorKind::SecondTree
                                            : TreeTextErrorKind::NoSubtreeParent,
                            i);
            const std::uint32_t parent = b.open_.empty() ? ParsedTree::NO_NODE : b.open_.back();
            b.open_.push_back(b.add(parent, false));
            ++i;
            break;
        }
        case ',':
        case ')': {
            if (!b.target() || b.open_.empty())
                return fail(TreeTextErrorKind::NoSubtreeParent, i);
            b.apply_label();
            if (c == ')') {
                b.cur_ = b.open_.back();
                b.open_.pop_back();
            } else {
                b.cur_ = ParsedTree::NO_NODE;
            }
            ++i;
            break;
        }
        case ';':
            if (!b.open_.empty())
                return fail(TreeTextErrorKind::UnclosedGroup, i);
            if (b.cur_ == ParsedTree::NO_NODE)
                return fail(TreeTextErrorKind::NoNodeToFinish, i);
            b.apply_label();
            return true;
        case ':': {
            if (!b.target())
                return fail(TreeTextErrorKind::NoSubtreeParent, i);
            ++i;
            // BEAST 1 writes the branch's annotation between the colon and the length:
            // "1:[&rate=0.9]3.82". Such a comment belongs to the node, as one written after the
            // length would; the length still follows.
            while (i < n && (is_blank(text[i]) || text[i] == '[')) {
                if (text[i] != '[') {
                    ++i;
                    continue;
                }
                const std::size_t end = comment_end(text, i);
                if (end == std::string_view::npos)
                    return fail(TreeTextErrorKind::MissingSemicolon, n);
                if (annotations && i + 1 < n && text[i + 1] == '&') {
                    out.annotation_node.push_back(b.cur_);
                    out.annotation_body.emplace_back(text.substr(i + 2, end - i - 3));
                }
                i = end;
            }
            // The length's characters up to the next break; blanks and double quotes inside
            // it are dropped, which needs a copy only when there are some.
            const std::size_t begin = i;
            while (i < n && !BREAKS[static_cast<unsigned char>(text[i])])
                ++i;
            std::string_view number = text.substr(begin, i - begin);
            if (i < n && (is_blank(text[i]) || text[i] == '"')) {
                b.number_.assign(number);
                while (i < n) {
                    const char d = text[i];
                    if (is_blank(d) || d == '"') {
                        ++i;
                        continue;
                    }
                    if (BREAKS[static_cast<unsigned char>(d)])
                        break;
                    b.number_.push_back(d);
                    ++i;
                }
                number = b.number_;
            }
            if (number.empty())
                break; // "A:," leaves the length unwritten
            double value = 0;
            if (!length_value(number, value))
                return fail(TreeTextErrorKind::BadBranchLength, i);
            out.length[b.cur_] = value;
            out.has_length[b.cur_] = 1;
            out.any_length = true;
            break;
        }
        case '[': {
            const std::size_t end = comment_end(text, i);
            if (end == std::string_view::npos)
                return fail(TreeTextErrorKind::MissingSemicolon, n);
            if (annotations && i + 1 < n && text[i + 1] == '&') {
                if (!b.target())
                    return fail(TreeTextErrorKind::NoSubtreeParent, i);
                out.annotation_node.push_back(b.cur_);
                out.annotation_body.emplace_back(text.substr(i + 2, end - i - 3));
            }
            i = end;
            break;
        }
        case ']':
            ++i;
            break;
        case '\'':
        case '"': {
            if (!b.target())
                return fail(TreeTextErrorKind::NoSubtreeParent, i);
            const std::size_t start = i;
            ++i;
            for (;;) {
                if (i >= n)
                    return fail(TreeTextErrorKind::MissingSemicolon, n);
                if (text[i] == c) {
                    if (c == '\'' && i + 1 < n && text[i + 1] == '\'') {
                        b.label_.push_back('\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                b.label_.push_back(text[i]);
                ++i;
            }
            b.raw_.append(text.substr(start, i - start));
            b.has_label_ = true;
            break;
        }
        default: {
            if (is_blank(c)) {
                ++i;
                break;
            }
            if (!b.target())
                return fail(TreeTextErrorKind::NoSubtreeParent, i);
            const std::size_t start = i;
            while (i < n && !BREAKS[static_cast<unsigned char>(text[i])])
                ++i;
            const std::string_view word = text.substr(start, i - start);
            for (const char d : word)
                b.label_.push_back(d == '_' ? ' ' : d);
            b.raw_.append(word);
            b.has_label_ = true;
            break;
        }
        }
    }
    return fail(TreeTextErrorKind::MissingSemicolon, n);
}

} // namespace splitmere
