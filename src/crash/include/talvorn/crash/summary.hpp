#pragma once

// The summary of one crash folder (`Crash`): the crash context's values, the game mode, map and
// role from the film file's name, the faulting module from the minidump, a short fault text and
// a 16-digit signature; and `scrub_user_paths`, which removes user names from Windows and Proton
// paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "talvorn/crash/records.hpp"
#include "talvorn/minidump/minidump.hpp"

namespace talvorn::crash {

// The display name of the installed hub mod whose map code matches a map (ASCII case ignored),
// or none. An unset lookup finds nothing.
using MapNameLookup = std::function<std::optional<std::string>(std::string_view map_code)>;

inline constexpr const char* minidump_file = "UEMinidump.dmp";
inline constexpr std::string_view film_suffix = ".film-unreal";
inline constexpr std::size_t max_message_chars = 300;

// What a film file's name tells of the game run that crashed.
struct FilmFields {
    std::optional<std::string> mode;
    std::optional<std::string> map;
    std::optional<std::string> role;

    friend bool operator==(const FilmFields&, const FilmFields&) = default;
};

// The fields of a film file's name (".film-unreal" included) split at every "_": `mode` is the
// first part ("multiplayer" for one beginning "megalo"), `map` the second in ASCII lower case,
// `role` what follows "dist-" in the first part that begins so. Empty parts give absent fields,
// but an empty role stays an empty role.
FilmFields film_fields(std::string_view film_name);

// Where the crash happened: the module holding the exception address, by the name after its last
// "\" or "/", the address's offset in it, and the exception code.
struct FaultingModule {
    std::string name;
    std::uint64_t offset = 0;
    std::uint32_t code = 0;

    friend bool operator==(const FaultingModule&, const FaultingModule&) = default;
};

// The first module, in the dump's order, whose range holds the exception address; none without
// an exception record or such a module.
std::optional<FaultingModule> faulting_module(const minidump::MinidumpInfo& dump);

// An error message made comparable: user names scrubbed, hexadecimal numbers after "0x" masked
// as "0x?", white space collapsed to single spaces, cut to 300 characters.
std::string normalize_message(std::string_view message);

// The fault text: "{module}+0x{offset:x} (0x{code:08x})" for a crash of type "Crash" outside
// kernelbase.dll; otherwise the normalised message, or that module text when the message is
// empty, or "unknown" without a module.
std::string fault_text(std::string_view crash_type, std::string_view message,
                       const std::optional<FaultingModule>& module);

// The first 16 hexadecimal digits of the SHA-256 of "{build}|{type}|{fault}".
std::string crash_signature(std::string_view build_version, std::string_view crash_type,
                            std::string_view fault);

// The summary of a crash folder, with the record's status, report id and dump flags when a
// record is given ("old", none, false, false otherwise). None when the folder's crash context
// cannot be read; every other missing piece leaves its field absent, 0 or "unknown". Reads only
// the dump's header, directory, exception and module list. Takes no lock; any thread.
std::optional<Crash> summarize_crash(std::string_view id, const std::filesystem::path& folder,
                                     const Record* record, const MapNameLookup& map_names);

// Removes user names from the paths in a text. A user name is what follows "\" or "/", the word
// "users" in any ASCII case, and one "\" or "/", up to the next "\", "/", "|", "<", ">", '"',
// "'", carriage return, line feed, NUL or the end. The word "home" in the same place counts too,
// for the paths of a game under Wine (Z:\home\<name>\…, /home/<name>/…), except when the name
// after it is "users" in any case: that is a Users folder whose own name follows. Text mode
// (`pad` false) writes "<user>" in its place; padding mode writes one "_" per UTF-16 unit of it,
// so a module path in a dump keeps its length. An empty name is left as it is.
std::string scrub_user_paths(std::string_view text, bool pad);

}  // namespace talvorn::crash
