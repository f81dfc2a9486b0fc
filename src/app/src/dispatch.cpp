/*
 * Runs a page's command by name and gives its answer through the responder. dispatch_command finds
 * the command, then either runs it at once on the calling thread or hands it to the task runtime,
 * where a task reads the arguments and a blocking job runs the body. Both ways share
 * read_arguments, run_body and answer_of, and both turn a thrown exception into an answer through
 * join_failure. Results and failures all pass through deliver, which keeps a throwing responder
 * from causing a second answer.
 */
#include "talvorn/app/dispatch.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "talvorn/common/transfer.hpp"
#include "talvorn/encoding/json/read.hpp"

namespace talvorn::app {

std::string command_not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

namespace {

template <class T>
tl::expected<T, std::string> read_as(const nlohmann::json& value) {
    auto doc = json::value_document(value);
    auto read = json::Traits<T>::read(doc->root, *doc);
    if (!read) return tl::make_unexpected(read.error().to_string());
    return std::move(*read);
}

// One argument: `value` is the JSON under its key, null when the key is absent.
tl::expected<ArgValue, std::string> read_argument(const ArgSpec& arg, std::string_view command,
                                                  const nlohmann::json* value,
                                                  const AppHandlePtr& app) {
    // Absent and null differ: optional kinds treat both as empty, but a required kind reports just
    // an absent key as missing and leaves a null to read_as.
    const bool missing = value == nullptr;
    const bool none = missing || value->is_null();
    auto required = [&]() -> tl::expected<void, std::string> {
        if (missing) {
            return tl::make_unexpected(
                fmt::format("command {} missing required key {}", command, arg.key));
        }
        return {};
    };
    switch (arg.kind) {
        case ArgKind::app:
            return ArgValue(app);
        case ArgKind::optional_text:
            if (none) return ArgValue(std::optional<std::string>());
            return read_as<std::string>(*value).map(
                [](std::string s) { return ArgValue(std::optional<std::string>(std::move(s))); });
        case ArgKind::optional_json:
            if (none) return ArgValue(std::optional<nlohmann::json>());
            return ArgValue(std::optional<nlohmann::json>(*value));
        case ArgKind::text:
            if (auto ok = required(); !ok) return tl::make_unexpected(ok.error());
            return read_as<std::string>(*value).map([](std::string s) { return ArgValue(s); });
        case ArgKind::flag:
            if (auto ok = required(); !ok) return tl::make_unexpected(ok.error());
            return read_as<bool>(*value).map([](bool b) { return ArgValue(b); });
        case ArgKind::index:
            if (auto ok = required(); !ok) return tl::make_unexpected(ok.error());
            return read_as<std::uint64_t>(*value).map([](std::uint64_t n) { return ArgValue(n); });
        case ArgKind::settings:
            if (auto ok = required(); !ok) return tl::make_unexpected(ok.error());
            return read_as<game::LauncherSettings>(*value).map(
                [](game::LauncherSettings s) { return ArgValue(std::move(s)); });
    }
    return tl::make_unexpected(std::string("unknown argument kind"));
}

// Runs the body with the read values; a command with `task` runs inside the transfer scope.
Outcome run_body(const Command& command, std::vector<ArgValue> values, const AppHandlePtr& app) {
    // Without a task position the values already match the body's parameters. Otherwise the task
    // is moved out and its slot erased, so that later values shift into place: (app, id, task)
    // becomes (app, id). An absent task still takes this path, as an empty optional.
    if (!command.task_arg) return command.body.call(values);
    const auto at = static_cast<std::ptrdiff_t>(*command.task_arg);
    auto task = std::get<std::optional<std::string>>(std::move(values[*command.task_arg]));
    values.erase(values.begin() + at);
    return run_with_transfer([&] { return command.body.call(values); }, task, app);
}

Answer answer_of(Outcome outcome) {
    if (outcome) return Resolved{std::move(*outcome)};
    return Rejected{nlohmann::json(std::move(outcome.error()))};
}

// The one place where false_on_fault counts. It covers exceptions and failed jobs; an error that
// the body returns normally goes through answer_of and is still a rejection.
Answer join_failure(const Command& command, const JoinError& error) {
    if (command.spec.false_on_fault) return Resolved{"false"};
    return Rejected{nlohmann::json(fmt::format("Task join error: {}", error.to_string()))};
}

// Rethrowing is the way to look inside an exception_ptr. An exception not derived from
// std::exception has no text to offer, so its message stays empty.
JoinError fault(TaskId id, std::exception_ptr thrown) {
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        return JoinError{id, JoinError::Kind::panicked, std::string(e.what())};
    } catch (...) {
        return JoinError{id, JoinError::Kind::panicked, std::nullopt};
    }
}

void deliver(const Responder& respond, Answer answer) {
    try {
        respond(std::move(answer));
    } catch (...) {
        // The shell's transport failed; the call has had its one answer all the same.
    }
}

void run_sync(const Command& command, TaskRuntime& runtime, const nlohmann::json& args,
              const AppHandlePtr& app, const Responder& respond) {
    Answer answer;
    try {
        auto values = read_arguments(command.spec, args, app);
        answer = values ? answer_of(run_body(command, std::move(*values), app))
                        : Rejected{nlohmann::json(std::move(values.error()))};
    } catch (...) {
        // A synchronous call has no task of its own, so an id is reserved for the error, and just
        // when something was thrown.
        answer = join_failure(command, fault(runtime.reserve_id(), std::current_exception()));
    }
    deliver(respond, std::move(answer));
}

// Everything the call needs is moved or shared into the task, because dispatch_command returns
// before it runs. The shared command survives a set_body in the meantime. The runtime is captured
// by reference and must outlive its tasks.
void run_async(std::shared_ptr<const Command> command, TaskRuntime& runtime, nlohmann::json args,
               AppHandlePtr app, Responder respond) {
    runtime.spawn([command = std::move(command), &runtime, args = std::move(args),
                   app = std::move(app), respond = std::move(respond)](TaskId id) {
        try {
            auto values = read_arguments(command->spec, args, app);
            if (!values) {
                deliver(respond, Rejected{nlohmann::json(std::move(values.error()))});
                return;
            }
            // Captures are constant inside a lambda that is not mutable, so moving a plain vector
            // from there would copy it. Through the shared pointer the values can really be moved
            // out; the job may therefore run just once.
            auto held = std::make_shared<std::vector<ArgValue>>(std::move(*values));
            runtime.spawn_blocking<Outcome>(
                [command, held, app] { return run_body(*command, std::move(*held), app); },
                [command, respond](tl::expected<Outcome, JoinError> result) {
                    deliver(respond, result ? answer_of(std::move(*result))
                                            : join_failure(*command, result.error()));
                });
        } catch (...) {
            // Reached when reading the arguments or handing over the job throws. A fault inside
            // the body arrives as `result` in the completion above.
            deliver(respond, join_failure(*command, fault(id, std::current_exception())));
        }
    });
}

}  // namespace

// Gives one value per declared argument in declared order, which run_body relies on for the task's
// position. Reading stops at the first failure. For launch_tool without its key the text is
// "invalid args `id` for command `launch_tool`: command launch_tool missing required key id".
tl::expected<std::vector<ArgValue>, std::string> read_arguments(const CommandSpec& command,
                                                                const nlohmann::json& args,
                                                                const AppHandlePtr& app) {
    std::vector<ArgValue> values;
    values.reserve(command.args.size());
    for (const ArgSpec& arg : command.args) {
        const nlohmann::json* value = nullptr;
        // Arguments that are no JSON object leave each key absent, so a command with just optional
        // arguments still runs.
        if (arg.kind != ArgKind::app && args.is_object()) {
            auto it = args.find(arg.key);
            if (it != args.end()) value = &*it;
        }
        auto read = read_argument(arg, command.name, value, app);
        if (!read) {
            return tl::make_unexpected(fmt::format("invalid args `{}` for command `{}`: {}",
                                                   arg.key, command.name, read.error()));
        }
        values.push_back(std::move(*read));
    }
    return values;
}

// False means that the name is unknown and `respond` was not called, so the caller has to answer.
// True says that the call was accepted, not that it succeeded: a sync call has been answered by
// then, others may be answered later from another thread.
bool dispatch_command(const CommandTable& table, TaskRuntime& runtime, std::string_view name,
                      const nlohmann::json& args, AppHandlePtr app, Responder respond) {
    auto command = table.find_shared(name);
    if (!command) return false;
    if (command->spec.route == Route::sync) {
        run_sync(*command, runtime, args, app, respond);
    } else {
        // The changelog's route ("no pool") also goes through the pool: its HTTP client blocks,
        // and a blocked worker thread would hold up every other call's answer.
        run_async(std::move(command), runtime, args, std::move(app), std::move(respond));
    }
    return true;
}

}  // namespace talvorn::app
