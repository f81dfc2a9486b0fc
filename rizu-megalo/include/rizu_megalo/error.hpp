#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <tl/expected.hpp>

namespace rizu_megalo {

// The error of the game-variant reader. The readers raise only `Eof` and `NotModelled`; the other
// forms belong to the type for its users and are displayed like the rest. Every form owns its
// texts.
struct MegaloError {
    // A field ran past the end of the data: the bit where the field starts and its whole width
    // (not the shortfall).
    struct Eof {
        std::uint64_t position = 0;
        std::uint32_t wanted = 0;
        bool operator==(const Eof&) const = default;
    };
    struct DoesNotFit {
        std::int64_t value = 0;
        std::uint32_t bits = 0;
        bool operator==(const DoesNotFit&) const = default;
    };
    // The variant uses a feature or a count outside what the simulation models.
    struct NotModelled {
        std::string reason;
        bool operator==(const NotModelled&) const = default;
    };
    struct Grammar {
        std::string message;
        bool operator==(const Grammar&) const = default;
    };
    struct At {
        std::string context;
        std::uint64_t position = 0;
        std::string detail;
        bool operator==(const At&) const = default;
    };
    struct NoCase {
        std::string context;
        std::uint64_t position = 0;
        std::string field;
        std::int64_t value = 0;
        bool operator==(const NoCase&) const = default;
    };
    struct Context {
        std::string context;
        std::string message;
        bool operator==(const Context&) const = default;
    };
    struct Blf {
        std::string message;
        bool operator==(const Blf&) const = default;
    };

    std::variant<Eof, DoesNotFit, NotModelled, Grammar, At, NoCase, Context, Blf> form;

    bool operator==(const MegaloError&) const = default;
};

// The display text that reaches the player, for instance
// "bitstream ended at bit 97, 8 more bit(s) wanted" or "not modelled: player timers".
std::string to_string(const MegaloError& error);

MegaloError eof_error(std::uint64_t position, std::uint32_t wanted);
MegaloError not_modelled(std::string reason);

template <class T>
using Result = tl::expected<T, MegaloError>;

}  // namespace rizu_megalo
