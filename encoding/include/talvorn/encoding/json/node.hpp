#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "talvorn/encoding/json/error.hpp"

namespace talvorn::json {

// One parsed JSON value with the byte offsets the typed reader needs for its error positions.
// Objects keep every member in document order, duplicates included, so the reader can refuse
// a key given twice.
struct Node {
    enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };
    struct Member;

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;  // Kind::UInt: a non-negative integer that fits 64 bits
    std::int64_t sint = 0;   // Kind::Int: a negative integer that fits 64 bits
    double real = 0;         // Kind::Float, also integers too large for 64 bits
    std::string text;        // Kind::String: the decoded string; numbers: their source text
    std::vector<Node> items;
    std::vector<Member> members;

    std::size_t start = 0;  // offset of the value's first byte
    std::size_t end = 0;    // offset just past the value's last byte
};

struct Node::Member {
    std::string key;
    std::size_t key_end = 0;  // offset just past the key's closing quote
    Node value;
};

// A parsed document: the root and the text it came from (kept for line and column numbers).
// Value mode stands for a JSON value that arrived already parsed (a command's arguments): errors
// then carry no position and a repeated key keeps its last value, as in a JSON object model.
struct Document {
    std::string text;
    Node root;
    bool value_mode = false;

    Position position_of(std::size_t offset) const;
};

// Parses one JSON text: white space may surround the value; anything else after it is an error
// ("trailing characters"). Nesting deeper than 127 levels is refused. The text must be UTF-8.
tl::expected<std::shared_ptr<const Document>, Error> parse(std::string_view text);

// Whether an object names one key twice: the object itself only (`deep` false), or any object
// inside the value at any depth, under keys a reader ignores too (`deep` true). Documents read
// strictly refuse such keys.
bool repeats_a_key(const Node& node, bool deep = false);

}  // namespace talvorn::json
