/*
 * Drives PageBridge with JSON messages as a page would send them and reads back what it delivers.
 * A message with the right secret goes either to the command handler or to a plugin service, and
 * the outcome returns through the deliver function as JSON of type answer, channel or event. The
 * fakes answer before their calls return, so the tests can look at the recorder straight after
 * receive without waiting.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "talvorn/platform/page_bridge.hpp"

namespace talvorn::platform {
namespace {

using Json = nlohmann::json;

// Keeps the delivered texts in parsed form, in order of delivery. The mutex is there because the
// worker command replies from a second thread.
struct Recorder {
    std::mutex mutex;
    std::vector<Json> delivered;
    PageBridge::Deliver deliver() {
        // The function handed out holds a pointer to this recorder, so the recorder must outlive
        // the bridge that gets it.
        return [this](std::string text) {
            std::lock_guard lock(mutex);
            delivered.push_back(Json::parse(text));
        };
    }
    // Returns a copy made under the lock, so the caller can go through it while later deliveries
    // append to the original.
    std::vector<Json> all() {
        std::lock_guard lock(mutex);
        return delivered;
    }
};

class FakeOpener : public OpenerService {
  public:
    std::vector<std::string> opened;
    tl::expected<void, std::string> open_url(const std::string& a) override {
        opened.push_back(a);
        return {};
    }
    tl::expected<void, std::string> reveal(const std::string& p) override {
        // The path /missing selects the failure; it is not added to opened, so that list holds
        // successful calls only.
        if (p == "/missing") return tl::make_unexpected(std::string("Could not show /missing"));
        opened.push_back("reveal:" + p);
        return {};
    }
};

class FakeDialogs : public DialogService {
  public:
    std::vector<FileRequest> asked;
    void message(MessageRequest, std::function<void()> done) override { done(); }
    void open(FileRequest r, PathAnswer done) override {
        asked.push_back(r);
        done(std::optional<std::string>("/picked/game.exe"));
    }
    void save(FileRequest r, PathAnswer done) override {
        asked.push_back(r);
        // The empty optional is an answer without a path. The dialog test expects the bridge to
        // turn it into a null value with the call still answered.
        done(std::optional<std::string>());
    }
};

class FakeUpdater : public UpdaterService {
  public:
    void check(
        std::function<void(tl::expected<std::optional<std::string>, std::string>)> done) override {
        done(std::optional<std::string>(R"({"version":"0.18.0"})"));
    }
    void download_and_install(Channel progress,
                              std::function<void(tl::expected<void, std::string>)> done) override {
        // Both progress messages go out before done runs, and done then fails, so one call shows
        // the order of channel and answer as well as the passing on of an error.
        progress(R"({"event":"Started","data":{"contentLength":null}})");
        progress(R"({"event":"Finished"})");
        done(tl::make_unexpected(std::string("no space")));
    }
};

const std::string secret = "s3cret";

// Builds the text of one call. The id is any JSON value because calls may use a string or a
// number, and the secret can be replaced to test a refusal.
std::string message(const Json& id, const std::string& cmd, Json args = Json::object(),
                    const std::string& with_secret = secret) {
    return Json{{"secret", with_secret}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

struct Fixture {
    Recorder recorder;
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::vector<std::string> commands_seen;
    // The bridge must stay the last member: its initializer uses recorder, opener and dialogs, and
    // members are built in the order they are declared.
    PageBridge bridge{secret,
                      [this](const std::string& name, Json args, Reply reply) {
                          // The name is noted before any branch, so an empty commands_seen proves
                          // that the handler was not called at all.
                          commands_seen.push_back(name);
                          if (name == "sync") {
                              reply({true, args.dump()});
                          } else if (name == "worker") {
                              // The reply comes from another thread, but the join makes it happen
                              // before the handler returns, which answer_to relies on when it
                              // counts messages.
                              std::thread([reply] { reply({true, R"({"b":2,"a":1})"}); }).join();
                          } else if (name == "refuse") {
                              reply({false, Json("no game found").dump()});
                          } else if (name == "throws") {
                              throw std::runtime_error("boom");
                          } else {
                              // False tells the bridge that the name is unknown; it then gives the
                              // "not found" answer itself, without a reply from here.
                              return false;
                          }
                          return true;
                      },
                      ShellPlugins{dialogs, opener, std::make_shared<FakeUpdater>(), "0.17.0"},
                      recorder.deliver()};

    // Sends one call and returns its answer, requiring that exactly one message was delivered and
    // that it carries the call's id. A call that also sends channel messages cannot go through
    // here.
    Json answer_to(const Json& id, const std::string& cmd, Json args = Json::object()) {
        std::size_t before = recorder.all().size();
        EXPECT_TRUE(bridge.receive(message(id, cmd, args)));
        auto all = recorder.all();
        EXPECT_EQ(all.size(), before + 1) << cmd;
        // The ASSERT macros need a function that returns void, so the early exit is written by
        // hand. It keeps back() from being used on an empty list.
        if (all.size() != before + 1) return Json();
        EXPECT_EQ(all.back()["type"], "answer");
        EXPECT_EQ(all.back()["id"], id);
        return all.back();
    }
};

// A message that fails the secret or the shape check gets no answer, not even an error: receive
// returns false, nothing is delivered and the handler stays untouched. A cmd that is the number 5
// counts as a missing shape, like text that is no JSON or an array.
TEST(PageBridge, MessagesWithoutTheSecretOrAShapeAreDropped) {
    Fixture f;
    const std::string dropped[] = {
        message(1, "sync", {}, "wrong"),
        message(1, "sync", {}, ""),
        Json{{"id", 1}, {"cmd", "sync"}}.dump(),
        Json{{"secret", secret}, {"cmd", "sync"}}.dump(),
        Json{{"secret", secret}, {"id", 1}}.dump(),
        Json{{"secret", secret}, {"id", 1}, {"cmd", 5}}.dump(),
        "not json",
        "[1,2]",
    };
    for (const auto& m : dropped)
        EXPECT_FALSE(f.bridge.receive(m)) << m;
    EXPECT_TRUE(f.recorder.all().empty());
    EXPECT_TRUE(f.commands_seen.empty());
}

TEST(PageBridge, CommandAnswersCarryTheCallsId) {
    Fixture f;
    Json a = f.answer_to("doc-1", "sync", {{"x", "héllo"}});
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["value"], Json({{"x", "héllo"}}));

    // A numeric id comes back as a number. The worker writes its keys as b, a, but values are
    // compared after parsing, so the key order does not matter.
    a = f.answer_to(7, "worker");
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["value"], Json({{"a", 1}, {"b", 2}}));

    a = f.answer_to("doc-2", "refuse");
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["value"], "no game found");

    a = f.answer_to("doc-3", "nothing_like_it");
    EXPECT_EQ(a["value"], "Command nothing_like_it not found");

    // An exception from the handler does not leave receive; it becomes a failed answer with the
    // exception's text behind a fixed prefix.
    a = f.answer_to("doc-4", "throws");
    EXPECT_EQ(a["value"], "Task join error: boom");
}

TEST(PageBridge, OnlyTheGrantedPluginCallsAreReachable) {
    // The comparison covers the order too, so a newly granted call must be added here at the place
    // where the bridge lists it.
    EXPECT_EQ(
        PageBridge::granted_plugin_calls(),
        (std::vector<std::string>{"plugin:app|version", "plugin:dialog|message",
                                  "plugin:dialog|open", "plugin:dialog|save",
                                  "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                                  "plugin:updater|check", "plugin:updater|download_and_install"}));
    Fixture f;
    // The last name has the prefix of a granted call but no call name, which shows that a name
    // must match in full.
    for (const char* cmd : {"plugin:deep-link|register", "plugin:deep-link|get_current",
                            "plugin:single-instance|x", "plugin:shell|execute", "plugin:app|"}) {
        Json a = f.answer_to("id", cmd);
        EXPECT_EQ(a["ok"], false);
        EXPECT_EQ(a["value"], std::string("Command ") + cmd + " not allowed");
    }
    // Refused plugin names are not passed on to the command handler, which could otherwise answer
    // them as ordinary commands.
    EXPECT_TRUE(f.commands_seen.empty());
    EXPECT_EQ(f.answer_to("v", "plugin:app|version")["value"], "0.17.0");
}

// A url of the wrong type or a missing one is still answered, with ok false, since the message
// itself had a valid shape.
TEST(PageBridge, TheOpenerTakesOnlyWebMailAndPhoneAddresses) {
    Fixture f;
    struct Case {
        Json args;
        bool opened;
    };
    const Case cases[] = {
        {{{"url", "https://hub.example/mod/x"}}, true},
        {{{"url", "mailto:someone@example.org"}}, true},
        {{{"url", "tel:+441234"}}, true},
        {{{"url", "javascript:alert(1)"}}, false},
        {{{"url", "file:///etc/passwd"}}, false},
        {{{"url", "talvorn://mod/x"}}, false},
        {{{"url", 5}}, false},
        {Json::object(), false},
    };
    for (const auto& c : cases) {
        Json a = f.answer_to("o", "plugin:opener|open_url", c.args);
        EXPECT_EQ(a["ok"], c.opened) << c.args;
    }
    // Exactly the three accepted addresses reached the service, in call order, so the refusals
    // took place in front of it.
    EXPECT_EQ(f.opener->opened,
              (std::vector<std::string>{"https://hub.example/mod/x", "mailto:someone@example.org",
                                        "tel:+441234"}));
    Json refused = f.answer_to("o", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_EQ(refused["value"],
              "Not allowed to open file:///etc/passwd: only http, https, mailto and tel addresses "
              "can be opened");
    EXPECT_EQ(f.answer_to("r", "plugin:opener|reveal_item_in_dir", {{"path", "/missing"}})["value"],
              "Could not show /missing");
}

TEST(PageBridge, DialogCallsPassTheirFiltersAndAnswerThePath) {
    Fixture f;
    Json a = f.answer_to("d", "plugin:dialog|open",
                         {{"title", "Choose the game"},
                          {"filters", {{{"name", "Executable"}, {"extensions", {"exe"}}}}}});
    EXPECT_EQ(a["value"], "/picked/game.exe");
    ASSERT_EQ(f.dialogs->asked.size(), 1u);
    EXPECT_FALSE(f.dialogs->asked[0].directory);
    ASSERT_EQ(f.dialogs->asked[0].filters.size(), 1u);
    EXPECT_EQ(f.dialogs->asked[0].filters[0].name, "Executable");
    EXPECT_EQ(f.dialogs->asked[0].filters[0].extensions, std::vector<std::string>{"exe"});

    EXPECT_EQ(f.answer_to("s", "plugin:dialog|save", {{"defaultPath", "/tmp/x.zip"}})["value"],
              Json());
    EXPECT_EQ(f.answer_to("m", "plugin:dialog|message", {{"message", "hi"}})["value"], Json());

    // Filters of the wrong type fail with a message that names both the call and the argument, so
    // the page gets an answer it can show.
    Json bad = f.answer_to("d", "plugin:dialog|open", {{"filters", "exe"}});
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["value"], "invalid args for plugin:dialog|open: `filters` must be a list");
}

TEST(PageBridge, UpdaterProgressGoesToTheCallsChannelBeforeItsAnswer) {
    Fixture f;
    EXPECT_EQ(f.answer_to("c", "plugin:updater|check")["value"], Json({{"version", "0.18.0"}}));
    // answer_to would fail here, because this one call delivers three messages.
    ASSERT_TRUE(f.bridge.receive(
        message("i", "plugin:updater|download_and_install", {{"channel", "ch-1"}})));
    auto all = f.recorder.all();
    // Index 0 is the answer to the check above, 1 and 2 are the channel messages, and 3 is the
    // answer to the install.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], Json::parse(R"({"type":"channel","channel":"ch-1","message":
                                     {"event":"Started","data":{"contentLength":null}}})"));
    EXPECT_EQ(all[2]["message"]["event"], "Finished");
    EXPECT_EQ(all[3], Json::parse(R"({"type":"answer","id":"i","ok":false,"value":"no space"})"));
}

TEST(PageBridge, EventsCarryTheirNameAndPayload) {
    Fixture f;
    // The payload is given as JSON text and must arrive as an object inside the event, not as a
    // quoted string.
    f.bridge.emit("talvorn-link", R"({"kind":"update"})");
    auto all = f.recorder.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(
        all[0],
        Json::parse(R"({"type":"event","event":"talvorn-link","payload":{"kind":"update"}})"));
}

TEST(PageBridge, RunSecretsAreFreshAndLong) {
    std::string a = make_run_secret(), b = make_run_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    // A string that matches in its first 63 characters is still a different secret, so the length
    // has to count.
    EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
}

}  // namespace
}  // namespace talvorn::platform
