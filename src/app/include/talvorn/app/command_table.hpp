#pragma once

// The page's commands: for each its name, route, arguments (JSON key and kind, in the order
// they are read) and the body that answers it. `make_command_table` holds the one list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/app/deep_links.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/game/runtime_install.hpp"
#include "talvorn/game/settings.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::app {

enum class Route {
    sync,           // runs on the calling (event-loop) thread inside dispatch
    async,          // one task per call; the body runs on the blocking pool
    async_no_pool,  // one task per call that runs the body itself (the changelog)
};

enum class ArgKind {
    text,           // a string; absent or null refused
    optional_text,  // a string, or none when absent or null
    flag,           // true or false; absent or null refused
    index,          // an integer from 0 to 2^64 - 1; absent or null refused
    optional_json,  // any JSON value, or none when absent or null
    settings,       // a LauncherSettings object; absent or null refused
    app,            // the application handle; no JSON key, supplied by the caller
};

// The kind's name for tables and messages ("text", "optional text", ...).
std::string_view to_string(ArgKind kind);
std::string_view to_string(Route route);

struct ArgSpec {
    std::string_view key;  // the JSON key; "app" for the application handle
    ArgKind kind;
};

// One read argument, typed by its kind.
using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t,
                              std::optional<nlohmann::json>, game::LauncherSettings, AppHandlePtr>;

// What a body answers: the result already written as compact JSON, or the error text.
using Outcome = tl::expected<std::string, std::string>;

// A command's body as dispatch calls it: the values of the declared arguments in declared
// order, without `task` (which goes to the transfer scope).
struct Body {
    std::vector<ArgKind> params;
    std::function<Outcome(std::vector<ArgValue>&)> call;
};

struct CommandSpec {
    std::string_view name;
    Route route = Route::sync;
    std::vector<ArgSpec> args;
    // The answer `false` instead of a rejection when the body's blocking task fails.
    bool false_on_fault = false;
};

struct Command {
    CommandSpec spec;
    Body body;
    // Position in `spec.args` of the optional text `task` that opens a transfer scope.
    std::optional<std::size_t> task_arg;
};

// The commands, looked up by whole name, byte for byte. Immutable once built except through
// `set_body`, which must happen before the table is shared with dispatch.
class CommandTable {
  public:
    // Fails (std::logic_error) when a name repeats or a body's parameters do not match the
    // declared arguments (without `task`).
    explicit CommandTable(std::vector<Command> commands);

    const Command* find(std::string_view name) const;
    std::shared_ptr<const Command> find_shared(std::string_view name) const;
    // In declared order.
    std::vector<std::shared_ptr<const Command>> commands() const { return commands_; }

    // Replaces one command's body (checked like the constructor); false for an unknown name.
    bool set_body(std::string_view name, Body body);

  private:
    std::vector<std::shared_ptr<const Command>> commands_;
    std::vector<std::pair<std::string_view, std::size_t>> by_name_;  // sorted by name
};

// What the bodies need from outside that tests redirect.
struct CommandSeams {
    // The maker's site (the changelog's host); empty means the build setting.
    std::string site_url;
    // The release server and the key its releases are checked with: the runtime, the companion
    // tools and the code-mod set come from it.
    game::ReleaseServer release_server = game::default_release_server();
    // The changelog exchange's time limit.
    std::chrono::milliseconds changelog_time_limit{10'000};
    // The pending deep link that `take_pending_link` hands out (the application's managed
    // state); a table of its own when none is given.
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
};

// The body of a command this build does not carry: its arguments are still read (and refused as
// for every command), then it fails with "{name} is not available in this build".
Body not_available(const CommandSpec& spec);

// The launcher's 58 commands with their bodies; commands whose body this build does not carry
// fail with "{name} is not available in this build" (after their arguments were read).
CommandTable make_command_table(const CommandSeams& seams = {});

// ---- binding typed functions as bodies ------------------------------------------------------

namespace detail {

template <class T>
struct KindOf;
template <>
struct KindOf<std::string> {
    static constexpr ArgKind value = ArgKind::text;
};
template <>
struct KindOf<std::optional<std::string>> {
    static constexpr ArgKind value = ArgKind::optional_text;
};
template <>
struct KindOf<bool> {
    static constexpr ArgKind value = ArgKind::flag;
};
template <>
struct KindOf<std::uint64_t> {
    static constexpr ArgKind value = ArgKind::index;
};
template <>
struct KindOf<std::optional<nlohmann::json>> {
    static constexpr ArgKind value = ArgKind::optional_json;
};
template <>
struct KindOf<game::LauncherSettings> {
    static constexpr ArgKind value = ArgKind::settings;
};
template <>
struct KindOf<AppHandlePtr> {
    static constexpr ArgKind value = ArgKind::app;
};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
    using Params = std::tuple<P...>;
};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...) const> {
    using Params = std::tuple<P...>;
};
template <class C, class R, class... P>
struct Signature<R (C::*)(P...)> {
    using Params = std::tuple<P...>;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<tl::expected<T, E>> : std::true_type {};

template <class R>
Outcome outcome_of(R&& result) {
    using T = std::decay_t<R>;
    if constexpr (IsExpected<T>::value) {
        static_assert(std::is_same_v<typename T::error_type, std::string>,
                      "a body's error is its text for the player");
        if (!result) return tl::make_unexpected(std::move(result.error()));
        if constexpr (std::is_void_v<typename T::value_type>) {
            return std::string("null");
        } else {
            return json::to_compact_lossy(*result);
        }
    } else {
        return json::to_compact_lossy(result);
    }
}

template <class F, class... P, std::size_t... I>
Body bind_body(F fn, std::tuple<P...>*, std::index_sequence<I...>) {
    Body body;
    body.params = {KindOf<std::decay_t<P>>::value...};
    body.call = [fn = std::move(fn)](std::vector<ArgValue>& values) -> Outcome {
        if constexpr (std::is_void_v<std::invoke_result_t<const F&, P...>>) {
            fn(std::get<std::decay_t<P>>(std::move(values[I]))...);
            return std::string("null");
        } else {
            return outcome_of(fn(std::get<std::decay_t<P>>(std::move(values[I]))...));
        }
    };
    return body;
}

}  // namespace detail

// A body from a function of typed arguments (std::string, std::optional<std::string>, bool,
// std::uint64_t, std::optional<nlohmann::json>, game::LauncherSettings, AppHandlePtr, by value
// or const reference) that returns a value, `tl::expected<T, std::string>` or
// `tl::expected<void, std::string>`; a value is written compactly (records in declared field
// order, nlohmann::json with sorted keys), `void` as null.
template <class F>
Body body_of(F fn) {
    using Params = typename detail::Signature<std::decay_t<F>>::Params;
    return detail::bind_body(std::move(fn), static_cast<Params*>(nullptr),
                             std::make_index_sequence<std::tuple_size_v<Params>>{});
}

}  // namespace talvorn::app
