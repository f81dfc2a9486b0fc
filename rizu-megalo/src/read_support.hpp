#pragma once

// Helpers shared by the readers of the variant: passing the first error up unchanged, and
// building refusals.

#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "rizu_megalo/error.hpp"

#define RIZU_MEGALO_CONCAT_INNER(a, b) a##b
#define RIZU_MEGALO_CONCAT(a, b) RIZU_MEGALO_CONCAT_INNER(a, b)

// Evaluates a `Result` expression; on failure returns its error from the enclosing function,
// otherwise assigns the value to `lhs` (which may be a declaration such as `auto x`).
#define MEGALO_ASSIGN_OR_RETURN(lhs, expr) \
    MEGALO_ASSIGN_OR_RETURN_IMPL(RIZU_MEGALO_CONCAT(megalo_result_, __LINE__), lhs, expr)
#define MEGALO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)        \
    auto tmp = (expr);                                      \
    if (!tmp) {                                             \
        return tl::make_unexpected(std::move(tmp.error())); \
    }                                                       \
    lhs = std::move(*tmp)

// Evaluates a `Result<void>` expression and returns its error from the enclosing function.
#define MEGALO_RETURN_IF_ERROR(expr)                                      \
    do {                                                                  \
        auto megalo_status = (expr);                                      \
        if (!megalo_status) {                                             \
            return tl::make_unexpected(std::move(megalo_status.error())); \
        }                                                                 \
    } while (false)

namespace rizu_megalo::detail {

// A `NotModelled` refusal with its reason formatted now.
template <class... Args>
tl::unexpected<MegaloError> refuse(fmt::format_string<Args...> format, Args&&... args) {
    return tl::make_unexpected(not_modelled(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace rizu_megalo::detail
