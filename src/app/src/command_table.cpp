/*
 * Builds the list of commands the page can call and keeps it searchable by name.
 * make_command_table gives a TableBuilder one row per command and hands the rows to CommandTable,
 * whose constructor checks each body against its declared arguments and refuses repeated names.
 * Lookups binary-search a sorted name index that refers to positions in the command list. Commands
 * are shared constant objects, so set_body swaps in a new one instead of changing one that a
 * running call may still hold.
 */
#include "talvorn/app/command_table.hpp"

#include "talvorn/app/deep_links.hpp"
#include "talvorn/common/install_progress.hpp"
#include "talvorn/crash/crash_list.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/crash/crash_upload.hpp"
#include "talvorn/crash/session_log.hpp"
#include "talvorn/game/game_location.hpp"
#include "talvorn/game/game_running.hpp"
#include "talvorn/game/launch.hpp"
#include "talvorn/game/runtime_install.hpp"
#include "talvorn/game/runtime_verify.hpp"
#include "talvorn/game/set_aside.hpp"
#include "talvorn/game/tools.hpp"
#include "talvorn/game/ue4ss_mods.hpp"
#include "talvorn/game/ue4ss_settings.hpp"
#include "talvorn/game/unsupported_mods.hpp"
#include "talvorn/hub/code_mod_commands.hpp"
#include "talvorn/hub/code_mod_status.hpp"
#include "talvorn/hub/hub_auth.hpp"
#include "talvorn/hub/hub_install.hpp"
#include "talvorn/hub/hub_passthrough.hpp"
#include "talvorn/hub/hub_profiles.hpp"
#include "talvorn/hub/hub_state.hpp"
#include "talvorn/hub/launch_sync.hpp"
#include "talvorn/hub/lobby_join.hpp"
#include "talvorn/hub/official_maps.hpp"
#include "talvorn/hub/session_check.hpp"
#include "talvorn/hub/update_checks.hpp"
#include "talvorn/hub/verify_stamps.hpp"
#include "talvorn/preflight/file_checks.hpp"
#include "talvorn/preflight/update_checks.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "talvorn/app/changelog.hpp"
#include "talvorn/build_config.hpp"
#include "talvorn/game/settings.hpp"

namespace talvorn::app {

std::string_view to_string(ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
            return "text";
        case ArgKind::optional_text:
            return "optional text";
        case ArgKind::flag:
            return "flag";
        case ArgKind::index:
            return "index";
        case ArgKind::optional_json:
            return "optional JSON";
        case ArgKind::settings:
            return "settings";
        case ArgKind::app:
            return "application handle";
    }
    // Reached by a value that no case names. With no default label, a compiler can warn when a new
    // enumerator is missing above.
    return "?";
}

std::string_view to_string(Route route) {
    switch (route) {
        case Route::sync:
            return "sync";
        case Route::async:
            return "async";
        case Route::async_no_pool:
            return "async, no pool";
    }
    return "?";
}

namespace {

// Key and kind must both match: an argument keyed `task` of another kind goes to the body like an
// ordinary one.
bool is_task_arg(const ArgSpec& arg) {
    return arg.key == "task" && arg.kind == ArgKind::optional_text;
}

// The kinds a body must take: the declared arguments without `task`.
std::vector<ArgKind> body_params(const CommandSpec& spec) {
    // The declared order is kept, because bodies receive their values by position. For
    // install_tool, declared as app, id, task, the result is app, text.
    std::vector<ArgKind> out;
    for (const auto& arg : spec.args) {
        if (!is_task_arg(arg)) out.push_back(arg.kind);
    }
    return out;
}

// Number, order and kind must all agree: a body taking (text, flag) fails for a command declared
// (flag, text). Throwing here makes such a mismatch stop the building of the table instead of
// showing up at the page's first call.
void check_body(const CommandSpec& spec, const Body& body) {
    if (!body.call || body.params != body_params(spec)) {
        throw std::logic_error(fmt::format(
            "command table: the body of {} does not take its declared arguments", spec.name));
    }
}

}  // namespace

// Moves each row into a shared constant object, so a command can later be replaced but not altered
// in place. A body that does not fit or a repeated name throws, and then no table exists.
CommandTable::CommandTable(std::vector<Command> commands) {
    commands_.reserve(commands.size());
    for (auto& command : commands) {
        check_body(command.spec, command.body);
        // Cleared first, so that the position comes from the declared arguments alone, whatever
        // the row brought along. It counts within the full declared list: for install_tool (app,
        // id, task) it is 2. The dispatch uses it to pull the task out of the values it has read.
        command.task_arg.reset();
        for (std::size_t i = 0; i < command.spec.args.size(); ++i) {
            if (is_task_arg(command.spec.args[i])) command.task_arg = i;
        }
        commands_.push_back(std::make_shared<const Command>(std::move(command)));
    }
    // The commands keep the order of their rows and just this index gets sorted, so the stored
    // positions stay right.
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        by_name_.emplace_back(commands_[i]->spec.name, i);
    }
    // Pairs compare by name first, which puts equal names side by side, so comparing neighbours
    // finds every duplicate. The binary searches in find_shared and set_body depend on the same
    // order.
    std::sort(by_name_.begin(), by_name_.end());
    for (std::size_t i = 1; i < by_name_.size(); ++i) {
        if (by_name_[i].first == by_name_[i - 1].first) {
            throw std::logic_error(
                fmt::format("command table: {} is declared twice", by_name_[i].first));
        }
    }
}

// The result shares ownership, so a caller can go on running the command after set_body has
// replaced it in the table.
std::shared_ptr<const Command> CommandTable::find_shared(std::string_view name) const {
    auto it =
        std::lower_bound(by_name_.begin(), by_name_.end(), name,
                         [](const auto& entry, std::string_view n) { return entry.first < n; });
    // The search yields the first name not less than the wanted one, so equality still has to be
    // tested. Looking for "hub" in the full table lands on "hub_api", which is a miss.
    if (it == by_name_.end() || it->first != name) return nullptr;
    return commands_[it->second];
}

// The shared pointer ends with this call, so the result is valid while the table itself still
// holds the command. A set_body on the same name replaces it; use find_shared where the command
// must last longer.
const Command* CommandTable::find(std::string_view name) const {
    return find_shared(name).get();
}

// An unknown name answers false and changes nothing. A body that does not fit throws before the
// slot is touched, so the old command stays in use.
bool CommandTable::set_body(std::string_view name, Body body) {
    auto it =
        std::lower_bound(by_name_.begin(), by_name_.end(), name,
                         [](const auto& entry, std::string_view n) { return entry.first < n; });
    if (it == by_name_.end() || it->first != name) return false;
    auto& slot = commands_[it->second];
    check_body(slot->spec, body);
    // The copy keeps the specification and the task position, which both remain right because just
    // the body changes. Name and slot stay the same too, so the index needs no new sorting. Calls
    // that already hold the old pointer finish with the old body.
    Command replaced = *slot;
    replaced.body = std::move(body);
    slot = std::make_shared<const Command>(std::move(replaced));
    return true;
}

namespace {

// Shorthands for the rows below. The key is what the page sends, and the kind decides how the
// dispatch reads it: the optional kinds accept an absent or null value, while text, flag, index
// and settings need their key. The application handle is supplied by the dispatch and not looked
// up in the page's arguments.
constexpr ArgSpec app_arg{"app", ArgKind::app};
constexpr ArgSpec task_arg{"task", ArgKind::optional_text};
constexpr ArgSpec text(std::string_view key) {
    return {key, ArgKind::text};
}
constexpr ArgSpec optional_text(std::string_view key) {
    return {key, ArgKind::optional_text};
}
constexpr ArgSpec flag(std::string_view key) {
    return {key, ArgKind::flag};
}
constexpr ArgSpec index(std::string_view key) {
    return {key, ArgKind::index};
}
constexpr ArgSpec optional_json(std::string_view key) {
    return {key, ArgKind::optional_json};
}
constexpr ArgSpec settings(std::string_view key) {
    return {key, ArgKind::settings};
}

// A sync body runs on the thread that dispatches the call and holds it until the body returns.
// Work that may take long, such as a download, belongs on async.
constexpr Route sync = Route::sync;
constexpr Route async = Route::async;

// The steps around every start of the game, the launch command's and the lobby join's: the
// session log kept for crash reports, the hub mods brought in line, the set-aside watcher.
game::LaunchHooks app_launch_hooks() {
    // Starts from the hub's hooks and sets just the session log step, so whatever else
    // hub_launch_hooks provides stays in place.
    game::LaunchHooks hooks = hub::hub_launch_hooks();
    hooks.keep_session_log = [] { crash::keep_session_log(); };
    return hooks;
}

}  // namespace

// The parameter kinds come from the declaration itself, so this body passes check_body for the
// same specification. Arguments are still read before the call, so a call with a missing key gets
// that error and not this text. The text is formatted here once and captured, which leaves no
// reference to `spec` in the body.
Body not_available(const CommandSpec& spec) {
    Body body;
    body.params = body_params(spec);
    body.call = [text = fmt::format("{} is not available in this build", spec.name)](
                    std::vector<ArgValue>&) -> Outcome { return tl::make_unexpected(text); };
    return body;
}

namespace {

// Collects rows in the order of the add calls. Since take moves them out, a builder serves for one
// table.
class TableBuilder {
  public:
    // The row of one command. Without a body it is not available in this build; connecting
    // one is a matter of passing `body_of(the_function)` here.
    void add(std::string_view name, Route route, std::vector<ArgSpec> args,
             std::optional<Body> body = std::nullopt) {
        Command command;
        // The specification is completed before the body is chosen, because not_available reads
        // the name and arguments from it. The comparison marks game_is_running as the one command
        // that answers false when its call faults, where others answer with an error.
        command.spec = CommandSpec{name, route, std::move(args), name == "game_is_running"};
        command.body = body ? std::move(*body) : not_available(command.spec);
        commands_.push_back(std::move(command));
    }

    std::vector<Command> take() { return std::move(commands_); }

  private:
    std::vector<Command> commands_;
};

}  // namespace

// The bodies outlive this function, so they capture their sources by value and not by reference. A
// lambda's parameters must follow the declared arguments without `task`; otherwise the constructor
// at the end throws.
CommandTable make_command_table(const CommandSeams& seams) {
    // An empty site address selects the one from the build settings.
    const std::string site = seams.site_url.empty() ? std::string(build::site_url) : seams.site_url;
    const auto changelog_limit = seams.changelog_time_limit;
    const game::ReleaseServer releases = seams.release_server;
    // Tools use the same release root as the other downloads, so seams that name another server
    // redirect both.
    game::ToolServer tools;
    tools.release_root = releases.root;

    TableBuilder t;
    // Application shell: deep links, changelog.
    t.add("take_pending_link", sync, {},
          body_of([pending = seams.pending] { return take_pending_link(*pending); }));
    // The one row with this route. The dispatch treats it like async, so the blocking request does
    // not hold up the thread that dispatches.
    t.add("fetch_changelog", Route::async_no_pool,
          {optional_text("product"), optional_text("since")},
          body_of([site, changelog_limit](std::optional<std::string> product,
                                          std::optional<std::string> since) {
              return fetch_changelog(product, since, site, changelog_limit);
          }));

    // Game installation, settings and modding runtime.
    t.add("get_settings", sync, {}, body_of(game::get_settings));
    t.add("save_settings", sync, {settings("settings")}, body_of(game::save_settings));
    t.add("detect_game", sync, {}, body_of([] { return game::detect_game(); }));
    t.add("get_install_status", sync, {}, body_of([] { return game::get_install_status(); }));
    t.add("set_install_path", sync, {optional_text("path")},
          body_of([](std::optional<std::string> path) { return game::set_install_path(path); }));
    t.add("check_install_path", sync, {text("path")},
          body_of([](std::string path) { return game::check_install_path(path); }));
    t.add("get_build_info", sync, {}, body_of([] { return game::get_build_info(); }));
    t.add("check_modpack_update", async, {},
          body_of([releases] { return game::check_modpack_update(releases); }));
    // The `task` argument is declared but is no parameter of the lambda: the dispatch removes it
    // and runs the body inside the transfer scope for that task. The default code mods come in
    // through a hook, which carries its own copy of the release server.
    t.add("install_modpack", async, {app_arg, task_arg}, body_of([releases](AppHandlePtr app) {
              game::InstallHooks hooks;
              hooks.install_default_code_mods = [releases] {
                  return hub::code_mods_install_defaults({releases});
              };
              return game::install_modpack(app.get(), hooks, releases);
          }));
    t.add("verify_install", sync, {}, body_of([] { return game::verify_install(); }));
    t.add("set_modpack_enabled", sync, {flag("enabled")},
          body_of([](bool enabled) { return game::set_modpack_enabled(enabled); }));
    t.add("uninstall_modpack", sync, {}, body_of([] { return game::uninstall_modpack(); }));
    t.add("set_ue4ss_console", sync, {flag("show")},
          body_of([](bool show) { return game::set_ue4ss_console(show); }));
    t.add("get_mods", sync, {}, body_of([] { return game::get_mods(); }));
    t.add("toggle_mod", sync, {text("name"), flag("enabled")},
          body_of([](std::string name, bool enabled) { return game::toggle_mod(name, enabled); }));
    t.add("unsupported_mods", async, {}, body_of([] { return game::unsupported_mods(); }));
    t.add("unsupported_set_aside", async, {},
          body_of([] { return game::unsupported_set_aside(); }));
    t.add("unsupported_restore", async, {}, body_of([] { return game::unsupported_restore(); }));
    t.add("set_aside_status", sync, {}, body_of([] { return game::set_aside_status(); }));
    t.add("preflight_check", async, {app_arg}, body_of([releases](AppHandlePtr app) {
              preflight::PreflightSources sources;
              sources.release_server = releases;
              return preflight::preflight_check(std::move(app), sources);
          }));
    t.add("preflight_verify", async, {app_arg},
          body_of([](AppHandlePtr app) { return preflight::preflight_verify(std::move(app)); }));
    // The hooks are made anew at each launch, not once when the table is built.
    t.add("launch_game", sync, {}, body_of([] { return game::launch_game(app_launch_hooks()); }));
    t.add("game_is_running", async, {}, body_of([] { return game::game_is_running(); }));
    t.add("get_tools", async, {}, body_of([tools] { return game::get_tools(tools); }));
    t.add("install_tool", async, {app_arg, text("id"), task_arg},
          body_of([tools](AppHandlePtr app, std::string id) {
              return game::install_tool(id, app.get(), tools);
          }));
    t.add("launch_tool", sync, {text("id")},
          body_of([](std::string id) { return game::launch_tool(id); }));
    t.add("uninstall_tool", sync, {text("id")},
          body_of([](std::string id) { return game::uninstall_tool(id); }));

    // Hub client and mod installation.
    t.add("hub_auth_start", async, {}, body_of([] { return hub::hub_auth_start(); }));
    t.add("hub_auth_poll", async, {}, body_of([] { return hub::hub_auth_poll(); }));
    t.add("hub_auth_status", sync, {}, body_of([] { return hub::stored_hub_user(); }));
    t.add("hub_session_check", async, {}, body_of([] { return hub::hub_session_check(); }));
    t.add("hub_sign_out", sync, {}, body_of([] { return hub::hub_sign_out(); }));
    t.add("hub_api", async, {text("method"), text("path"), optional_json("body")},
          body_of([](std::string method, std::string path, std::optional<nlohmann::json> body) {
              return hub::hub_api(method, path, body);
          }));
    t.add("hub_state", sync, {}, body_of([] { return hub::hub_state(); }));
    t.add("hub_install", async, {app_arg, text("slug"), optional_text("releaseId"), task_arg},
          body_of([releases](AppHandlePtr app, std::string slug,
                             std::optional<std::string> release_id) {
              // Made for each call, because the waiting hook reports to the application of this
              // call. The hook holds the shared handle by value, so the application stays alive as
              // long as the hook does.
              hub::HubInstallSources sources;
              sources.release_key = releases.release_key;
              sources.code_mods = {releases};
              // Another process (a headless map install) changing the hub mods: the page shows
              // that this install waits for it, as the headless mode's progress file does.
              sources.change_wait.on_wait = [app] {
                  emit_install_progress(app.get(), "waiting", hub::hub_change_waiting_text, 0);
              };
              return hub::hub_install(slug, release_id, sources);
          }));
    t.add("hub_uninstall", async, {text("slug")}, body_of(hub::hub_uninstall));
    t.add("hub_set_order", async, {text("slug"), index("index")}, body_of(hub::hub_set_order));
    t.add("hub_set_enabled", async, {text("slug"), flag("enabled")}, body_of(hub::hub_set_enabled));
    t.add("hub_profile_create", async, {text("name"), flag("copyActive")},
          body_of(hub::hub_profile_create));
    t.add("hub_profile_switch", async, {text("name")}, body_of(hub::hub_profile_switch));
    t.add("hub_profile_delete", async, {text("name")}, body_of(hub::hub_profile_delete));
    t.add("hub_check_conflicts", async, {}, body_of([] { return hub::hub_check_conflicts(); }));
    t.add("hub_check_updates", async, {}, body_of([] { return hub::hub_check_updates(); }));
    t.add("hub_verify_installed", async, {}, body_of([] { return hub::hub_verify_installed(); }));
    t.add("hub_missing_files", async, {}, body_of([] { return hub::hub_missing_files(); }));
    // Built once and copied into the two map commands below. They share sources and installer and
    // differ in the flag, true for the Halo 2 maps, and in the function that reports their
    // progress.
    const hub::OfficialMapsSources official_maps{
        {releases},
        hub::hub_mod_installer(
            hub::HubInstallSources{.release_key = releases.release_key, .code_mods = {releases}})};
    t.add("hub_install_multiplayer", async, {app_arg}, body_of([official_maps](AppHandlePtr app) {
              return hub::install_official_maps(
                  false,
                  [app](std::string_view message, float fraction) {
                      hub::report_multiplayer_progress(app.get(), message, fraction);
                  },
                  official_maps);
          }));
    t.add("hub_install_halo2_maps", async, {app_arg}, body_of([official_maps](AppHandlePtr app) {
              return hub::install_official_maps(
                  true,
                  [app](std::string_view message, float fraction) {
                      hub::report_halo2_maps_progress(app.get(), message, fraction);
                  },
                  official_maps);
          }));
    // Joining a lobby can start the game, so it gets the same launch hooks as launch_game. A step
    // added to app_launch_hooks therefore reaches both ways of starting.
    t.add("hub_join_lobby", async, {text("lobby")}, body_of([](std::string lobby) {
              hub::LobbyJoinSeams seams;
              seams.hooks = app_launch_hooks();
              return hub::hub_join_lobby(lobby, seams);
          }));
    t.add("code_mods_status", async, {},
          body_of([releases] { return hub::code_mods_status(releases); }));
    t.add("code_mods_install", async, {app_arg, text("id"), task_arg},
          body_of([releases](AppHandlePtr, std::string id) {
              return hub::code_mods_install(id, {releases});
          }));
    t.add("code_mods_install_defaults", async, {},
          body_of([releases] { return hub::code_mods_install_defaults({releases}); }));

    // Crash reporting.
    t.add("crash_list", async, {}, body_of([] { return crash::crash_list(); }));
    t.add("crash_folders_found", async, {}, body_of([] { return crash::crash_folders_found(); }));
    t.add("crash_send", async, {text("id")},
          body_of([](std::string id) { return crash::crash_send(id); }));
    t.add("crash_send_dump", async, {text("id")},
          body_of([](std::string id) { return crash::crash_send_dump(id); }));
    t.add("crash_dismiss", sync, {text("id")}, body_of(crash::crash_dismiss));
    t.add("crash_decline_dump", sync, {text("id")}, body_of(crash::crash_decline_dump));

    // The rows are checked here, so a wrong declaration or a repeated name throws out of
    // make_command_table before any command can run.
    return CommandTable(t.take());
}

}  // namespace talvorn::app
