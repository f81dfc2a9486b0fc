/*
 * Builds a Crash from one crash folder, combining its context, film name, minidump and stored
 * record. Only the context is required; a missing film or dump leaves its fields empty or changes
 * how the fault is worded. The error message is stripped of user names and hexadecimal numbers
 * before it can become the fault text, and the signature hashes that text with the build version
 * and crash type. Changing any of these steps therefore changes the signatures of crashes already
 * seen.
 */
#include "talvorn/crash/summary.hpp"

#include <fmt/format.h>

#include "talvorn/common/hashing.hpp"
#include "talvorn/crash/crash_folders.hpp"
#include "talvorn/crash/crash_state.hpp"
#include "talvorn/encoding/ascii.hpp"
#include "talvorn/encoding/text.hpp"
#include "talvorn/game/game_paths.hpp"
#include "talvorn/minidump/file_source.hpp"

namespace talvorn::crash {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// Where a user name ends.
bool ends_user_name(char c) {
    switch (c) {
        case '\\':
        case '/':
        case '|':
        case '<':
        case '>':
        case '"':
        case '\'':
        case '\r':
        case '\n':
        case '\0':
            return true;
        // Spaces land here, so a user name that contains spaces is replaced whole.
        default:
            return false;
    }
}

using text::is_ascii_hex_digit;

// "0x" followed by hexadecimal digits becomes "0x?"; "0X" and a bare "0x" stay.
std::string mask_hex_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Requires at least one digit after the "x" and looks at no character before the zero: "at
        // 0x7ff0" becomes "at 0x?", and "10x20" becomes "10x?".
        if (text[i] == '0' && i + 2 < text.size() && text[i + 1] == 'x' &&
            is_ascii_hex_digit(text[i + 2])) {
            out += "0x?";
            i += 2;
            while (i < text.size() && is_ascii_hex_digit(text[i]))
                ++i;
            continue;
        }
        out += text[i++];
    }
    return out;
}

// The first ".film-unreal" entry of the folder, in listing order; none when there is none or
// the folder cannot be listed.
std::optional<std::string> first_film_name(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // The error_code overloads report a listing failure without throwing; the error ends the loop
    // and the result is none.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = text::lossy_utf8(it->path().filename().native());
        if (name.size() >= film_suffix.size() && name.ends_with(film_suffix)) return name;
    }
    return std::nullopt;
}

std::optional<FaultingModule> dump_faulting_module(const fs::path& dump) {
    auto source = minidump::FileSource::open(dump);
    if (!source) return std::nullopt;
    auto info = minidump::parse_minidump_streams(*source);
    if (!info) return std::nullopt;
    return faulting_module(*info);
}

}  // namespace

// Splits the name at underscores: the first part is the mode, the second the map, and the first
// part starting with "dist-" holds the role. "megalo-a_MapB_dist-c" gives mode "multiplayer", map
// "mapb" and role "c". Empty mode or map parts leave their field unset.
FilmFields film_fields(std::string_view film_name) {
    std::string_view stem = film_name;
    if (stem.ends_with(film_suffix)) stem.remove_suffix(film_suffix.size());
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = stem.find('_', start);
        // Runs at least once, so parts[0] exists even for an empty name.
        parts.push_back(stem.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    FilmFields fields;
    if (!parts[0].empty()) {
        fields.mode = parts[0].starts_with("megalo") ? "multiplayer" : std::string(parts[0]);
    }
    if (parts.size() > 1 && !parts[1].empty()) fields.map = text::ascii_lower(parts[1]);
    for (std::string_view part : parts) {
        if (part.starts_with("dist-")) {
            fields.role = std::string(part.substr(5));
            break;
        }
    }
    return fields;
}

std::optional<FaultingModule> faulting_module(const minidump::MinidumpInfo& dump) {
    if (!dump.exception) return std::nullopt;
    const std::uint64_t address = dump.exception->address;
    for (const auto& module : dump.modules) {
        // Comparing the offset with the size avoids base + size, which could overflow. With base
        // 0x1000 and size 0x200, address 0x11ff matches at offset 0x1ff and 0x1200 does not.
        if (address < module.base || address - module.base >= module.size) continue;
        std::string_view name = module.name;
        // Cuts at both kinds of separator by hand, since std::filesystem splits at backslashes
        // only on Windows.
        if (auto cut = name.find_last_of("\\/"); cut != std::string_view::npos) {
            name.remove_prefix(cut + 1);
        }
        return FaultingModule{std::string(name), address - module.base, dump.exception->code};
    }
    return std::nullopt;
}

// The length limit comes last, because cutting earlier could split a path or number before it was
// masked. Names become a fixed "<user>", so their length does not affect the result.
std::string normalize_message(std::string_view message) {
    const std::string collapsed =
        text::collapse_white_space(mask_hex_numbers(scrub_user_paths(message, false)));
    return std::string(text::first_scalars(collapsed, max_message_chars));
}

// Chooses between code location and message. A "Crash" inside an ordinary module is named by
// location, such as "game.exe+0x1a2b (0xc0000005)", with an offset that does not depend on where
// the module was loaded. Other crash types prefer the message.
std::string fault_text(std::string_view crash_type, std::string_view message,
                       const std::optional<FaultingModule>& module) {
    if (!module) return message.empty() ? std::string("unknown") : std::string(message);
    const std::string location =
        fmt::format("{}+0x{:x} (0x{:08x})", module->name, module->offset, module->code);
    // Windows raises software exceptions from inside kernelbase.dll, so that location says little
    // about the cause and the message is preferred.
    if (crash_type == "Crash" && text::ascii_lower(module->name) != "kernelbase.dll") {
        return location;
    }
    return message.empty() ? location : std::string(message);
}

std::string crash_signature(std::string_view build_version, std::string_view crash_type,
                            std::string_view fault) {
    // Keeps 16 hexadecimal digits, the first 64 bits of the hash.
    return sha256_hex(fmt::format("{}|{}|{}", build_version, crash_type, fault)).substr(0, 16);
}

std::optional<Crash> summarize_crash(std::string_view id, const fs::path& folder,
                                     const Record* record, const MapNameLookup& map_names) {
    auto context = read_crash_context(folder);
    if (!context) return std::nullopt;

    Crash crash;
    crash.id = std::string(id);
    crash.crashed_at = context->crashed_at;
    crash.crash_type = context->crash_type;
    crash.error_message = context->error_message;
    crash.build_version = context->build_version;
    crash.seconds_since_start = context->seconds_since_start;

    if (auto film = first_film_name(folder)) {
        auto fields = film_fields(*film);
        crash.mode = std::move(fields.mode);
        crash.map = std::move(fields.map);
        crash.role = std::move(fields.role);
    }
    // The lookup may be empty, in which case map_name stays unset.
    if (crash.map && map_names) crash.map_name = map_names(*crash.map);

    const fs::path dump = folder / minidump_file;
    std::error_code size_error;
    const std::uintmax_t dump_size = fs::file_size(dump, size_error);
    // On failure file_size returns the largest uintmax_t, which must not be taken for a size.
    crash.dump_bytes = size_error ? 0 : dump_size;
    const auto module = dump_faulting_module(dump);

    // Only the fault uses the normalized message; crash.error_message keeps the text from the
    // context.
    crash.fault =
        fault_text(context->crash_type, normalize_message(context->error_message), module);
    crash.signature = crash_signature(context->build_version, context->crash_type, crash.fault);
    crash.folder = game::path_text(folder);
    const auto kept = kept_log_path(id);
    crash.log_saved = kept && game::entry_exists(*kept);
    if (record) {
        crash.status = record->status;
        crash.report_id = record->report_id;
        crash.dump_requested = record->dump_requested.has_value();
        crash.dump_sent = record->dump_sent;
    }
    return crash;
}

// Replaces the name after a "users" or "home" folder, in any letter case and with either
// separator. "C:\Users\abc\x" becomes "C:\Users\<user>\x"; with pad the name becomes "___", one
// underscore for each UTF-16 unit, so the text keeps its UTF-16 length.
std::string scrub_user_paths(std::string_view text, bool pad) {
    // Positions found in this copy are used to index the original, so lowering must keep every
    // byte at its place.
    const std::string lower = text::ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // the input before this is in `out`
    std::size_t search = 0;
    std::size_t next_users = 0, next_home = 0;  // cached finds, valid while >= search
    bool users_known = false, home_known = false;
    for (;;) {
        // Each word is searched for again only once its cached hit lies behind, so a word that is
        // absent does not cost a full scan for every hit of the other.
        if (!users_known || (next_users != std::string::npos && next_users < search)) {
            next_users = lower.find("users", search);
            users_known = true;
        }
        if (!home_known || (next_home != std::string::npos && next_home < search)) {
            next_home = lower.find("home", search);
            home_known = true;
        }
        // npos is the largest value, so the minimum picks whichever word was found, and equals
        // npos only when neither was.
        const std::size_t at = std::min(next_users, next_home);
        if (at == std::string::npos) break;
        const std::size_t word = at == next_users ? 5 : 4;
        const std::size_t after = at + word;
        // The word must be a whole path component, so "superusers/" does not count.
        if (at == 0 || !is_separator(text[at - 1]) || after >= text.size() ||
            !is_separator(text[after])) {
            search = after;
            continue;
        }
        // The name begins right after the one separator; a second one ends it empty.
        const std::size_t start = after + 1;
        std::size_t end = start;
        while (end < text.size() && !ends_user_name(text[end]))
            ++end;
        // "/home/users/..." is a Users folder inside a home folder, not a user named "users":
        // the Users rule takes the name after it, and "/home/users" alone stays as it is.
        if (word == 4 && text::ascii_iequals(text.substr(start, end - start), "users")) {
            search = after;
            continue;
        }
        // Copies the input up to and including the separator unchanged; the name itself is skipped
        // by moving copied to end.
        out.append(text.substr(copied, start - copied));
        if (end > start) {
            if (pad) {
                out.append(text::utf16_length(text.substr(start, end - start)), '_');
            } else {
                out.append("<user>");
            }
        }
        copied = end;
        search = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace talvorn::crash
