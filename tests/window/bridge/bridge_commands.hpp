#pragma once

#include <memory>

#include "talvorn/app/deep_links.hpp"
#include "talvorn/common/app_handle.hpp"
#include "talvorn/platform/page_bridge.hpp"

// The command handler the browser test bridge gives the page.
talvorn::platform::CommandHandler bridge_commands(talvorn::AppHandlePtr app,
                                                  std::shared_ptr<talvorn::app::Pending> pending);
