/*
 * Converts CrashStatus to and from its JSON text. Both directions go through one table indexed by
 * the enum's numeric value, and reading also accepts an object with the status as its single key.
 */
#include "talvorn/crash/records.hpp"

#include <array>

namespace talvorn::crash {

namespace {

// The order must match the enum's values: "dismissed" at index 2 is read as the status numbered 2,
// and to_string indexes by the same number.
constexpr std::array<std::string_view, 4> status_texts = {"new", "old", "dismissed", "sent"};

std::optional<CrashStatus> status_of(std::string_view text) {
    for (std::size_t i = 0; i < status_texts.size(); ++i) {
        if (status_texts[i] == text) return static_cast<CrashStatus>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(CrashStatus status) {
    return status_texts[static_cast<std::size_t>(status)];
}

}  // namespace talvorn::crash

namespace talvorn::json {

using crash::CrashStatus;

Result<CrashStatus> Traits<CrashStatus>::read(const Node& node, const Document& doc) {
    const auto unknown = [&](const Node& named) {
        return tl::make_unexpected(
            unknown_variant(doc, named, {"new", "old", "dismissed", "sent"}));
    };
    if (node.kind == Node::Kind::String) {
        if (auto status = crash::status_of(node.text)) return *status;
        return unknown(node);
    }
    // The externally tagged form of a unit variant: {"new": null}.
    if (node.kind == Node::Kind::Object && node.members.size() == 1) {
        const auto& member = node.members.front();
        // The key has no node of its own, so one is built to let the unknown-variant error handle
        // it like a plain string.
        Node key;
        key.kind = Node::Kind::String;
        key.text = member.key;
        key.start = member.key_end;
        key.end = member.key_end;
        auto status = crash::status_of(member.key);
        // The name is checked before the value, so {"other": 1} is reported as an unknown variant
        // and not as a wrong type.
        if (!status) return unknown(key);
        if (member.value.kind != Node::Kind::Null) {
            return tl::make_unexpected(invalid_type(doc, member.value, "unit variant"));
        }
        return *status;
    }
    return tl::make_unexpected(invalid_type(doc, node, expecting()));
}

void Traits<CrashStatus>::write(Writer& w, CrashStatus status) {
    w.string(crash::to_string(status));
}

}  // namespace talvorn::json
