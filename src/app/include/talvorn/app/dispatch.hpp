#pragma once

// The application's one command handler: matches a page command by name, reads its arguments,
// runs its body on its route and gives the answer.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/app/command_table.hpp"
#include "talvorn/app/task_runtime.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn::app {

// A successful answer: one JSON text ("null", "true", a compact record, ...).
struct Resolved {
    std::string json;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};
// A rejection: the reason as a JSON value (a string holding the error text).
struct Rejected {
    nlohmann::json reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};
using Answer = std::variant<Resolved, Rejected>;

// Takes the call's one answer. Called exactly once per handled call: on the calling thread
// before dispatch returns for a synchronous command, otherwise later on a thread of the task
// runtime; the shell marshals the answer back to its own loop. It should not throw (anything
// it throws is dropped).
using Responder = std::function<void(Answer)>;

// The rejection text the shell gives for a name dispatch did not handle.
std::string command_not_found(std::string_view name);

// Reads the declared arguments of `command` from `args` (an object; any other value counts as
// an object without keys), in declared order; the first failure is the whole result:
// "invalid args `{key}` for command `{name}`: {reason}". The application handle is `app`.
tl::expected<std::vector<ArgValue>, std::string> read_arguments(const CommandSpec& command,
                                                                const nlohmann::json& args,
                                                                const AppHandlePtr& app);

// Handles one page call. Answers false, touching nothing, when `name` is not in the table
// (compared whole, byte for byte). Otherwise true: a synchronous command has been answered
// when it returns; an asynchronous one has been handed to a new task of `runtime`, which reads
// the arguments, runs the body (on the blocking pool) and answers. A body that throws is
// answered "Task join error: {}" (`game_is_running`: `false`); so is a synchronous body that
// throws. The call keeps its command alive itself; the runtime must outlive the call (its
// destruction answers every call still in it). `dispatch_command` keeps no state of its own.
bool dispatch_command(const CommandTable& table, TaskRuntime& runtime, std::string_view name,
                      const nlohmann::json& args, AppHandlePtr app, Responder respond);

}  // namespace talvorn::app
