/*
 * Builds the two errors the bit readers raise most directly, a field that does not fit and a
 * feature outside the model, and turns any error form into one line of text. The forms are
 * alternatives of a variant, and to_string picks the wording by visiting it.
 */
#include "rizu_megalo/error.hpp"

#include <utility>

#include <fmt/format.h>

namespace rizu_megalo {

namespace {

// std::visit needs a call operator that accepts each alternative of `form`, so a new form with no
// match here fails to compile.
struct Display {
    std::string operator()(const MegaloError::Eof& e) const {
        return fmt::format("bitstream ended at bit {}, {} more bit(s) wanted", e.position,
                           e.wanted);
    }
    std::string operator()(const MegaloError::DoesNotFit& e) const {
        return fmt::format("value {} does not fit {} bit(s)", e.value, e.bits);
    }
    std::string operator()(const MegaloError::NotModelled& e) const {
        return fmt::format("not modelled: {}", e.reason);
    }
    std::string operator()(const MegaloError::Grammar& e) const {
        return fmt::format("grammar: {}", e.message);
    }
    std::string operator()(const MegaloError::At& e) const {
        return fmt::format("{}: bit {}: {}", e.context, e.position, e.detail);
    }
    std::string operator()(const MegaloError::NoCase& e) const {
        return fmt::format("{}: bit {}: {} has no case {}", e.context, e.position, e.field,
                           e.value);
    }
    std::string operator()(const MegaloError::Context& e) const {
        return fmt::format("{}: {}", e.context, e.message);
    }
    std::string operator()(const MegaloError::Blf& e) const {
        return fmt::format("BLF: {}", e.message);
    }
};

}  // namespace

std::string to_string(const MegaloError& error) {
    return std::visit(Display{}, error.form);
}

// read_bits passes the field's first bit and its whole width: a 9-bit field at bit 100 that does
// not fit prints "bitstream ended at bit 100, 9 more bit(s) wanted".
MegaloError eof_error(std::uint64_t position, std::uint32_t wanted) {
    return MegaloError{MegaloError::Eof{position, wanted}};
}

MegaloError not_modelled(std::string reason) {
    return MegaloError{MegaloError::NotModelled{std::move(reason)}};
}

}  // namespace rizu_megalo
