#pragma once

#include <string>
#include <string_view>

#include "talvorn/encoding/json/read.hpp"
#include "talvorn/platform/app_handle.hpp"

namespace talvorn {

// Payload of the event "install-progress".
struct InstallProgress {
    std::string stage;  // "downloading", "extracting", "verifying", "done", or a component id
    std::string message;
    float percent = 0;  // normally 0 to 100
};

// Sends one "install-progress" event; a failure to send is dropped. Any thread.
void emit_install_progress(AppHandle* app, std::string_view stage, std::string_view message,
                           float percent);

}  // namespace talvorn

template <>
struct talvorn::json::Schema<talvorn::InstallProgress> {
    using T = talvorn::InstallProgress;
    static constexpr std::string_view name = "InstallProgress";
    static constexpr auto fields() {
        return std::make_tuple(json::required("stage", &T::stage),
                               json::required("message", &T::message),
                               json::required("percent", &T::percent));
    }
};
