#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talvorn {

// The running application as command bodies and background threads see it: something that can
// push a named event with a JSON payload to the page. The window implements it; tests record.
// Callable from any thread; an event that cannot be delivered is dropped without a word, so
// callers never fail on account of it.
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // `payload_json` is one serialised JSON value.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // As emit, for the few callers that report a failed delivery themselves.
    virtual tl::expected<void, std::string> try_emit(std::string_view event,
                                                     std::string payload_json) {
        emit(event, std::move(payload_json));
        return {};
    }

    // Brings window "main" to the front: show, leave the minimised state, take the focus, each
    // request's failure ignored. Nothing when there is no window.
    virtual void raise_main_window() {}
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace talvorn
