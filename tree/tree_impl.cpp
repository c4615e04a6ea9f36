// The tree arena and the Newick reader.
//
// The reader is a single pass over the text with an explicit stack of open groups; it never
// recurses, so nesting depth costs heap memory only. Characters are Unicode scalar values decoded
// from UTF-8. ASCII bytes take a table-driven fast path that appends whole runs of ordinary bytes
// to the pending label or length at once; only bytes >= 0x80 are decoded one sequence at a time.
//
// Dialect, in short: double quotes make every character part of the label (the quotes included);
// White_Space outside quotes is dropped in labels and lengths alike; '[' ... ']' collects comment
// text for the node that the next ',', ')' or ';' finishes; ':' switches to the branch length;
// the first ';' acted on ends the text, and nothing after it is looked at.
//
// Malformed texts that the dialect gives no outcome for are reported as follows:
//   - a ',' or ')' that ends a node while no group is open and no group was just closed ("A,B;"):
//     NoSubtreeParent, as the node would have no parent;
//   - a ';' with no node awaiting its label ("A;", ";", "(A,B),;"): NoNodeToFinish;
//   - a byte sequence that is not UTF-8, reached before the ';': InvalidUtf8. Bytes after the ';'
//     are never looked at, so they are not checked.
#include "tree_impl.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

namespace splitmere {

// Growing the arena moves nodes; a throwing move would make std::vector copy them instead.
static_assert(std::is_nothrow_move_constructible_v<Node>);

std::string tree_error_text(const TreeError &e) {
    switch (e.kind) {
    case TreeErrorKind::NodeNotFound:
        return "There is no node with index: " + std::to_string(e.node);
    case TreeErrorKind::RootNotFound:
        return "No root node found";
    }
    SM_CHECK(false && "unknown TreeErrorKind");
    return {};
}

std::string newick_error_text(const NewickParseError &e) {
    switch (e.kind) {
    case NewickParseErrorKind::WhitespaceInNumber:
        return "Cannot have whitespace in number field.";
    case NewickParseErrorKind::UnclosedGroup:
        return "Missing a closing bracket.";
    case NewickParseErrorKind::MissingSemicolon:
        return "The tree is missin a semi colon at the end.";
    case NewickParseErrorKind::NoSubtreeParent:
        return "Parent node of subtree not found";
    case NewickParseErrorKind::TreeBuild:
        return "Problem with building the tree.";
    case NewickParseErrorKind::BadBranchLength:
        return "Could not parse a branch length";
    case NewickParseErrorKind::NoNodeToFinish:
        return "No node to finish at the semi colon.";
    case NewickParseErrorKind::InvalidUtf8:
        return "The tree is not valid UTF-8.";
    }
    SM_CHECK(false && "unknown NewickParseErrorKind");
    return {};
}

Result<const Node *, TreeError> Tree::get_node(NodeId id) const {
    if (id >= nodes.size()) {
        return unexpected(TreeError{TreeErrorKind::NodeNotFound, id});
    }
    return &nodes[static_cast<std::size_t>(id)];
}

Result<Node *, TreeError> Tree::get_node_mut(NodeId id) {
    if (id >= nodes.size()) {
        return unexpected(TreeError{TreeErrorKind::NodeNotFound, id});
    }
    return &nodes[static_cast<std::size_t>(id)];
}

Result<NodeId, TreeError> Tree::get_root() const {
    for (const Node &node : nodes) {
        if (!node.parent) {
            return node.id;
        }
    }
    return unexpected(TreeError{TreeErrorKind::RootNotFound, 0});
}

std::vector<NodeId> Tree::get_leaves() const {
    std::vector<NodeId> leaves;
    leaves.reserve(nodes.size() / 2 + 1); // exact for binary trees
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].children.empty()) {
            leaves.push_back(i);
        }
    }
    return leaves;
}

Result<NodeId, TreeError> Tree::add_child(Node node, NodeId parent, std::optional<double> edge) {
    if (parent >= nodes.size()) {
        return unexpected(TreeError{TreeErrorKind::NodeNotFound, parent});
    }
    const NodeId id = nodes.size();
    const auto p = static_cast<std::size_t>(parent);
    node.id = id;
    node.parent = parent;
    node.parent_edge = edge;
    node.depth = nodes[p].depth + 1;
    nodes.push_back(std::move(node));
    std::vector<NodeId> &siblings = nodes[p].children;
    if (siblings.capacity() == 0) {
        // Most parents are binary; one allocation instead of the default 1-then-2 growth.
        siblings.reserve(2);
    }
    siblings.push_back(id);
    nodes[p].set_child_edge(id, edge);
    return id;
}

Result<NodeId, TreeError> Tree::add_child(NodeId parent) {
    if (parent >= nodes.size()) {
        return unexpected(TreeError{TreeErrorKind::NodeNotFound, parent});
    }
    const NodeId id = nodes.size();
    const auto p = static_cast<std::size_t>(parent);
    const std::uint64_t depth = nodes[p].depth + 1;
    Node &node = nodes.emplace_back();
    node.id = id;
    node.parent = parent;
    node.depth = depth;
    std::vector<NodeId> &siblings = nodes[p].children;
    if (siblings.capacity() == 0) {
        siblings.reserve(2);
    }
    siblings.push_back(id);
    return id;
}

namespace {

// How the reader treats a byte outside quotes and comments.
enum ByteClass : unsigned char {
    Plain = 0,   // ASCII that goes to the pending label or length as it is
    Space = 1,   // ASCII White_Space
    Special = 2, // one of " ( ) , : ; [ ]
    Wide = 3,    // first or later byte of a multi-byte sequence (or not UTF-8 at all)
};

constexpr std::array<unsigned char, 256> make_byte_classes() {
    std::array<unsigned char, 256> t{};
    for (std::size_t b = 0x80; b < 256; ++b) {
        t[b] = Wide;
    }
    for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        t[static_cast<unsigned char>(c)] = Space;
    }
    for (char c : {'"', '(', ')', ',', ':', ';', '[', ']'}) {
        t[static_cast<unsigned char>(c)] = Special;
    }
    return t;
}

constexpr std::array<unsigned char, 256> BYTE_CLASS = make_byte_classes();

// Length of the UTF-8 sequence starting at p[i] (p[i] >= 0x80) and its scalar value, or 0 when
// the bytes are not a well-formed sequence (overlong forms, surrogates, values above U+10FFFF,
// stray continuation bytes and sequences cut short by the end of the text all count).
std::size_t decode_utf8(const unsigned char *p, std::size_t i, std::size_t n, char32_t &cp) {
    const unsigned char b0 = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80; // allowed range of the second byte
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    if (n - i < len) {
        return 0;
    }
    const unsigned char b1 = p[i + 1];
    if (b1 < lo || b1 > hi) {
        return 0;
    }
    cp = (cp << 6) | (b1 & 0x3Fu);
    for (std::size_t k = 2; k < len; ++k) {
        const unsigned char b = p[i + k];
        if ((b & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return len;
}

// The White_Space characters above ASCII.
bool is_wide_space(char32_t cp) {
    switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
    if (s.size() != lower_word.size()) {
        return false;
    }
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (lower_ascii(s[k]) != lower_word[k]) {
            return false;
        }
    }
    return true;
}

// Powers of ten that doubles hold exactly.
constexpr std::array<double, 23> EXACT_POW10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A branch length: an optional sign, then a decimal number (digits with at most one point, at
// least one digit, optional exponent with at least one digit) or inf / infinity / nan in any case.
// The syntax is checked here, because std::from_chars accepts more (a "nan(...)" payload) and less
// (a leading '+'). While checking, the significant digits are gathered: when they fit in 53 bits
// and the power of ten is exact, one multiplication or division gives the correctly rounded value
// (most branch lengths take this path); otherwise std::from_chars, which also rounds correctly.
bool convert_length(std::string_view s, double &out, const char *&reason) {
    const char *q = s.data();
    const char *const end = q + s.size();
    bool negative = false;
    if (q != end && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    const double sign = negative ? -1.0 : 1.0;
    const std::string_view body(q, static_cast<std::size_t>(end - q));
    if (q != end && !is_digit(*q) && *q != '.') {
        if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
            out = sign * std::numeric_limits<double>::infinity();
            return true;
        }
        if (equals_ignoring_case(body, "nan")) {
            out = std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
            return true;
        }
        reason = "not a number";
        return false;
    }

    // The digits, gathered into one integer while the syntax is checked; it wraps around beyond
    // 19 digits, but such numbers go to from_chars below and their gathered value is not used.
    std::uint64_t mantissa = 0;
    const char *const int_start = q;
    while (q != end && is_digit(*q)) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
        ++q;
    }
    const auto int_digits = static_cast<std::size_t>(q - int_start);
    std::size_t frac_digits = 0;
    if (q != end && *q == '.') {
        ++q;
        const char *const frac_start = q;
        while (q != end && is_digit(*q)) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
            ++q;
        }
        frac_digits = static_cast<std::size_t>(q - frac_start);
    }
    if (int_digits + frac_digits == 0) {
        reason = "no digits";
        return false;
    }
    long long exponent = 0;
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool exp_negative = false;
        if (q != end && (*q == '+' || *q == '-')) {
            exp_negative = *q == '-';
            ++q;
        }
        const char *const exp_start = q;
        constexpr long long saturate = 1'000'000'000'000LL;
        while (q != end && is_digit(*q)) {
            if (exponent < saturate) {
                exponent = exponent * 10 + (*q - '0');
            }
            ++q;
        }
        if (q == exp_start) {
            reason = "exponent without digits";
            return false;
        }
        if (exp_negative) {
            exponent = -exponent;
        }
    }
    if (q != end) {
        reason = "unexpected character in number";
        return false;
    }

    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    const long long power = exponent - static_cast<long long>(frac_digits);
    if (int_digits + frac_digits <= 19 && mantissa <= exact_limit && power >= -22 && power <= 22) {
        const auto m = static_cast<double>(mantissa);
        const double value = power >= 0 ? m * EXACT_POW10[static_cast<std::size_t>(power)]
                                        : m / EXACT_POW10[static_cast<std::size_t>(-power)];
        out = sign * value;
        return true;
    }

    double value = 0.0;
    const auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when the result over- or underflows (a zero never
        // does); the decimal exponent of the leading non-zero digit tells which of the two.
        const std::size_t lead = body.find_first_of("123456789");
        const std::size_t point = std::min(body.find('.'), int_digits);
        const long long lead_exp =
            lead < point ? static_cast<long long>(point - lead) - 1
                         : static_cast<long long>(point) - static_cast<long long>(lead);
        value = (lead_exp + exponent >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        reason = "not a decimal number";
        return false;
    }
    out = sign * value;
    return true;
}

// A pending text: absent until its first character arrives, never present but empty. Its
// characters are all copied from the input; as long as they form one contiguous stretch of it
// (the usual case: a label or a length without whitespace or comments inside), the text is just a
// view of the input and nothing is copied until it is stored in a node. Otherwise it is gathered
// in a buffer that keeps its capacity between nodes.
class Pending {
  public:
    bool present() const noexcept { return present_; }

    void append(const unsigned char *p, std::size_t n) {
        const auto *chars = reinterpret_cast<const char *>(p);
        if (!present_) {
            view_ = std::string_view(chars, n);
            present_ = true;
        } else if (!buffered_ && chars == view_.data() + view_.size()) {
            view_ = std::string_view(view_.data(), view_.size() + n);
        } else {
            if (!buffered_) {
                buffer_.assign(view_);
                buffered_ = true;
            }
            buffer_.append(chars, n);
        }
    }
    std::string_view text() const noexcept { return buffered_ ? std::string_view(buffer_) : view_; }
    void clear() noexcept {
        present_ = false;
        buffered_ = false;
        view_ = {};
        buffer_.clear();
    }
    void assign_to(std::optional<std::string> &out) const {
        if (!present_) {
            out.reset();
        } else if (out) {
            out->assign(text());
        } else {
            out.emplace(text());
        }
    }

  private:
    std::string_view view_;
    std::string buffer_;
    bool present_ = false;
    bool buffered_ = false;
};

enum class Mode : unsigned char { Label, Length, Comment };

// One call of the reader. The steps return false after recording the error in `error_`; the
// first error ends the call.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<Tree, NewickParseError> run();

  private:
    bool fail(NewickParseErrorKind kind) {
        error_.kind = kind;
        return false;
    }
    bool fail_build(const TreeError &e) {
        error_.kind = NewickParseErrorKind::TreeBuild;
        error_.tree_error = e;
        return false;
    }
    bool convert_pending_length(double &value);
    // Appends to `out` the text from p[i] up to the next `stop` byte: a run of ASCII bytes at
    // once, or one non-ASCII character. Moves i past it; false on invalid UTF-8.
    bool append_run(const unsigned char *p, std::size_t &i, std::size_t n, unsigned char stop,
                    Pending &out) {
        if (p[i] < 0x80) {
            std::size_t j = i + 1;
            while (j < n && p[j] < 0x80 && p[j] != stop) {
                ++j;
            }
            out.append(p + i, j - i);
            i = j;
            return true;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8(p, i, n, cp);
        if (len == 0) {
            return fail(NewickParseErrorKind::InvalidUtf8);
        }
        out.append(p + i, len);
        i += len;
        return true;
    }
    bool open_group();
    Node *select_target();
    bool apply_pending(Node &target);
    bool close_group();
    bool end_sibling();
    bool finish();
    bool scan();
    void reserve_nodes();

    std::string_view text_;
    Tree tree_;
    std::vector<NodeId> open_groups_;
    std::optional<NodeId> current_;
    Pending label_;
    Pending length_;
    Pending comment_;
    Mode mode_ = Mode::Label;
    bool quoted_ = false;
    NewickParseError error_;
};

void Reader::reserve_nodes() {
    // A tree has one node per '(' and one more per ',' (every group has one child more than it
    // has commas), so counting them sizes the arena in one cheap pass. The cap keeps a huge
    // malformed text from reserving memory it will never use; larger trees grow as usual.
    constexpr std::size_t cap = std::size_t{1} << 16;
    const auto *p = reinterpret_cast<const unsigned char *>(text_.data());
    const std::size_t n = text_.size();
    std::size_t count = 1;
    std::size_t k = 0;
    // Fixed-size blocks with a byte-wide sum, so the compiler turns the inner loop into vector
    // code.
    constexpr std::size_t block = 64;
    for (; k + block <= n && count < cap; k += block) {
        unsigned char in_block = 0;
        for (std::size_t b = 0; b < block; ++b) {
            in_block = static_cast<unsigned char>(in_block + (p[k + b] == '(') + (p[k + b] == ','));
        }
        count += in_block;
    }
    for (; k < n && count < cap; ++k) {
        count += static_cast<std::size_t>(p[k] == '(') + static_cast<std::size_t>(p[k] == ',');
    }
    tree_.nodes.reserve(std::min(count, cap));
}

bool Reader::convert_pending_length(double &value) {
    const char *reason = nullptr;
    if (!convert_length(length_.text(), value, reason)) {
        error_.reason = reason;
        return fail(NewickParseErrorKind::BadBranchLength);
    }
    return true;
}

bool Reader::open_group() {
    NodeId id = 0;
    if (open_groups_.empty()) {
        id = tree_.nodes.size();
        tree_.nodes.emplace_back().id = id;
    } else {
        auto added = tree_.add_child(open_groups_.back());
        if (!added) {
            return fail_build(added.error());
        }
        id = added.value();
    }
    open_groups_.push_back(id);
    return true;
}

// The node that a ',' or ')' finishes, or null after recording the error.
Node *Reader::select_target() {
    NodeId id = 0;
    if (current_) {
        id = *current_;
    } else if (open_groups_.empty()) {
        fail(NewickParseErrorKind::NoSubtreeParent);
        return nullptr;
    } else {
        auto added = tree_.add_child(open_groups_.back());
        if (!added) {
            fail_build(added.error());
            return nullptr;
        }
        id = added.value();
    }
    auto node = tree_.get_node_mut(id);
    if (!node) {
        fail_build(node.error());
        return nullptr;
    }
    return node.value();
}

bool Reader::apply_pending(Node &target) {
    if (label_.present()) {
        label_.assign_to(target.name);
    }
    std::optional<double> length;
    if (length_.present()) {
        double value = 0.0;
        if (!convert_pending_length(value)) {
            return false;
        }
        length = value;
    }
    if (target.parent) {
        target.parent_edge = length;
        if (length) {
            // Mirrored now rather than in a pass over all nodes at the end: a node is the target
            // of at most one ',' / ')' / ';' (a leaf when it is made, a group once after its ')'
            // while it is `current`), so this is its final length, and the parent is still hot
            // in the cache.
            auto parent = tree_.get_node_mut(*target.parent);
            if (!parent) {
                return fail_build(parent.error());
            }
            parent.value()->set_child_edge(target.id, length);
        }
    }
    comment_.assign_to(target.comment);
    label_.clear();
    length_.clear();
    comment_.clear();
    return true;
}

bool Reader::close_group() {
    Node *target = select_target();
    if (target == nullptr || !apply_pending(*target)) {
        return false;
    }
    if (open_groups_.empty()) {
        return fail(NewickParseErrorKind::NoSubtreeParent);
    }
    current_ = open_groups_.back();
    open_groups_.pop_back();
    mode_ = Mode::Label;
    return true;
}

bool Reader::end_sibling() {
    Node *target = select_target();
    if (target == nullptr || !apply_pending(*target)) {
        return false;
    }
    current_.reset();
    mode_ = Mode::Label;
    return true;
}

bool Reader::finish() {
    if (!open_groups_.empty()) {
        return fail(NewickParseErrorKind::UnclosedGroup);
    }
    if (!current_) {
        return fail(NewickParseErrorKind::NoNodeToFinish);
    }
    auto found = tree_.get_node_mut(*current_);
    if (!found) {
        return fail_build(found.error());
    }
    Node &node = *found.value();
    label_.assign_to(node.name);
    comment_.assign_to(node.comment);
    if (length_.present()) {
        double value = 0.0;
        if (!convert_pending_length(value)) {
            return false;
        }
        node.parent_edge = value;
        // Every other length was mirrored into its parent's map when it was applied. The node
        // finished here closed the outermost group, so it has no parent and its length (the
        // root's own) is mirrored nowhere; should it ever have one, it is mirrored like the rest.
        if (node.parent) {
            auto parent = tree_.get_node_mut(*node.parent);
            if (!parent) {
                return fail_build(parent.error());
            }
            parent.value()->set_child_edge(node.id, node.parent_edge);
        }
    }
    return true;
}

// Runs the character rules up to the first ';' acted on. True when the tree is finished.
bool Reader::scan() {
    const auto *p = reinterpret_cast<const unsigned char *>(text_.data());
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];

        if (mode_ == Mode::Comment) {
            if (b == ']') {
                mode_ = Mode::Label;
                ++i;
                continue;
            }
            if (!append_run(p, i, n, ']', comment_)) {
                return false;
            }
            continue;
        }

        if (mode_ == Mode::Label && quoted_) {
            if (b == '"') {
                quoted_ = false;
                label_.append(p + i, 1);
                ++i;
                continue;
            }
            if (!append_run(p, i, n, '"', label_)) {
                return false;
            }
            continue;
        }

        // Unquoted label, or branch length (quoted or not).
        Pending &target = (mode_ == Mode::Label) ? label_ : length_;
        switch (BYTE_CLASS[b]) {
        case Plain: {
            std::size_t j = i + 1;
            while (j < n && BYTE_CLASS[p[j]] == Plain) {
                ++j;
            }
            target.append(p + i, j - i);
            i = j;
            continue;
        }
        case Space:
            if (quoted_) { // only in the length mode: quoted labels were handled above
                return fail(NewickParseErrorKind::WhitespaceInNumber);
            }
            ++i;
            while (i < n && BYTE_CLASS[p[i]] == Space) {
                ++i;
            }
            continue;
        case Wide: {
            char32_t cp = 0;
            const std::size_t len = decode_utf8(p, i, n, cp);
            if (len == 0) {
                return fail(NewickParseErrorKind::InvalidUtf8);
            }
            if (is_wide_space(cp)) {
                if (quoted_) {
                    return fail(NewickParseErrorKind::WhitespaceInNumber);
                }
            } else {
                target.append(p + i, len);
            }
            i += len;
            continue;
        }
        default:
            break;
        }

        bool ok = true;
        switch (b) {
        case '"':
            quoted_ = !quoted_;
            if (mode_ == Mode::Label) {
                label_.append(p + i, 1);
            }
            break;
        case '(':
            ok = open_group();
            break;
        case ')':
            ok = close_group();
            break;
        case ',':
            ok = end_sibling();
            break;
        case ':':
            mode_ = Mode::Length;
            break;
        case ';':
            return finish();
        case '[':
            mode_ = Mode::Comment;
            break;
        case ']':
            mode_ = Mode::Label;
            break;
        default:
            SM_CHECK(false && "byte class table out of step with the reader");
        }
        if (!ok) {
            return false;
        }
        ++i;
    }
    return fail(NewickParseErrorKind::MissingSemicolon);
}

Result<Tree, NewickParseError> Reader::run() {
    reserve_nodes();
    if (!scan()) {
        return unexpected(std::move(error_));
    }
    return std::move(tree_);
}

} // namespace

Result<Tree, NewickParseError> Tree::from_newick(std::string_view text) {
    Reader reader(text);
    return reader.run();
}

} // namespace splitmere
