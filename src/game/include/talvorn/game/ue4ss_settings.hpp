#pragma once

// UE4SS's options file `ue4ss/UE4SS-settings.ini`, of which the launcher keeps three keys in
// line: the console window (the player's choice), the scan time (at least 120 seconds) and hot
// reload (off). Every other byte of the file stays as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "talvorn/game/detection.hpp"
#include "talvorn/game/settings.hpp"

namespace talvorn::game {

// Sets one key of an INI text and answers the new text; never fails. The line written is
// "{key} = {value}". It replaces the first line of the first section named `section` (ASCII case
// ignored) whose key matches, keeping that line's ending; a missing key goes to the end of that
// section; a missing section is added at the end of the text with the key. Inserted lines end
// with CR LF when the text holds a CR LF anywhere, else LF. Lines before the first header belong
// to no section.
std::string set_ini_value(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value);

// The value (trimmed) of the first entry with that key in any section of that name, or none.
std::optional<std::string> find_ini_value(std::string_view text, std::string_view section,
                                          std::string_view key);

// The first of `{folder}/ue4ss/UE4SS-settings.ini` for the two candidate folders, in order, that
// exists (a file or a folder), or none.
std::optional<std::filesystem::path> find_ue4ss_settings(
    const std::optional<std::filesystem::path>& first,
    const std::optional<std::filesystem::path>& second);

// Rewrites the settings file of the custom executable's folder (when the settings launch an
// "exe") or else of the detected game's binaries folder, when one exists; a missing file is
// never created and is no error. The file is replaced whole, and only when its text changes.
// Errors: "Failed to read {}: {}", "Failed to write {}: {}" (path, then the I/O error). Any
// thread: the rewrites of this module are serialised process-wide.
tl::expected<void, std::string> apply_ue4ss_settings(const LauncherSettings& settings);
tl::expected<void, std::string> apply_ue4ss_settings(const LauncherSettings& settings,
                                                     const GameSearch& search);

// `apply_ue4ss_settings` with the launcher settings read afresh under the same lock, so the file
// follows the latest console choice even when it was switched while the caller was busy.
tl::expected<void, std::string> apply_saved_ue4ss_settings(
    const GameSearch& search = default_game_search());

// Command body of `set_ue4ss_console`: saves the console choice in the launcher settings, then
// rewrites the settings file, both under the lock of the rewrites. Errors: the settings' write
// error (the INI file is then left untouched), or those of `apply_ue4ss_settings`.
tl::expected<void, std::string> set_ue4ss_console(bool show,
                                                  const GameSearch& search = default_game_search());

}  // namespace talvorn::game
