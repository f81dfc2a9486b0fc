/*
 * Carries JSON messages between the page and the application. receive() checks the run's secret,
 * then sends "plugin:" names to plugin_call() and the rest to the command handler; both answer
 * under the id that came with the call, at once or later from another thread. Answers, events and
 * channel messages are all built by page_message() and leave through the one delivery function.
 * That function is shared with the pending replies, so they do not need the bridge itself.
 */
#include "talvorn/platform/page_bridge.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "talvorn/encoding/hex.hpp"
#include "talvorn/encoding/json/read.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/platform/navigation_policy.hpp"

namespace talvorn::platform {

namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) {
    return json::to_compact_lossy(value);
}

// Turns plain text into a quoted JSON string, as the `json` member of an answer must hold JSON and
// not bare text.
std::string json_text(std::string_view text) {
    return dump(Json(std::string(text)));
}

// The messages to the page: {"type":"answer","id","ok","value"}, {"type":"event","event",
// "payload"} and {"type":"channel","channel","message"}; the last member is a value already
// serialised by its maker. Text that is not UTF-8 is shown in its lossy form.
std::string page_message(std::string_view type, std::string_view name_key, const Json& name,
                         const std::optional<bool>& ok, std::string_view value_key,
                         std::string_view value_json) {
    json::Writer w(false, json::InvalidText::replace);
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key(name_key);
    json::write_value(w, name);
    // Only answers carry "ok"; events and channel messages pass no value and the member is left
    // out.
    if (ok) {
        w.key("ok");
        w.boolean(*ok);
    }
    w.key(value_key);
    // Spliced in as it stands, so a value that is not complete JSON would spoil the whole message.
    w.raw(value_json);
    w.end_object();
    return std::move(*w.take());
}

// With id 7 and a successful "null" this gives {"type":"answer","id":7,"ok":true,"value":null}.
std::string answer_message(const Json& id, const CallAnswer& answer) {
    return page_message("answer", "id", id, answer.ok, "value", answer.json);
}

// Reads the plug-in arguments; a wrong kind is reported as "`key` must be ...".
struct ArgReader {
    // A reference only: the arguments must outlive the reader and the pointers that get() returns.
    const Json& args;
    std::string error;

    // A missing key, a null value and arguments that are not an object all count as absent, which
    // is not an error here.
    const Json* get(const char* key) {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // None means either absent or of the wrong kind; callers look at `error` to tell the two
    // apart.
    std::optional<std::string> text(const char* key) {
        const Json* v = get(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) {
            fail(fmt::format("`{}` must be a text", key));
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    bool flag(const char* key) {
        const Json* v = get(key);
        if (!v) return false;
        if (!v->is_boolean()) {
            fail(fmt::format("`{}` must be true or false", key));
            return false;
        }
        return v->get<bool>();
    }
    // After a failure the list may be partly filled, so it must not be used while `error` is set.
    std::vector<FileFilter> filters() {
        std::vector<FileFilter> out;
        const Json* v = get("filters");
        if (!v) return out;
        if (!v->is_array()) {
            fail("`filters` must be a list");
            return out;
        }
        for (const auto& f : *v) {
            FileFilter filter;
            // For an entry that is no object the iterators are mere placeholders. The condition
            // below tests is_object() first, so they are never compared or followed.
            auto name = f.is_object() ? f.find("name") : Json::const_iterator{};
            auto exts = f.is_object() ? f.find("extensions") : Json::const_iterator{};
            if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() ||
                !exts->is_array()) {
                fail("each filter needs a `name` and a list of `extensions`");
                return out;
            }
            filter.name = name->get<std::string>();
            for (const auto& e : *exts) {
                if (!e.is_string()) {
                    fail("each filter extension must be a text");
                    return out;
                }
                filter.extensions.push_back(e.get<std::string>());
            }
            out.push_back(std::move(filter));
        }
        return out;
    }
    void fail(std::string what) {
        // The first failure is kept, so the page hears about the earliest bad argument in reading
        // order.
        if (error.empty()) error = std::move(what);
    }
};

FileRequest file_request(ArgReader& reader, bool allow_directory) {
    FileRequest request;
    // For a save the flag is not read at all, so even a `directory` of the wrong kind raises no
    // error there.
    request.directory = allow_directory && reader.flag("directory");
    request.title = reader.text("title");
    request.default_path = reader.text("defaultPath");
    request.filters = reader.filters();
    return request;
}

CallAnswer rejection(std::string_view text) {
    return {false, json_text(text)};
}

}  // namespace

// Makes 32 random bytes into 64 lower-case hex characters. It throws when the system gives none,
// rather than going on with a weaker source.
std::string make_run_secret() {
    unsigned char bytes[32];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        // getrandom may fill only part of the buffer or be interrupted by a signal, so the loop
        // goes on from `have` until all bytes are there.
        ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no system random numbers for the run's secret");
        }
        have += static_cast<std::size_t>(n);
    }
    return hex_lower(std::span<const std::uint8_t>(bytes));
}

// Every byte is compared even after a difference, so the time taken does not show how much of a
// guess was right. For "ab" and "ac" the last step gives 'b' ^ 'c' = 1, and `diff` stays non-zero.
// Only the length is given away early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The plug-in calls a page may make. Each name also needs its branch in plugin_call(); a name
// listed here without one would pass the check and get no answer, leaving the page's promise
// pending.
const std::vector<std::string>& PageBridge::granted_plugin_calls() {
    static const std::vector<std::string> granted{
        "plugin:app|version",     "plugin:dialog|message",
        "plugin:dialog|open",     "plugin:dialog|save",
        "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
        "plugin:updater|check",   "plugin:updater|download_and_install",
    };
    return granted;
}

PageBridge::PageBridge(std::string secret, CommandHandler commands, ShellPlugins plugins,
                       Deliver deliver)
    : secret_(std::move(secret)),
      commands_(std::move(commands)),
      plugins_(std::move(plugins)),
      deliver_(std::make_shared<Deliver>(std::move(deliver))) {}

void PageBridge::answer(const Json& id, CallAnswer answer) {
    (*deliver_)(answer_message(id, answer));
}

// `payload_json` must already be JSON; only the event's name is quoted here.
void PageBridge::emit(std::string_view event, std::string_view payload_json) {
    (*deliver_)(page_message("event", "event", Json(std::string(event)), std::nullopt, "payload",
                             payload_json));
}

// False means the message was dropped without an answer: it was no JSON object, had the wrong
// secret, or lacked an id or a textual command. True means the call was taken on, though its
// answer may still be to come.
bool PageBridge::receive(std::string_view message) {
    auto read = json::read_text<Json>(message);
    if (!read || !read->is_object()) return false;
    const Json& parsed = *read;
    auto secret = parsed.find("secret");
    auto id = parsed.find("id");
    auto cmd = parsed.find("cmd");
    // The secret is tested before the id and the command, so a sender without it learns nothing
    // about the rest.
    if (secret == parsed.end() || !secret->is_string() ||
        !same_secret(secret->get_ref<const std::string&>(), secret_)) {
        return false;
    }
    if (id == parsed.end() || cmd == parsed.end() || !cmd->is_string()) return false;
    // Copied because the reply may run long after the parsed message is gone. The id may be of any
    // JSON kind and goes back unchanged.
    Json call_id = *id;
    std::string name = cmd->get<std::string>();
    Json args = parsed.value("args", Json::object());

    // These names never reach the command handler, even when the plug-in call is not granted.
    if (name.rfind("plugin:", 0) == 0) {
        plugin_call(name, args, call_id);
        return true;
    }
    // The answer may come from another thread after the bridge is gone; it holds the delivery
    // function, not the bridge.
    auto deliver = deliver_;
    Reply reply = [deliver, call_id](CallAnswer a) { (*deliver)(answer_message(call_id, a)); };
    bool handled = false;
    try {
        // A handler that returns true has taken over the duty to call `reply`, now or later.
        // False, or no handler at all, leads to the "not found" answer below.
        handled = commands_ && commands_(name, std::move(args), reply);
    } catch (const std::exception& e) {
        // An exception becomes a rejection so that the page's promise still settles.
        reply(rejection(fmt::format("Task join error: {}", e.what())));
        return true;
    }
    if (!handled) reply(rejection(fmt::format("Command {} not found", name)));
    return true;
}

void PageBridge::plugin_call(const std::string& cmd, const Json& args, const Json& id) {
    const auto& granted = granted_plugin_calls();
    // Checked before any argument is read, so an unlisted name gets the same refusal whatever it
    // carries.
    if (std::find(granted.begin(), granted.end(), cmd) == granted.end()) {
        answer(id, rejection(fmt::format("Command {} not allowed", cmd)));
        return;
    }
    auto deliver = deliver_;
    // Holds copies of the id and the delivery function, as dialogs and the updater may call it
    // after this method has returned.
    auto reply = [deliver, id](CallAnswer a) { (*deliver)(answer_message(id, a)); };
    auto path_answer = [reply](tl::expected<std::optional<std::string>, std::string> result) {
        // A failure rejects the call; success without a path gives the page a JSON null, and a
        // path is quoted as a JSON string.
        if (!result) return reply(rejection(result.error()));
        reply({true, *result ? json_text(**result) : std::string("null")});
    };
    // Captures by reference and uses the bridge, so it is for use within this call only and must
    // not be handed to a plug-in.
    auto unavailable = [&] { answer(id, rejection(fmt::format("{} is not available", cmd))); };
    ArgReader reader{args, {}};

    if (cmd == "plugin:app|version") {
        answer(id, {true, json_text(plugins_.version)});
    } else if (cmd == "plugin:dialog|message") {
        MessageRequest request;
        request.message = reader.text("message").value_or("");
        request.title = reader.text("title");
        request.kind = reader.text("kind").value_or("info");
        // All arguments are read first and the error is checked once, before the dialog can appear
        // with half-read values.
        if (!reader.error.empty()) {
            return answer(id, rejection(fmt::format("invalid args for {}: {}", cmd, reader.error)));
        }
        if (!plugins_.dialogs) return unavailable();
        plugins_.dialogs->message(std::move(request), [reply] { reply({true, "null"}); });
    } else if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save") {
        bool open = cmd == "plugin:dialog|open";
        FileRequest request = file_request(reader, open);
        if (!reader.error.empty()) {
            return answer(id, rejection(fmt::format("invalid args for {}: {}", cmd, reader.error)));
        }
        if (!plugins_.dialogs) return unavailable();
        if (open) {
            plugins_.dialogs->open(std::move(request), path_answer);
        } else {
            plugins_.dialogs->save(std::move(request), path_answer);
        }
    } else if (cmd == "plugin:opener|open_url") {
        auto url = reader.text("url");
        // A wrong kind leaves `url` empty as well, so the reader's own text is preferred and
        // "required" is used only for an absent one.
        if (!reader.error.empty() || !url) {
            return answer(id, rejection(fmt::format(
                                  "invalid args for {}: {}", cmd,
                                  reader.error.empty() ? "`url` is required" : reader.error)));
        }
        // The same scheme test as for link clicks, made before the opener sees the address.
        if (!is_openable_address(*url)) {
            return answer(id, rejection(fmt::format(
                                  "Not allowed to open {}: only http, https, mailto and tel "
                                  "addresses can be opened",
                                  *url)));
        }
        if (!plugins_.opener) return unavailable();
        auto opened = plugins_.opener->open_url(*url);
        answer(id, opened ? CallAnswer{true, "null"} : rejection(opened.error()));
    } else if (cmd == "plugin:opener|reveal_item_in_dir") {
        auto path = reader.text("path");
        if (!reader.error.empty() || !path || path->empty()) {
            return answer(id, rejection(fmt::format(
                                  "invalid args for {}: {}", cmd,
                                  reader.error.empty() ? "`path` is required" : reader.error)));
        }
        if (!plugins_.opener) return unavailable();
        auto shown = plugins_.opener->reveal(*path);
        answer(id, shown ? CallAnswer{true, "null"} : rejection(shown.error()));
    } else if (cmd == "plugin:updater|check") {
        if (!plugins_.updater) return unavailable();
        plugins_.updater->check(
            [reply](tl::expected<std::optional<std::string>, std::string> result) {
                if (!result) return reply(rejection(result.error()));
                // The updater's text is sent as it is and must be JSON already, unlike the paths
                // above, which are quoted.
                reply({true, *result ? **result : std::string("null")});
            });
    } else if (cmd == "plugin:updater|download_and_install") {
        // The page's own channel id, of any JSON kind but null; progress messages are labelled
        // with it.
        const Json* channel = reader.get("channel");
        if (!channel) {
            return answer(
                id, rejection(fmt::format("invalid args for {}: `channel` is required", cmd)));
        }
        if (!plugins_.updater) return unavailable();
        // The arguments belong to receive() and end with it, while progress can come later.
        Json channel_id = *channel;
        Channel progress = [deliver, channel_id](std::string message) {
            (*deliver)(
                page_message("channel", "channel", channel_id, std::nullopt, "message", message));
        };
        // Progress must come before the final result: the page forgets the channel as soon as the
        // call is answered.
        plugins_.updater->download_and_install(
            std::move(progress), [reply](tl::expected<void, std::string> result) {
                reply(result ? CallAnswer{true, "null"} : rejection(result.error()));
            });
    }
}

}  // namespace talvorn::platform
