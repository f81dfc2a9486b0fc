#include "bridge_commands.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "talvorn/common/json/write.hpp"

// A stand-in for the application's command table until it is part of the build: a command
// answered from another thread ("echo"), a rejection ("fail"), an event ("emit"), and the pending
// deep link of the real deep-link code ("take_pending_link").
talvorn::platform::CommandHandler bridge_commands(talvorn::AppHandlePtr app,
                                                  std::shared_ptr<talvorn::app::Pending> pending) {
    using Json = nlohmann::json;
    using talvorn::platform::Reply;
    return [app, pending](const std::string& name, Json args, Reply reply) {
        if (name == "echo") {
            std::thread([args, reply] { reply({true, args.dump()}); }).detach();
        } else if (name == "fail") {
            reply({false, Json("the test command failed").dump()});
        } else if (name == "emit") {
            app->emit("test-event", args.value("payload", Json()).dump());
            reply({true, "null"});
        } else if (name == "take_pending_link") {
            auto action = talvorn::app::take_pending_link(*pending);
            reply({true, action ? talvorn::json::to_compact(*action) : std::string("null")});
        } else {
            return false;
        }
        return true;
    };
}
