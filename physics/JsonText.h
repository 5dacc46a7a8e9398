#pragma once
// The JSON reading of the data files (measured depth-dose curves, the density lookup). A request
// reads about a hundred depth-dose files; the stream-driven parse into a property tree and the
// stream-based number conversion were most of what that cost.
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace physics {

// A JSON document in the form in which boost::property_tree::read_json gives it: every node has
// a text (a scalar as written: a number in its own digits, a string unescaped, true, false and
// null as these words; empty for an object or an array) and its members in document order, each
// a key (empty for an element of an array) with its node. Keys may repeat.
class JsonNode {
public:
    using Member = std::pair<std::string, JsonNode>;
    using const_iterator = std::vector<Member>::const_iterator;

    const std::string& data() const { return m_data; }
    const_iterator begin() const { return m_members.begin(); }
    const_iterator end() const { return m_members.end(); }
    std::size_t size() const { return m_members.size(); }
    // The first member of that key, or null.
    const JsonNode* find(const std::string& key) const;

private:
    friend class JsonNodeBuilder;

    std::string m_data;
    std::vector<Member> m_members;
};

// The rest of the stream parsed as one JSON document, by the parser of
// boost::property_tree::read_json(stream, tree): the tree that it gives, and on malformed text its
// json_parser_error with the same text. A stream that fails part way ends the text there.
JsonNode readJson(std::istream& stream);

// boost::lexical_cast<double>(text), bit for bit, with the same failure (boost::bad_lexical_cast)
// for a text that is not wholly a number.
double toDouble(const std::string& text);

}  // namespace physics
