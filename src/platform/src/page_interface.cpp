/*
 * Builds the script that gives the page its `__TALVORN__` object, by filling four JSON literals
 * into a JavaScript template. In the script each call gets a new id and waits in a map as a
 * promise until an answer with that id arrives; events go to the listeners of their name, and
 * channel messages to the callback of a call still running. Calls leave through the WebKit message
 * handler or as HTTP posts, in which case answers come back over an event stream.
 */
#include "talvorn/platform/page_interface.hpp"

#include <nlohmann/json.hpp>

#include "talvorn/encoding/json/write.hpp"

namespace talvorn::platform {

namespace {

// The values are filled in as JSON literals at the four markers.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  var TRANSPORT = @TRANSPORT@;
  var SECRET = @SECRET@;
  var ORIGIN = @ORIGIN@;
  var CONFIG = @CONFIG@;
  if (window.top !== window) return;
  if (TRANSPORT === "webkit" && window.location.origin !== ORIGIN) return;
  if (Object.prototype.hasOwnProperty.call(window, "__TALVORN__")) return;

  var documentNonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var counter = 0;
  var calls = new Map();
  var channels = new Map();
  var listeners = new Map();

  function nextId() {
    counter += 1;
    return documentNonce + "-" + counter;
  }

  function deliver(text) {
    var message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.type === "answer") {
      var call = calls.get(message.id);
      if (!call) return;
      calls.delete(message.id);
      if (call.channel !== undefined) channels.delete(call.channel);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.value);
    } else if (message.type === "event") {
      var set = listeners.get(message.event);
      if (!set) return;
      Array.from(set).forEach(function (handler) {
        try {
          handler(message.payload);
        } catch (e) {
          console.error(e);
        }
      });
    } else if (message.type === "channel") {
      var onMessage = channels.get(message.channel);
      if (onMessage) {
        try {
          onMessage(message.message);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  var send;
  if (TRANSPORT === "webkit") {
    var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.talvorn;
    var post = handler && handler.postMessage.bind(handler);
    send = function (message) {
      if (!post) throw new Error("the shell is not reachable");
      post(JSON.stringify(message));
    };
    Object.defineProperty(window, "__TALVORN_SHELL__", {
      value: Object.freeze({ deliver: deliver }),
      writable: false, enumerable: false, configurable: false
    });
  } else {
    var opened;
    var ready = new Promise(function (resolve) { opened = resolve; });
    var stream = new EventSource("/__talvorn__/events");
    stream.onopen = function () { opened(); };
    stream.onmessage = function (event) { deliver(event.data); };
    send = function (message) {
      var id = message.id;
      ready.then(function () {
        return fetch("/__talvorn__/call", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(message)
        });
      }).then(function (response) {
        if (!response.ok) throw new Error("the bridge answered " + response.status);
      }).catch(function (error) {
        deliver(JSON.stringify({ type: "answer", id: id, ok: false, value: String(error) }));
      });
    };
  }

  function call(cmd, args, onChannel) {
    return new Promise(function (resolve, reject) {
      var id = nextId();
      var entry = { resolve: resolve, reject: reject };
      var payload = args && typeof args === "object" ? Object.assign({}, args) : {};
      if (onChannel) {
        entry.channel = nextId();
        channels.set(entry.channel, onChannel);
        payload.channel = entry.channel;
      }
      calls.set(id, entry);
      try {
        send({ secret: SECRET, id: id, cmd: cmd, args: payload });
      } catch (error) {
        calls.delete(id);
        if (entry.channel !== undefined) channels.delete(entry.channel);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }

  function plugin(name, args, onChannel) {
    return call("plugin:" + name, args, onChannel);
  }

  function frozenCopy(value) {
    var out = {};
    if (value && typeof value === "object") {
      Object.keys(value).forEach(function (key) { out[key] = value[key]; });
    }
    return Object.freeze(out);
  }

  var api = {
    config: frozenCopy(CONFIG),
    invoke: function (name, args) {
      if (typeof name !== "string" || name.indexOf("plugin:") === 0) {
        return Promise.reject("Command " + String(name) + " not found");
      }
      return call(name, args);
    },
    listen: function (event, handler) {
      var set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      var entry = function (payload) { handler(payload); };
      set.add(entry);
      return function unlisten() {
        var current = listeners.get(event);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) listeners.delete(event);
      };
    },
    dialog: Object.freeze({
      message: function (text, options) {
        var o = options || {};
        return plugin("dialog|message", { message: String(text), title: o.title, kind: o.kind });
      },
      open: function (options) {
        return plugin("dialog|open", options || {});
      },
      save: function (options) {
        return plugin("dialog|save", options || {});
      }
    }),
    opener: Object.freeze({
      openUrl: function (url) { return plugin("opener|open_url", { url: String(url) }); },
      revealItemInDir: function (path) {
        return plugin("opener|reveal_item_in_dir", { path: String(path) });
      }
    }),
    app: Object.freeze({
      getVersion: function () { return plugin("app|version", {}); }
    }),
    updater: Object.freeze({
      check: function () { return plugin("updater|check", {}); },
      downloadAndInstall: function (onEvent) {
        return plugin("updater|download_and_install", {}, function (message) {
          if (typeof onEvent === "function") onEvent(message);
        });
      }
    })
  };

  Object.defineProperty(window, "__TALVORN__", {
    value: Object.freeze(api), writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// Fills the first occurrence only, which is enough because each marker stands once in the
// template. A marker that is not found leaves the text unchanged without any error, so a renamed
// marker must be changed in both places.
void replace(std::string& text, std::string_view marker, const std::string& value) {
    std::size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), value);
}

// Gives a quoted and escaped JSON string, which JavaScript reads as a string literal: a"b becomes
// "a\"b". The markers in the template therefore stand without quotes of their own.
std::string literal(std::string_view text) {
    return json::to_compact_lossy(std::string(text));
}

}  // namespace

// The script is meant to run at the start of each document. It does nothing in a frame, in a
// window that already has the object or, under WebKit, on a foreign origin. Its call ids begin
// with a part made anew for each document, so a late answer to an earlier page finds no call and
// is dropped. `invoke` turns away "plugin:" names itself; those calls go through the object's own
// dialog, opener, app and updater members.
std::string page_interface_script(PageTransport transport, std::string_view secret,
                                  std::string_view app_origin, const nlohmann::json& page_config) {
    // A fresh copy for each script; the template itself stays untouched.
    std::string script(script_template);
    // Anything but an object becomes {}, so the page always finds an object in `config`. The
    // script freezes a copy of its top level only; nested values stay changeable.
    const nlohmann::json config = page_config.is_object() ? page_config : nlohmann::json::object();
    // The script compares this with "webkit" and takes the HTTP route for anything else. On that
    // route calls are held back until the event stream is open, since an answer sent earlier would
    // have no way to arrive.
    replace(script, "@TRANSPORT@", literal(transport == PageTransport::webkit ? "webkit" : "http"));
    // Stays a local variable of the script's function and is no member of the object. It is sent
    // with each call, and PageBridge::receive() drops calls whose secret differs from its own, so
    // both must be given the same one.
    replace(script, "@SECRET@", literal(secret));
    // Under WebKit this is compared as a whole with window.location.origin, so it must be written
    // as the browser writes it, without a slash at the end. The HTTP route does not look at it.
    replace(script, "@ORIGIN@", literal(app_origin));
    // Written directly and not through literal(), which would turn the object into a quoted
    // string.
    replace(script, "@CONFIG@", json::to_compact_lossy(config));
    return script;
}

}  // namespace talvorn::platform
