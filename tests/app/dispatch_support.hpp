#pragma once

// Calling commands the way the shell does and waiting for their one answer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_app.hpp"
#include "talvorn/app/dispatch.hpp"

namespace talvorn::app::testing_support {

// "resolve:<json>" or "reject:<reason>" (the reason's string, else its JSON text).
inline std::string show(const Answer& answer) {
    if (const auto* ok = std::get_if<Resolved>(&answer)) return "resolve:" + ok->json;
    const auto& reason = std::get<Rejected>(answer).reason;
    return "reject:" + (reason.is_string() ? reason.get<std::string>() : reason.dump());
}

// Collects the answers given to one call's responder, from any thread.
class AnswerBox {
  public:
    Responder responder() {
        return [state = state_](Answer answer) {
            std::lock_guard lock(state->mutex);
            state->answers.push_back(std::move(answer));
            state->cv.notify_all();
        };
    }

    // The first answer, waiting up to `timeout`; none when it did not come.
    std::optional<std::string> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->answers.empty(); })) {
            return std::nullopt;
        }
        return show(state_->answers.front());
    }

    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->answers.size();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Answer> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The real table (bodies replaceable per test) and a runtime; the runtime goes first, so every
// call still running is answered before the table goes.
struct Harness {
    explicit Harness(CommandSeams seams = {}, RuntimeOptions options = {})
        : table(make_command_table(seams)), runtime(options) {}

    // Dispatches and waits for the answer; "unhandled" when dispatch answered false.
    std::string call(std::string_view name, const nlohmann::json& args) {
        AnswerBox box;
        if (!dispatch_command(table, runtime, name, args, app, box.responder())) {
            return "unhandled";
        }
        auto answer = box.wait();
        return answer ? *answer : std::string("no answer");
    }

    // Every body replaced by the "not available" one, for tests of argument reading alone.
    Harness& stub_all() {
        for (const auto& command : table.commands()) {
            table.set_body(command->spec.name, not_available(command->spec));
        }
        return *this;
    }

    std::shared_ptr<testing::RecordingApp> app = std::make_shared<testing::RecordingApp>();
    CommandTable table;
    TaskRuntime runtime;
};

}  // namespace talvorn::app::testing_support
