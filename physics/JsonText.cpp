#include "physics/JsonText.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <charconv>
#include <cmath>
#include <system_error>

namespace physics {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// [-] digits [. digits] [(e|E) [+|-] digits], with digits on at least one side of the point: the
// texts that the stream read behind boost::lexical_cast and std::from_chars both take whole.
bool isPlainDecimal(const char* p, const char* end)
{
    if (p != end && *p == '-')
        ++p;
    const char* digits = p;
    while (p != end && isDigit(*p))
        ++p;
    bool mantissa = p != digits;
    if (p != end && *p == '.') {
        digits = ++p;
        while (p != end && isDigit(*p))
            ++p;
        mantissa = mantissa || p != digits;
    }
    if (!mantissa)
        return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-'))
            ++p;
        digits = p;
        while (p != end && isDigit(*p))
            ++p;
        if (p == digits)
            return false;
    }
    return p == end;
}

}  // namespace

// The parser's callbacks, building a JsonNode as the property tree's standard callbacks build a
// tree: the same states and steps, so that every document gives the same nodes. A node of the
// stack is always the last member of the node below it, and members are added only to the top
// node, so a member added never moves a node that the stack still points to.
class JsonNodeBuilder {
public:
    using char_type = char;

    void on_null() { newValue() = "null"; }
    void on_boolean(bool b) { newValue() = b ? "true" : "false"; }

    template <typename Range>
    void on_number(Range codeUnits)
    {
        newValue().assign(codeUnits.begin(), codeUnits.end());
    }
    void on_begin_number() { newValue(); }
    void on_digit(char d) { currentValue() += d; }
    void on_end_number() {}

    void on_begin_string() { newValue(); }
    template <typename Range>
    void on_code_units(Range codeUnits)
    {
        currentValue().append(codeUnits.begin(), codeUnits.end());
    }
    void on_code_unit(char c) { currentValue() += c; }
    void on_end_string() {}

    void on_begin_array()
    {
        newNode();
        m_stack.back().kind = Kind::Array;
    }
    void on_end_array() { endContainer(); }
    void on_begin_object()
    {
        newNode();
        m_stack.back().kind = Kind::Object;
    }
    void on_end_object() { endContainer(); }

    JsonNode& root() { return m_root; }

private:
    enum class Kind { Array, Object, Key, Leaf };
    struct Layer {
        Kind kind;
        JsonNode* node;
    };

    void endContainer()
    {
        if (m_stack.back().kind == Kind::Leaf)
            m_stack.pop_back();
        m_stack.pop_back();
    }

    std::string& currentValue()
    {
        Layer& layer = m_stack.back();
        return layer.kind == Kind::Key ? m_key : layer.node->m_data;
    }

    JsonNode& newNode()
    {
        if (m_stack.empty()) {
            m_stack.push_back({Kind::Leaf, &m_root});
            return m_root;
        }
        Layer& layer = m_stack.back();
        switch (layer.kind) {
        case Kind::Leaf:
            m_stack.pop_back();
            return newNode();
        case Kind::Array:
            layer.node->m_members.emplace_back();
            break;
        case Kind::Key:
        case Kind::Object:  // the parser always gives an object's member a key first
            layer.node->m_members.emplace_back(m_key, JsonNode());
            layer.kind = Kind::Object;
            break;
        }
        JsonNode& node = layer.node->m_members.back().second;
        m_stack.push_back({Kind::Leaf, &node});
        return node;
    }

    std::string& newValue()
    {
        if (m_stack.empty())
            return newNode().m_data;
        Layer& layer = m_stack.back();
        switch (layer.kind) {
        case Kind::Leaf:
            m_stack.pop_back();
            return newValue();
        case Kind::Object:
            layer.kind = Kind::Key;
            m_key.clear();
            return m_key;
        default:
            return newNode().m_data;
        }
    }

    JsonNode m_root;
    std::string m_key;
    std::vector<Layer> m_stack;
};

const JsonNode* JsonNode::find(const std::string& key) const
{
    for (const Member& member : m_members) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

JsonNode readJson(std::istream& stream)
{
    // The whole text first: the parser then walks plain characters instead of calling into the
    // stream for each one.
    std::string text;
    char chunk[1 << 16];
    while (stream.read(chunk, sizeof chunk) || stream.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(stream.gcount()));

    // What read_json(stream, tree) does, on the text and into a JsonNode: the same parser and the
    // same (empty) file name, so the same error texts.
    namespace json = boost::property_tree::json_parser::detail;
    JsonNodeBuilder builder;
    json::encoding<char> encoding;
    json::read_json_internal(text.data(), text.data() + text.size(), encoding, builder, std::string());
    return std::move(builder.root());
}

double toDouble(const std::string& text)
{
    // Both conversions round a decimal text correctly, so they agree on every plain decimal
    // number. Zeros, subnormal numbers and overflows, where the two may differ in what they
    // report, and every other text take the original conversion.
    const char* const end = text.data() + text.size();
    if (isPlainDecimal(text.data(), end)) {
        double value = 0.;
        const auto read = std::from_chars(text.data(), end, value);
        if (read.ec == std::errc() && read.ptr == end && std::isnormal(value))
            return value;
    }
    return boost::lexical_cast<double>(text);
}

}  // namespace physics
