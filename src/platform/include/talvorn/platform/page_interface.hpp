#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvorn::platform {

// How the page's script interface reaches the shell.
enum class PageTransport {
    // WebKitGTK: messages to the "talvorn" script message handler; the shell answers by calling
    // window.__TALVORN_SHELL__.deliver(text).
    webkit,
    // The browser test bridge: calls are POSTed to /__talvorn__/call, and answers, events and
    // channel messages arrive in order on the event stream /__talvorn__/events.
    http,
};

// The script that installs `window.__TALVORN__` in the page, carrying the run's secret. It does
// nothing on a document whose origin is not `app_origin` (for the http transport: the bridge's
// own origin, checked by the browser). The object it installs:
//
//   config                             a frozen copy of `page_config` (an object; anything else
//                                      gives an empty one): the deployment values the page shows
//                                      and opens, such as the maker's site and the chat invite
//   invoke(name, args) -> Promise      resolves with the command's JSON result, rejects with its
//                                      error text
//   listen(event, handler) -> unlisten handler(payload) for each event of that name
//   dialog.message(text, {title, kind}) -> Promise<null>
//   dialog.open({directory, title, defaultPath, filters: [{name, extensions}]})
//                                      -> Promise<path or null>
//   dialog.save({title, defaultPath, filters}) -> Promise<path or null>
//   opener.openUrl(address) -> Promise<null>    http, https, mailto and tel only
//   opener.revealItemInDir(path) -> Promise<null>
//   app.getVersion() -> Promise<text>
//   updater.check() -> Promise<{version, ...} or null>
//   updater.downloadAndInstall(onEvent) -> Promise<null>
//                                      onEvent({event: "Started", data: {contentLength}}),
//                                      ({event: "Progress", data: {chunkLength}}),
//                                      ({event: "Finished"})
std::string page_interface_script(PageTransport transport, std::string_view secret,
                                  std::string_view app_origin,
                                  const nlohmann::json& page_config = nlohmann::json::object());

}  // namespace talvorn::platform
