#pragma once

// The headless map install of the command line (`--install-map`): installs one hub map by its
// three-character code without a window, while the game may be running, and tells the caller how
// it went through a progress file only. The file holds one compact JSON record at a time, each
// replacing the last: "start", zero or more "download", a "waiting" record ("message" "Waiting
// for another install to finish") when another process is changing the hub mods, then "done"
// (which containers the game should mount and unmount) or "error" (the reason).
//
// Only the map's own containers are placed in the pak folder; other mods' containers, the full
// mirror and the full map registration are left alone. A container the running game holds (on
// Linux, every one while a game process runs) is placed under a new generation name instead, and
// the old name is listed for unmounting.
// From its install's cache write to its "done" record the run holds the hub change lock, and
// while it places the mod's containers the mirror journal names the mod: a run that is killed,
// or an install whose placement never came, makes the next run place the containers again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "talvorn/hub/hub_change_lock.hpp"
#include "talvorn/hub/hub_install.hpp"
#include "talvorn/hub/hub_mod_installer.hpp"
#include "talvorn/hub/paks_mirror.hpp"

namespace talvorn::hub {

// What the game is told at the end of a successful run (with "stage" "done").
struct MountResult {
    std::string code;
    std::string slug;
    std::string version;
    std::string release_id;
    // Game-relative container paths to mount, in the order they were placed.
    std::vector<std::string> mount;
    // Game-relative container paths to unmount, in the order they were found.
    std::vector<std::string> unmount;

    friend bool operator==(const MountResult&, const MountResult&) = default;
};

// What a headless run uses of the world; tests replace it.
struct MapInstallSeams {
    HubModInstaller install = hub_mod_installer();
    // The clock of the download records' pacing.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    // How long the run waits for another process's change of the hub mods (the window's, or a
    // second headless run's) before it fails with `hub_change_busy_text`.
    std::chrono::milliseconds change_wait_limit = hub_change_wait_limit;
};

// The headless map install: returns the exit code, 0 when the map is installed and in place, 1
// when anything failed (the progress file then ends with the error record). Never fails
// otherwise. The caller writes the launcher files first. Main thread of the headless process.
int install_map_cli(std::string_view code, const std::optional<std::string>& release,
                    const std::filesystem::path& progress, const MapInstallSeams& seams = {});

// The temporary sibling a progress record is written to before it is renamed over the progress
// file: the extension replaced by "tmp" (added when there is none); a progress file whose
// extension already is "tmp" gets a further ".tmp", so the record still arrives by a rename.
std::filesystem::path progress_temporary_path(const std::filesystem::path& progress);

// Writes the record compact (keys in ascending byte order, text that is not UTF-8 in its lossy
// form) to the temporary sibling and renames it over the progress file, trying the rename up to
// 20 times 25 ms apart. Every failure is swallowed: the file keeps its previous record, and a
// failed rename leaves the temporary file.
void write_progress_record(const std::filesystem::path& progress, const nlohmann::json& record);

// The download receiver of a run: at most one "download" record per 100 ms, except that the
// first report and a report whose received count equals its total are always written.
class DownloadProgress {
  public:
    DownloadProgress(std::filesystem::path progress,
                     std::function<std::chrono::steady_clock::time_point()> clock);

    // `on_progress` of the observer.
    void report_download_progress(std::uint64_t received, std::optional<std::uint64_t> total);

  private:
    std::filesystem::path progress_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::chrono::steady_clock::time_point last_record_;
};

// Whether the text splits at every "_" into non-empty runs of ASCII digits ("0", "1_2"); the
// empty text and texts with a leading, trailing or doubled "_" are not.
bool is_numeric_suffix(std::string_view text);

// The generation `generation` of a Paks name: "{base}_{generation}_P", the base being the name
// without its final "_P".
std::string generation_name(std::string_view paks_name, std::uint64_t generation);

// Places a planned container in the pak folder as `name`: when `name.ucas` is there, it must not
// be held by the running game (`platform::check_not_held` with `game::game_holds_files`, whose
// error is answered and nothing is copied); then the cached `.ucas` and `.utoc` are copied over
// `name.ucas` and `name.utoc`, and the companion `name.pak` is written, each through a temporary
// renamed over the entry. The first failure is answered as the failing file and its I/O text,
// after the three files under `name` are removed, so no part of a container stays under it.
tl::expected<void, std::string> copy_container_as(const std::filesystem::path& paks_dir,
                                                  const PlannedContainer& container,
                                                  std::string_view name);

// Deletes `stem.ucas`, `stem.utoc` and `stem.pak` from the pak folder in this order, each only
// when the game does not hold it (`game::game_holds_files`), stopping at the first deletion that
// fails (a missing file included). True when all three were deleted.
bool remove_container_files(const std::filesystem::path& paks_dir, std::string_view stem);

// The stems of the pak folder's containers of the mod `slug` that the launcher placed under an
// earlier chunk number or generation ("pakchunk…-TALVORNHUB-{sanitised slug}-{digits and _}_P"
// with ".pak"), leaving out those in `keep`; in listing order. None when the folder cannot be
// listed.
std::vector<std::string> stale_containers(const std::filesystem::path& paks_dir,
                                          std::string_view slug,
                                          const std::vector<std::string>& keep);

}  // namespace talvorn::hub
