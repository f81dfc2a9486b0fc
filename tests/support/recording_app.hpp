#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "talvorn/platform/app_handle.hpp"

namespace talvorn::testing {

// An application handle that records every event it is given, from any thread.
class RecordingApp : public AppHandle {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The payloads of the events with this name, in order.
    std::vector<std::string> payloads(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& event : events_) {
            if (event.name == name) out.push_back(event.payload);
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace talvorn::testing
