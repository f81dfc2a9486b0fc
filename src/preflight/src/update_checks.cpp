/*
 * Compares what is installed (the core, the signed code mods and the hub mods) with what the
 * servers offer, and gathers the result in one report while rows tell the caller how far it is.
 * Three checks run side by side, and the hub check spreads its mods over further workers that
 * claim them by a shared index. Findings reach the report through two locked sinks, so the report
 * may be read without a lock only after the checks are joined. The scan for unsupported mods, the
 * sorting and the time stamp follow that join. A failed check becomes a row and, for the three
 * update checks, normally an unreachable entry, while the others carry on.
 */
#include "talvorn/preflight/update_checks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "talvorn/game/game_paths.hpp"
#include "talvorn/hub/code_mod_records.hpp"
#include "talvorn/hub/code_mod_set.hpp"
#include "talvorn/hub/code_mod_status.hpp"

namespace talvorn::preflight {

namespace fs = std::filesystem;

namespace {

// The labels are shared because a row is sent again for each state, from pending to its result,
// and must read the same each time.
constexpr const char* core_label = "TALVORN core (UE4SS)";
constexpr const char* code_label = "Code mods (the signed set)";
constexpr const char* unsupported_label = "Mods TALVORN did not install";

// The prefix keeps a hub mod's key apart from the fixed keys: a mod with the slug "core" gets
// "content:core". A mod's pending, running and result rows must all take their key from here, or
// they would no longer match.
std::string content_key(const hub::InstalledHubMod& mod) {
    return "content:" + mod.slug;
}

// Runs one check; whatever escapes it is handed to `failed` with its text, since an exception
// leaving a thread's function ends the process.
template <class Check, class Failed>
void guarded(Check&& check, Failed&& failed) noexcept {
    try {
        check();
    } catch (...) {
        // The text is taken inside the handler because std::current_exception answers null once
        // the handler has been left.
        const std::string text = fault_text(std::current_exception());
        try {
            failed(text);
        } catch (...) {
            // Nothing more can be told.
        }
    }
}

// Ends in one of three rows: fail when the server gives no status, warn with an item when a newer
// version can replace an installed one, ok otherwise. The running row has already been sent by
// check_core_update, which also catches what is thrown here.
void core_update(const ProgressCallback& progress, const ItemSink& add_item,
                 const UnreachableSink& add_unreachable, const PreflightSources& sources) {
    auto status = game::check_modpack_update(sources.release_server);
    if (!status) {
        emit_preflight_row(progress, group_updates, "core", core_label, state_fail, status.error());
        add_unreachable("the release server: " + status.error());
        return;
    }
    // Both conditions are needed, since the row and the item use the installed version. With 1.2
    // installed and 1.3 offered the row reads "1.2 → 1.3"; with nothing installed the code falls
    // through to the ok row, which says "not installed".
    if (status->update_available && status->installed_version) {
        emit_preflight_row(
            progress, group_updates, "core", core_label, state_warn,
            fmt::format("{} → {}", *status->installed_version, status->latest_version));
        // The last two values are the release id and the repair flag, which the hub mods alone
        // fill in.
        add_item({"core", "modpack", core_label, status->installed_version, status->latest_version,
                  std::nullopt, false});
        return;
    }
    emit_preflight_row(progress, group_updates, "core", core_label, state_ok,
                       status->installed_version ? "v" + *status->installed_version
                                                 : std::string("not installed"));
}

// What the code-mod check compares: the verified set and the game's Mods folder.
struct CodeModSource {
    hub::SignedCodeModSet set;
    fs::path mods_folder;
};

// Gathers both sides of the comparison or gives the first reason why it can't be made. The set
// comes before the game, so a server error is the one reported when the game is missing too.
tl::expected<CodeModSource, std::string> code_mod_source(const PreflightSources& sources) {
    auto set = hub::fetch_signed_code_mod_set(sources.release_server);
    if (!set) return tl::make_unexpected(set.error());
    // A fetch can succeed and still carry a set whose signature did not verify. Stopping here
    // keeps the versions of such a set out of the comparison and out of the report.
    if (!set->signature_verified) {
        return tl::make_unexpected(std::string("the signed code-mod set does not verify"));
    }
    auto install = game::detect_install(sources.search);
    if (!install) return tl::make_unexpected(std::string("Game not found"));
    // The folder is only composed from the install root here; nothing at this point tests that it
    // exists.
    return CodeModSource{std::move(*set), game::binaries_dir(install->root) / "ue4ss" / "Mods"};
}

// Sends one row per listed mod under "code:" plus its id, and then settles the group's own row,
// "code", with the number of mods behind. When the source can't be had, the group row fails and no
// mod rows are sent.
void code_mods_updates(const ProgressCallback& progress, const ItemSink& add_item,
                       const UnreachableSink& add_unreachable, const PreflightSources& sources) {
    auto source = code_mod_source(sources);
    if (!source) {
        emit_preflight_row(progress, group_updates, "code", code_label, state_fail, source.error());
        add_unreachable("the signed code-mod set: " + source.error());
        return;
    }
    const auto records = hub::load_code_mod_records();
    std::size_t behind = 0;
    for (auto& mod :
         hub::list_code_mod_updates(source->set.manifest.mods, source->mods_folder, records)) {
        const std::string key = "code:" + mod.id;
        if (mod.update) {
            ++behind;
            // An empty installed version is shown as a question mark, for example "? → 1.2", so
            // the arrow always has something on its left.
            emit_preflight_row(
                progress, group_updates, key, mod.id, state_warn,
                fmt::format("{} → {}", mod.installed.empty() ? "?" : mod.installed, mod.latest));
            // The item leaves the version unset instead of passing on an empty text, so a reader
            // of the report can tell that no version is known.
            std::optional<std::string> installed;
            if (!mod.installed.empty()) installed = mod.installed;
            add_item(
                {"code", mod.id, mod.id, std::move(installed), mod.latest, std::nullopt, false});
        } else {
            emit_preflight_row(progress, group_updates, key, mod.id, state_ok, "v" + mod.installed);
        }
    }
    // Sent after the loop because the count is final only then. A list without mods leaves the
    // count at 0 and ends as "all current".
    if (behind > 0) {
        emit_preflight_row(progress, group_updates, "code", code_label, state_warn,
                           fmt::format("{} behind", behind));
    } else {
        emit_preflight_row(progress, group_updates, "code", code_label, state_ok, "all current");
    }
}

// Checks one hub mod; answers whether the check failed.
bool check_one_mod(const ProgressCallback& progress, const ItemSink& add_item,
                   const hub::InstalledHubMod& mod, const ModUpdateCheck& check) {
    const std::string key = content_key(mod);
    emit_preflight_row(progress, group_updates, key, mod.name, state_running);
    auto update = check(mod);
    // The answer has two layers: the outer one holds an error, the inner one is empty when the mod
    // is current. The outer layer has to be tested first. An update that is found is not a
    // failure, so that path answers false.
    if (!update) {
        emit_preflight_row(progress, group_updates, key, mod.name, state_fail, update.error());
        return true;
    }
    if (!*update) {
        emit_preflight_row(progress, group_updates, key, mod.name, state_ok, "v" + mod.version);
        return false;
    }
    const hub::UpdateItem& item = **update;
    // A repair offers a release again because files are missing, so an arrow between versions
    // would mislead. The row then reads, for example, "v1.2 again: files missing".
    const bool repair = item.repair.has_value();
    emit_preflight_row(progress, group_updates, key, mod.name, state_warn,
                       repair
                           ? fmt::format("v{} again: files missing", item.latest_version)
                           : fmt::format("{} → {}", item.installed_version, item.latest_version));
    add_item({"content", item.slug, item.name, item.installed_version, item.latest_version,
              item.latest_release_id, repair});
    return false;
}

// Takes mods by the shared index until none is left.
void check_updates_worker(const ProgressCallback& progress, const ItemSink& add_item,
                          const std::vector<hub::InstalledHubMod>& mods,
                          const ModUpdateCheck& check, std::atomic<std::size_t>& next,
                          std::atomic<std::size_t>& failures) {
    for (;;) {
        // fetch_add answers the value before the addition, so no two workers get the same mod.
        // With two mods, indexes 0 and 1 are work and any later index ends the worker that drew
        // it; an empty list ends each worker at its first draw.
        const std::size_t at = next.fetch_add(1);
        if (at >= mods.size()) return;
        const hub::InstalledHubMod& mod = mods[at];
        bool failed = false;
        // The guard sits inside the loop, so a check that throws costs its own mod and the worker
        // goes on to the next.
        guarded([&] { failed = check_one_mod(progress, add_item, mod, check); },
                [&](const std::string& text) {
                    // Set before the row is sent: if sending throws as well, the mod still counts
                    // as failed.
                    failed = true;
                    emit_preflight_row(progress, group_updates, content_key(mod), mod.name,
                                       state_fail, text);
                });
        // Errors that were returned and exceptions that were caught meet here, so a mod is counted
        // at most once.
        if (failed) failures.fetch_add(1);
    }
}

// The rank of an item in the report: core, code, then the hub mods in installed order.
std::size_t rank_of(const PreflightItem& item, const std::vector<hub::InstalledHubMod>& mods) {
    if (item.kind == "core") return 0;
    if (item.kind == "code") return 1;
    auto found = std::find_if(mods.begin(), mods.end(),
                              [&](const hub::InstalledHubMod& mod) { return mod.slug == item.id; });
    // With installed mods a and b, a ranks 2 and b ranks 3. A slug that is not in the list ranks
    // 2, beside the first mod.
    return 2 + (found == mods.end() ? 0 : static_cast<std::size_t>(found - mods.begin()));
}

// Starts the job on a thread of its own; when no thread can be made, runs it on this one, so the
// work is done either way and every started thread can be joined.
std::optional<std::thread> start_or_run(const std::function<void()>& job) {
    try {
        return std::thread(job);
    } catch (const std::system_error&) {
        // The caller waits here until the job is done. If no worker thread can be made for the hub
        // mods, the first job goes through the whole list and the later ones find nothing left.
        job();
        return std::nullopt;
    }
}

// An empty entry stands for a job that already ran on the calling thread. The others must be
// joined before the vector goes, since destroying a joinable std::thread ends the process, and
// because the jobs hold references to the caller's locals.
void join_all(std::vector<std::optional<std::thread>>& threads) {
    for (auto& thread : threads) {
        if (thread) thread->join();
    }
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
    // huge time; it becomes 0 instead.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Sends the running row and keeps exceptions off the thread. A thrown fault is reported in the
// same form as an error that core_update returns: a fail row and an unreachable entry.
void check_core_update(const ProgressCallback& progress, const ItemSink& add_item,
                       const UnreachableSink& add_unreachable, const PreflightSources& sources) {
    emit_preflight_row(progress, group_updates, "core", core_label, state_running);
    guarded([&] { core_update(progress, add_item, add_unreachable, sources); },
            [&](const std::string& text) {
                emit_preflight_row(progress, group_updates, "core", core_label, state_fail, text);
                add_unreachable("the release server: " + text);
            });
}

// If the check throws partway, the mod rows and items it has already sent stay, and the group row
// turns to fail.
void check_code_mods_updates(const ProgressCallback& progress, const ItemSink& add_item,
                             const UnreachableSink& add_unreachable,
                             const PreflightSources& sources) {
    emit_preflight_row(progress, group_updates, "code", code_label, state_running);
    guarded([&] { code_mods_updates(progress, add_item, add_unreachable, sources); },
            [&](const std::string& text) {
                emit_preflight_row(progress, group_updates, "code", code_label, state_fail, text);
                add_unreachable("the signed code-mod set: " + text);
            });
}

void check_content_updates(const ProgressCallback& progress, const ItemSink& add_item,
                           const UnreachableSink& add_unreachable,
                           const std::vector<hub::InstalledHubMod>& mods,
                           const PreflightSources& sources) {
    // A check supplied by the caller takes the place of the hub's. The workers share this one
    // object and call it at the same time, so a supplied check must bear concurrent calls.
    const ModUpdateCheck check = sources.check_mod_update
                                     ? sources.check_mod_update
                                     : ModUpdateCheck([](const hub::InstalledHubMod& mod) {
                                           return hub::check_mod_update(mod);
                                       });
    // Both counters live in this frame and the workers hold references to them, so the function
    // may not return before join_all.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
    std::vector<std::optional<std::thread>> workers;
    workers.reserve(content_workers);
    for (unsigned i = 0; i < content_workers; ++i) {
        workers.push_back(start_or_run(
            [&] { check_updates_worker(progress, add_item, mods, check, next, failures); }));
    }
    join_all(workers);
    // The count is complete only after the join. Failures are gathered into a single entry, such
    // as "the hub, for 1 mod" or "the hub, for 3 mods"; the reasons stand in the mods' own rows.
    if (const std::size_t failed = failures.load(); failed > 0) {
        add_unreachable(fmt::format("the hub, for {} {}{}", failed, "mod", failed == 1 ? "" : "s"));
    }
}

PreflightReport run_preflight_checks(const ProgressCallback& progress,
                                     const PreflightSources& sources) {
    // Read once, so the pending rows, the workers and the final sort all work from the same list
    // in the same order. The threads only read it.
    const std::vector<hub::InstalledHubMod> mods = hub::installed_hub_mods();

    // Pending rows go out before any thread starts; otherwise a late one could follow a running or
    // finished row of the same key.
    emit_preflight_row(progress, group_updates, "core", core_label, state_pending);
    emit_preflight_row(progress, group_updates, "code", code_label, state_pending);
    for (const auto& mod : mods)
        emit_preflight_row(progress, group_updates, content_key(mod), mod.name, state_pending);
    emit_preflight_row(progress, group_mods, "unsupported", unsupported_label, state_pending);

    PreflightReport report;
    // Several threads may add at once, and an unguarded push_back would corrupt the vector. Items
    // and unreachable texts have separate locks because they fill separate vectors.
    std::mutex items_mutex;
    std::mutex unreachable_mutex;
    const ItemSink add_item = [&](PreflightItem item) {
        std::lock_guard lock(items_mutex);
        report.items.push_back(std::move(item));
    };
    const UnreachableSink add_unreachable = [&](std::string text) {
        std::lock_guard lock(unreachable_mutex);
        report.unreachable.push_back(std::move(text));
    };

    std::vector<std::optional<std::thread>> checks;
    checks.reserve(3);
    checks.push_back(
        start_or_run([&] { check_core_update(progress, add_item, add_unreachable, sources); }));
    checks.push_back(start_or_run(
        [&] { check_code_mods_updates(progress, add_item, add_unreachable, sources); }));
    checks.push_back(start_or_run([&] {
        guarded([&] { check_content_updates(progress, add_item, add_unreachable, mods, sources); },
                [](const std::string&) {
                    // The workers turn their own faults into rows; what is left to escape here
                    // has no row of its own.
                });
    }));
    // From here on this thread alone touches the report, which is why the code below takes no
    // lock. The sinks and mutexes that the jobs refer to also have to outlive this point.
    join_all(checks);

    emit_preflight_row(progress, group_mods, "unsupported", unsupported_label, state_running);
    guarded(
        [&] {
            auto unsupported = game::unsupported_mods(sources.search);
            if (unsupported) report.unsupported = std::move(*unsupported);
        },
        [](const std::string&) {
            // An error of the scan counts as an empty list.
        });
    if (report.unsupported.empty()) {
        emit_preflight_row(progress, group_mods, "unsupported", unsupported_label, state_ok,
                           "none");
    } else {
        emit_preflight_row(progress, group_mods, "unsupported", unsupported_label, state_warn,
                           fmt::format("{} found", report.unsupported.size()));
    }

    // Items arrive in the order in which threads finish, so sorting gives the report a steady
    // order. The stable sort keeps the code mods, which all rank 1, in the order in which they
    // were added.
    std::stable_sort(report.items.begin(), report.items.end(),
                     [&](const PreflightItem& a, const PreflightItem& b) {
                         return rank_of(a, mods) < rank_of(b, mods);
                     });
    report.checked_at = now_seconds();
    return report;
}

// Blocks until the whole report is ready; the app handle serves only to build the progress
// callback.
PreflightReport preflight_check(AppHandlePtr app, const PreflightSources& sources) {
    return run_preflight_checks(progress_to(std::move(app)), sources);
}

}  // namespace talvorn::preflight
