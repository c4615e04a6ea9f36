#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "annotation.hpp"

using namespace splitmere;

namespace {

// An annotation written back in one fixed form, to compare whole parses in a table:
// key, key=n|n|..., key=[w|w|...] for words.
std::string show(const std::vector<Annotation> &anns) {
    std::string out;
    for (const Annotation &a : anns) {
        if (!out.empty())
            out += ' ';
        out += a.key;
        if (a.is_numeric()) {
            out += '=';
            for (std::size_t i = 0; i < a.numbers.size(); ++i) {
                if (i)
                    out += '|';
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.17g", a.numbers[i]);
                out += buf;
            }
        } else if (!a.texts.empty()) {
            out += "=[";
            for (std::size_t i = 0; i < a.texts.size(); ++i) {
                if (i)
                    out += '|';
                out += a.texts[i];
            }
            out += ']';
        }
    }
    return out;
}

} // namespace

TEST(Annotation, ParsesWhatBeastAndMrBayesWrite) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  ", ""},
        {"R", "R"},
        {"rate=0.9", "rate=0.90000000000000002"},
        {"rate=0.5,height=12", "rate=0.5 height=12"},
        {" rate = 0.5 , height=+2e-3 ", "rate=0.5 height=0.002"},
        {"height_95%_HPD={1.5,2.25}", "height_95%_HPD=1.5|2.25"},
        {"height_95%_HPD={ 1.5 , 2.25 }", "height_95%_HPD=1.5|2.25"},
        {"prob=1.000e+00,prob(percent)=\"100\"", "prob=1 prob(percent)=[100]"},
        {"state=Asia", "state=[Asia]"},
        {"state='South America'", "state=[South America]"},
        {"state='it''s'", "state=[it's]"},
        {"state.set={Asia,\"Europe\"}", "state.set=[Asia|Europe]"},
        {"mixed={1,Asia}", "mixed=[1|Asia]"},
        {"mixed={1,2,3,Asia}", "mixed=[1|2|3|Asia]"},
        {"rates={1,2,3,4,5}", "rates=1|2|3|4|5"},
        {"nested={{1,2},{3,4}}", "nested=1|2|3|4"},
        {"empty={}", "empty"},
        {"version=1.0.2", "version=[1.0.2]"},
        {"hex=0x10", "hex=[0x10]"},
        {"q=\"0.5\"", "q=[0.5]"},
        {"&NHX:S=human:E=1.1", "S=[human] E=1.1000000000000001"},
    };
    for (const auto &[body, want] : cases) {
        std::vector<Annotation> out;
        auto n = parse_annotations(body, out);
        ASSERT_TRUE(n.has_value()) << body << ": " << annotation_error_text(n.error());
        EXPECT_EQ(n.value(), out.size()) << body;
        EXPECT_EQ(show(out), want) << body;
    }
}

TEST(Annotation, SpecialNumbers) {
    std::vector<Annotation> out;
    ASSERT_TRUE(parse_annotations("a=nan,b=-inf,c=1e400,d=-1e400,e=1e-400", out).has_value());
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::isnan(out[0].numbers[0]));
    EXPECT_EQ(out[1].numbers[0], -INFINITY);
    EXPECT_EQ(out[2].numbers[0], INFINITY);
    EXPECT_EQ(out[3].numbers[0], -INFINITY);
    EXPECT_EQ(out[4].numbers[0], 0.0);
}

TEST(Annotation, ErrorsSayWhatAndWhereAndLeaveOutputAlone) {
    const std::vector<std::tuple<std::string, AnnotationErrorKind, std::size_t>> cases = {
        {"=1", AnnotationErrorKind::EmptyKey, 0},
        {"a=1,,b=2", AnnotationErrorKind::EmptyKey, 4},
        {"a=1,", AnnotationErrorKind::EmptyKey, 4},
        {"a=", AnnotationErrorKind::MissingValue, 2},
        {"a= ,b=1", AnnotationErrorKind::MissingValue, 3},
        {"a={1,2", AnnotationErrorKind::UnclosedSet, 2},
        {"a={{1,2}", AnnotationErrorKind::UnclosedSet, 2},
        {"a=1}", AnnotationErrorKind::UnopenedSet, 3},
        {"a={1}}", AnnotationErrorKind::UnopenedSet, 5},
        {"a=\"x", AnnotationErrorKind::UnclosedQuote, 2},
        {"a={'x}", AnnotationErrorKind::UnclosedQuote, 3},
        {"a=\"x\"y", AnnotationErrorKind::TrailingText, 5},
        {"a={1}2", AnnotationErrorKind::TrailingText, 5},
        {"a=1{2}", AnnotationErrorKind::TrailingText, 3},
        {"a{b}=1", AnnotationErrorKind::BadKey, 1},
        {"'a'=1", AnnotationErrorKind::BadKey, 0},
    };
    for (const auto &[body, kind, offset] : cases) {
        std::vector<Annotation> out(1);
        out[0].key = "kept";
        auto n = parse_annotations(body, out);
        ASSERT_FALSE(n.has_value()) << body;
        EXPECT_EQ(n.error().kind, kind) << body;
        EXPECT_EQ(n.error().offset, offset) << body;
        ASSERT_EQ(out.size(), 1u) << body;
        EXPECT_EQ(out[0].key, "kept");
    }
}

TEST(Annotation, EveryErrorHasAText) {
    for (auto kind : {AnnotationErrorKind::EmptyKey, AnnotationErrorKind::MissingValue,
                      AnnotationErrorKind::UnclosedSet, AnnotationErrorKind::UnopenedSet,
                      AnnotationErrorKind::UnclosedQuote, AnnotationErrorKind::TrailingText,
                      AnnotationErrorKind::BadKey}) {
        const std::string text = annotation_error_text({kind, 6});
        EXPECT_TRUE(text.starts_with("Annotation has ")) << text;
        EXPECT_TRUE(text.ends_with("(at character 7)")) << text;
    }
}

// A value's numbers keep their order and count through copies and moves, held in place or
// spilled, and what they were moved out of is empty.
TEST(Annotation, NumbersSurviveCopiesAndMoves) {
    for (const std::vector<double> &xs :
         {std::vector<double>{}, {1.5}, {1.5, 2.5}, {1.5, 2.5, 3.5, 4.5}}) {
        AnnotationNumbers a;
        a.assign(xs.begin(), xs.end());
        const AnnotationNumbers copy = a;
        EXPECT_TRUE(copy == xs);
        AnnotationNumbers moved = std::move(a);
        EXPECT_TRUE(moved == xs);
        EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): what a move leaves is the point
        AnnotationNumbers assigned{9.0, 8.0, 7.0};
        assigned = std::move(moved);
        EXPECT_TRUE(assigned == xs);
        EXPECT_EQ(moved.size(), 0u); // NOLINT(bugprone-use-after-move)
        moved.push_back(6.0); // usable again after the move
        EXPECT_TRUE(moved == std::vector<double>{6.0});
    }
}
