// The data files' JSON reading against the property-tree reader and the lexical cast that it
// stands in for: the same trees, the same numbers bit for bit, the same failures.
#include "physics/JsonText.h"

#include "numerics/tests/Bits.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace physics {
namespace {

using boost::property_tree::ptree;

// Where the two trees first differ, or empty.
std::string difference(const JsonNode& node, const ptree& tree, const std::string& path = "/")
{
    // Node text is compared before members, so both a leaf's value and an object's empty text must
    // match; sizes come next, which keeps the parallel walk below within tree's members.
    if (node.data() != tree.data())
        return path + ": text '" + node.data() + "' against '" + tree.data() + "'";
    if (node.size() != tree.size())
        return path + ": " + std::to_string(node.size()) + " members against " + std::to_string(tree.size());
    auto member = tree.begin();
    // Members are walked in order side by side, so repeated keys and their order must match too;
    // the path gains each key and a slash.
    for (const auto& nodeMember : node) {
        if (nodeMember.first != member->first)
            return path + ": key '" + nodeMember.first + "' against '" + member->first + "'";
        const std::string inner = difference(nodeMember.second, member->second, path + nodeMember.first + "/");
        if (!inner.empty())
            return inner;
        ++member;
    }
    return "";
}

// What reading the text throws, as type and text; "(read)" when it reads.
template <typename Read>
std::string failure(Read read)
{
    // The parser's error type is reported apart from any other, so readJson must throw the same
    // type as well as the same text.
    try {
        read();
    } catch (const boost::property_tree::json_parser_error& e) {
        return std::string("json_parser_error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "(read)";
}

TEST(JsonText, ReadsTheTreeThatThePropertyTreeReaderReads)
{
    // Cases include repeated keys kept in order, an empty key, escapes with a surrogate pair,
    // non-ASCII text, an integer past double precision, and documents whose top level is not an
    // object.
    const std::vector<std::string> documents = {
        R"({"Header": {"FileType": "Tavmir Proton IDD Data", "FormatVersion": "1.0"},
            "NominalEnergy": 70.0, "DoseScalingFactor": "1.00296",
            "MeasuredDepthDoses": [{"Depth": 0.0, "Dose": 22.9282}, {"Depth": 1e1, "Dose": -0.5E-3, "Depth": 2}]})",
        R"({"a": {"b": {"c": [[1, 2], [], {}, [{"d": null}]]}}, "a": true, "": false})",
        R"({"escapes": "q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00", "utf8": "Grüße", "empty": ""})",
        R"([1, -0, 0.5, 12345678901234567890, 1.7976931348623157e308, "x", {"k": [true]}])",
        "  \n\t{ }  \n",
        "[]",
        "\"just a string\"",
        "-12.5e-7",
        "null",
    };
    for (const std::string& text : documents) {
        std::istringstream forBoost(text);
        ptree tree;
        boost::property_tree::read_json(forBoost, tree);
        std::istringstream forUs(text);
        EXPECT_EQ(difference(readJson(forUs), tree), "") << text;
    }
}

TEST(JsonText, FailsWhereAndHowThePropertyTreeReaderFails)
{
    const std::vector<std::string> documents = {
        "",
        "{",
        "{\"Header\": ",
        "{\"a\": 1,}",
        "{\"a\" 1}",
        "{\"a\": 1}\n\n trailing",
        "[1, 2",
        "{\"a\": 01}",
        "{\"a\": 1.}",
        "{\"a\": -}",
        "{\"a\": tru}",
        "{\"a\": \"\\x\"}",
        "{\"a\": \"\\u12\"}",
        "{\"a\": \"line\nbreak\"}",
        "{\"a\": \"\xff\"}",
        "{\"a\": \"\xc3\"}",
        "{a: 1}",
        "\n\n\n{\"a\": [1, 2,\n 3,, 4]}",
    };
    // Boost's failure for each text is taken as the expectation; the assert keeps a text that
    // boost reads from passing as a failure case.
    for (const std::string& text : documents) {
        const std::string expected = failure([&] {
            std::istringstream stream(text);
            ptree tree;
            boost::property_tree::read_json(stream, tree);
        });
        ASSERT_NE(expected, "(read)") << text;
        // Each side parses a fresh stream, so no state carries between the two reads.
        EXPECT_EQ(failure([&] {
                      std::istringstream stream(text);
                      readJson(stream);
                  }),
                  expected)
            << text;
    }
}

using numerics_test::bitsOf;

// The result of the lexical cast as bits, or the text of its failure.
template <typename Convert>
std::string converted(Convert convert, const std::string& text)
{
    try {
        // Comparing bits rather than values separates -0 from 0 and catches last-digit rounding
        // differences; failures compare by their message text.
        return std::to_string(bitsOf(convert(text)));
    } catch (const boost::bad_lexical_cast& e) {
        return std::string("bad_lexical_cast: ") + e.what();
    }
}

std::string expectedFor(const std::string& text)
{
    return converted([](const std::string& t) { return boost::lexical_cast<double>(t); }, text);
}

TEST(JsonText, ConvertsNumbersAsTheLexicalCastDoes)
{
    const std::vector<std::string> texts = {
        // Plain decimals, with the roundings that a careless conversion gets wrong.
        "0.1", "22.9282", "-0.5E-3", "1e1", "70", "007.50", ".5", "5.", "-.25", "1E+05", "1e-05",
        "9007199254740993", "12345678901234567890123456789", "0.30000000000000004441",
        "2.2250738585072011e-308", "2.2250738585072014e-308", "1.7976931348623157e308",
        "4.9406564584124654e-324", "1e-310", "1e-400", "1e400", "-1e400",
        // Zeros.
        "0", "-0", "0.0", "0e10", "-0.000",
        // Texts that are not wholly a plain decimal number.
        "", "-", "+1", " 1", "1 ", "1e", "1e+", "1.5.2", "1,5", "0x10", "inf", "-Infinity", "nan", "NaN", "five", "1d",
        "--1", "e5", ".", "-.", ".e1",
    };
    // The fixed list comes first, covering hard roundings, subnormals, out-of-range exponents and
    // texts that must be refused.
    for (const std::string& text : texts)
        EXPECT_EQ(converted(toDouble, text), expectedFor(text)) << "'" << text << "'";

    // Numbers as files write them: shortest round trip, fixed decimals, scientific, all scales.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-320, 308);
    const char* const formats[] = {"%.17g", "%.15g", "%.6f", "%.4e", "%.3g", "%.12E"};
    char text[64];
    for (int i = 0; i < 20000; ++i) {
        // The exponent is scaled to -240..231 before ldexp, and mantissas reach 10 in magnitude,
        // so values span from far below 1 to about 10·2^231.
        const double value = std::ldexp(mantissa(random), exponent(random) * 3 / 4);
        // The six formats take turns, about 3333 values each; ASSERT_EQ stops at the first
        // mismatch instead of reporting thousands.
        std::snprintf(text, sizeof text, formats[i % 6], value);
        ASSERT_EQ(converted(toDouble, text), expectedFor(text)) << text;
    }
}

}  // namespace
}  // namespace physics
