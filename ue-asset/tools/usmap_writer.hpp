#pragma once

// Builds mappings images in the usmap layout that `load_usmap` reads. Used by the tests and by
// the build step that makes the stand-in mappings image; not part of the library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvorn/encoding/bytes.hpp"
#include "ue_asset/property_type.hpp"

namespace ue_asset::tools {

using talvorn::bytes::put_u16;
using talvorn::bytes::put_u32;
using talvorn::bytes::put_u64;

class UsmapWriter {
  public:
    struct Property {
        std::uint16_t index = 0;
        std::uint8_t array_dim = 1;
        std::string name;
        PropertyType type;
    };

    // Versions 0 to 4 choose the field widths of that version; versions from 1 on get a
    // has-versioning field of 0.
    explicit UsmapWriter(std::uint8_t version = 4) : version_(version) {}

    // The index of `name` in the name table, adding it when new.
    std::uint32_t name(std::string_view name) {
        auto it = index_.find(std::string(name));
        if (it != index_.end()) return it->second;
        const auto i = static_cast<std::uint32_t>(names_.size());
        names_.emplace_back(name);
        index_.emplace(std::string(name), i);
        return i;
    }

    UsmapWriter& add_enum(std::string_view enum_name,
                          const std::vector<std::pair<std::uint64_t, std::string>>& entries) {
        put_u32(enums_, name(enum_name));
        if (version_ >= 3) {
            put_u16(enums_, static_cast<std::uint16_t>(entries.size()));
        } else {
            enums_.push_back(static_cast<std::uint8_t>(entries.size()));
        }
        for (const auto& [value, entry] : entries) {
            if (version_ >= 4) put_u64(enums_, value);
            put_u32(enums_, name(entry));
        }
        ++enum_count_;
        return *this;
    }

    // A struct whose own slot count is the end of its last record unless given.
    UsmapWriter& add_struct(std::string_view struct_name, std::optional<std::string> super_name,
                            const std::vector<Property>& properties,
                            std::optional<std::uint16_t> property_count = std::nullopt) {
        std::uint16_t count = 0;
        for (const Property& p : properties)
            count =
                std::max<std::uint16_t>(count, static_cast<std::uint16_t>(p.index + p.array_dim));
        put_u32(structs_, name(struct_name));
        put_u32(structs_, super_name ? name(*super_name) : 0xFFFFFFFF);
        put_u16(structs_, property_count.value_or(count));
        put_u16(structs_, static_cast<std::uint16_t>(properties.size()));
        for (const Property& p : properties) {
            put_u16(structs_, p.index);
            structs_.push_back(p.array_dim);
            put_u32(structs_, name(p.name));
            put_type(p.type);
        }
        ++struct_count_;
        return *this;
    }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> body;
        put_u32(body, static_cast<std::uint32_t>(names_.size()));
        for (const std::string& n : names_) {
            if (version_ >= 2) {
                put_u16(body, static_cast<std::uint16_t>(n.size()));
            } else {
                body.push_back(static_cast<std::uint8_t>(n.size()));
            }
            body.insert(body.end(), n.begin(), n.end());
        }
        put_u32(body, enum_count_);
        body.insert(body.end(), enums_.begin(), enums_.end());
        put_u32(body, struct_count_);
        body.insert(body.end(), structs_.begin(), structs_.end());

        std::vector<std::uint8_t> out;
        put_u16(out, 0x30C4);
        out.push_back(version_);
        if (version_ >= 1) put_u32(out, 0);  // no versioning block
        out.push_back(0);                    // no compression
        // The stored sizes are those of the payload: everything after the two size fields.
        put_u32(out, static_cast<std::uint32_t>(body.size()));
        put_u32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

  private:
    void put_type(const PropertyType& t) {
        structs_.push_back(t.kind == PropertyKind::Unknown ? t.code
                                                           : static_cast<std::uint8_t>(t.kind));
        switch (t.kind) {
            case PropertyKind::Array:
            case PropertyKind::Set:
            case PropertyKind::Optional:
                put_type(t.inner.at(0));
                break;
            case PropertyKind::Map:
                put_type(t.inner.at(0));
                put_type(t.inner.at(1));
                break;
            case PropertyKind::Struct:
                put_u32(structs_, name(t.name));
                break;
            case PropertyKind::Enum:
                put_type(t.inner.at(0));
                put_u32(structs_, name(t.name));
                break;
            default:
                break;
        }
    }

    std::uint8_t version_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> index_;
    std::vector<std::uint8_t> enums_, structs_;
    std::uint32_t enum_count_ = 0, struct_count_ = 0;
};

}  // namespace ue_asset::tools
