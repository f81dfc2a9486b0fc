/*
 * Keeps the record of unfinished pak folder changes as one JSON document in the data folder. The
 * mark and finish functions read the journal, change it in memory and write it back whole, so two
 * of them running at once could lose an entry; callers prevent that by holding the hub change
 * lock. Nothing is cached between calls.
 */
#include "mirror_journal.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "talvorn/common/data_folder.hpp"
#include "talvorn/encoding/json/write.hpp"
#include "talvorn/encoding/os_error.hpp"
#include "talvorn/encoding/path_text.hpp"
#include "talvorn/files/files.hpp"

namespace talvorn::hub::detail {

namespace fs = std::filesystem;

namespace {

using Fail = tl::unexpected<std::string>;

constexpr const char* journal_file = "hub_mirror.json";

tl::expected<void, std::string> write_journal(const MirrorJournal& journal) {
    auto dir = ensure_data_dir();
    if (!dir) return Fail(dir.error());
    auto document = json::to_pretty(journal);
    if (!document) return Fail(document.error().to_string());
    const fs::path path = *dir / journal_file;
    if (auto written = files::write_atomic(path, *document); !written) {
        return Fail(fmt::format("{}: {}", text::path_text(path), written.error()));
    }
    return {};
}

tl::expected<void, std::string> remove_journal() {
    const fs::path path = data_file(journal_file);
    std::error_code error;
    // Removing a file that does not exist sets no error, so finishing twice or restoring "no
    // journal" succeeds.
    fs::remove(path, error);
    if (error) return Fail(fmt::format("{}: {}", text::path_text(path), os_error_text(error)));
    return {};
}

}  // namespace

std::optional<MirrorJournal> read_mirror_journal() {
    auto text = files::read_text(data_file(journal_file));
    if (!text) {
        if (text.error().not_found()) return std::nullopt;
        // Since the lost content could have named any mod, everything is put in doubt.
        // mark_mod_pending and mark_all_pending then write this whole mark back to disk.
        return MirrorJournal{true, {}, {}};
    }
    auto journal = json::read_text<MirrorJournal>(*text);
    if (!journal) return MirrorJournal{true, {}, {}};
    return std::move(*journal);
}

bool mirror_pending(const std::optional<MirrorJournal>& journal, std::string_view slug) {
    if (!journal) return false;
    return journal->whole ||
           std::find(journal->mods.begin(), journal->mods.end(), slug) != journal->mods.end();
}

tl::expected<void, std::string> begin_whole_mirror(std::vector<std::string> plan) {
    return write_journal(MirrorJournal{true, {}, std::move(plan)});
}

tl::expected<void, std::string> mark_mod_pending(std::string_view slug,
                                                 const std::vector<std::string>& plan) {
    // A whole mark already present is kept. With mods {a} and plan {x}, marking b with {x, y}
    // gives mods {a, b} and plan {x, y}.
    MirrorJournal journal = read_mirror_journal().value_or(MirrorJournal{});
    if (std::find(journal.mods.begin(), journal.mods.end(), slug) == journal.mods.end()) {
        journal.mods.emplace_back(slug);
    }
    for (const auto& name : plan) {
        if (std::find(journal.plan.begin(), journal.plan.end(), name) == journal.plan.end()) {
            journal.plan.push_back(name);
        }
    }
    return write_journal(journal);
}

tl::expected<void, std::string> mark_all_pending() {
    MirrorJournal journal = read_mirror_journal().value_or(MirrorJournal{});
    journal.whole = true;
    return write_journal(journal);
}

tl::expected<void, std::string> restore_mirror_journal(
    const std::optional<MirrorJournal>& journal) {
    return journal ? write_journal(*journal) : remove_journal();
}

tl::expected<void, std::string> finish_whole_mirror() {
    return remove_journal();
}

tl::expected<void, std::string> finish_mod(std::string_view slug) {
    auto journal = read_mirror_journal();
    if (!journal) return {};
    // A mod that is not listed changes nothing, so the journal is not rewritten.
    if (std::find(journal->mods.begin(), journal->mods.end(), slug) == journal->mods.end()) {
        return {};
    }
    std::erase(journal->mods, std::string(slug));
    // From mods {a, b}, finishing a writes back {b}, and finishing b removes the file. With whole
    // set, the file stays even when the list is empty.
    if (!journal->whole && journal->mods.empty()) return remove_journal();
    return write_journal(*journal);
}

}  // namespace talvorn::hub::detail
