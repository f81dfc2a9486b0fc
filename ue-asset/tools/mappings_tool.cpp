// Build step for the mappings image carried in the program.
//   mappings_tool standin SCHEMA OUT.usmap   writes the stand-in image described by SCHEMA
//   mappings_tool embed IMAGE OUT.cpp        writes the source of `carried_mappings()`
//
// Schema text: one struct per "struct Name" or "struct Name : Super" line, followed by one
// line per property, "slot Name Type", where Type is a kind name (Int, Str, SoftObject, ...)
// or one of Array(T), Set(T), Optional(T), Map(K, V), Struct(Name), Enum(T, Name). A struct's
// own slot count is one past its highest slot. "#" starts a comment; blank lines are ignored.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "usmap_writer.hpp"

namespace {

using ue_asset::PropertyKind;
using ue_asset::PropertyType;
using ue_asset::tools::UsmapWriter;

struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class TypeParser {
  public:
    explicit TypeParser(std::string_view text) : s_(text) {}

    PropertyType parse() {
        PropertyType t = type();
        space();
        if (i_ != s_.size()) throw SchemaError("unexpected text after the type");
        return t;
    }

  private:
    void space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_])))
            ++i_;
    }
    std::string word() {
        space();
        const std::size_t start = i_;
        while (i_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
            ++i_;
        if (start == i_) throw SchemaError("a name or kind is missing");
        return std::string(s_.substr(start, i_ - start));
    }
    void expect(char c) {
        space();
        if (i_ >= s_.size() || s_[i_] != c) throw SchemaError(std::string("expected '") + c + "'");
        ++i_;
    }
    PropertyType type() {
        const std::string kind = word();
        for (int code = 0; code < static_cast<int>(PropertyKind::Unknown); ++code) {
            const auto k = static_cast<PropertyKind>(code);
            if (kind != ue_asset::kind_name(k)) continue;
            switch (k) {
                case PropertyKind::Array:
                case PropertyKind::Set:
                case PropertyKind::Optional: {
                    expect('(');
                    PropertyType inner = type();
                    expect(')');
                    PropertyType t = PropertyType::of(k);
                    t.inner.push_back(std::move(inner));
                    return t;
                }
                case PropertyKind::Map: {
                    expect('(');
                    PropertyType key = type();
                    expect(',');
                    PropertyType value = type();
                    expect(')');
                    return PropertyType::map_of(std::move(key), std::move(value));
                }
                case PropertyKind::Struct: {
                    expect('(');
                    std::string name = word();
                    expect(')');
                    return PropertyType::struct_of(std::move(name));
                }
                case PropertyKind::Enum: {
                    expect('(');
                    PropertyType underlying = type();
                    expect(',');
                    std::string name = word();
                    expect(')');
                    return PropertyType::enum_of(std::move(underlying), std::move(name));
                }
                default:
                    return PropertyType::of(k);
            }
        }
        throw SchemaError("unknown kind " + kind);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

struct StructDef {
    std::string name;
    std::optional<std::string> super_name;
    std::vector<UsmapWriter::Property> properties;
};

std::vector<StructDef> parse_schema(std::istream& in, const std::string& path) {
    std::vector<StructDef> structs;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        try {
            if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
            std::istringstream words(line);
            std::string first;
            if (!(words >> first)) continue;
            if (first == "struct") {
                StructDef s;
                if (!(words >> s.name)) throw SchemaError("a struct needs a name");
                std::string colon;
                if (words >> colon) {
                    std::string super_name;
                    if (colon != ":" || !(words >> super_name))
                        throw SchemaError("expected \": Super\" after the struct's name");
                    s.super_name = super_name;
                }
                structs.push_back(std::move(s));
                continue;
            }
            if (structs.empty()) throw SchemaError("a property line before any struct");
            UsmapWriter::Property p;
            std::size_t used = 0;
            const unsigned long slot = std::stoul(first, &used);
            if (used != first.size() || slot > 0xFFFE) throw SchemaError("bad slot " + first);
            p.index = static_cast<std::uint16_t>(slot);
            if (!(words >> p.name)) throw SchemaError("a property needs a name");
            std::string rest;
            std::getline(words, rest);
            p.type = TypeParser(rest).parse();
            structs.back().properties.push_back(std::move(p));
        } catch (const std::exception& e) {
            throw SchemaError(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return structs;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

int standin(const std::string& schema_path, const std::string& out_path) {
    std::ifstream in(schema_path);
    if (!in) throw std::runtime_error("cannot read " + schema_path);
    UsmapWriter writer(4);
    for (const StructDef& s : parse_schema(in, schema_path))
        writer.add_struct(s.name, s.super_name, s.properties);
    const auto bytes = writer.bytes();
    write_file(out_path, std::string(bytes.begin(), bytes.end()));
    return 0;
}

int embed(const std::string& image_path, const std::string& out_path) {
    const auto bytes = read_file(image_path);
    static const char hex[] = "0123456789abcdef";
    std::string src;
    src.reserve(bytes.size() * 4 + bytes.size() / 8 + 1024);
    src += "// Generated at build time from the mappings image ";
    src += image_path.substr(image_path.find_last_of('/') + 1);
    src += "; do not edit.\n#include \"ue_asset/carried_mappings.hpp\"\n\nnamespace ue_asset {\n";
    src +=
        "namespace {\n\nconst unsigned char kImage[" + std::to_string(bytes.size() + 1) + "] =\n";
    if (bytes.empty()) src += "    \"\"";
    for (std::size_t i = 0; i < bytes.size(); i += 32) {
        src += "    \"";
        for (std::size_t k = i; k < bytes.size() && k < i + 32; ++k) {
            src += "\\x";
            src += hex[bytes[k] >> 4];
            src += hex[bytes[k] & 15];
        }
        src += "\"";
        if (i + 32 < bytes.size()) src += "\n";
    }
    src += ";\n\n}  // namespace\n\nstd::span<const std::uint8_t> carried_mappings() {\n";
    src += "    return {kImage, " + std::to_string(bytes.size()) +
           "};\n}\n\n}  // namespace ue_asset\n";
    write_file(out_path, src);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "standin") return standin(argv[2], argv[3]);
        if (argc == 4 && std::string(argv[1]) == "embed") return embed(argv[2], argv[3]);
        std::fprintf(stderr, "usage: %s standin SCHEMA OUT.usmap | embed IMAGE OUT.cpp\n", argv[0]);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mappings: %s\n", e.what());
        return 1;
    }
}
