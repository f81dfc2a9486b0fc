#pragma once

#include <memory>
#include <string>
#include <string_view>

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
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace talvorn
