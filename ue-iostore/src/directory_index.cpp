/*
 * Converts between the serialized directory index and a flat list of file paths with one number
 * each. The bytes hold a mount point, directory records, file records and a string table, and the
 * records refer to each other and to the strings by index. read_directory_index loads all tables
 * first, then walks the links from directory 0 and joins names into paths. build_directory_index
 * goes the other way: it grows a tree from the paths, links it, and writes the tables in the order
 * the reader expects.
 */
#include "ue_iostore/directory_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "talvorn/encoding/bytes.hpp"

namespace ue_iostore {

namespace {

// Stands for "no name" or "no link". It has to be tested before a range check, which would
// otherwise reject it as an index that is too large.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// Serialized sizes: four 32-bit fields per directory and three per file. They must change together
// with the structs and the field offsets used when loading.
constexpr std::size_t kDirectoryRecord = 16;
constexpr std::size_t kFileRecord = 12;

// The name is an index into the string table. The children of a directory form a chain that starts
// at first_child and runs through next_sibling; its files start at first_file and run through
// FileEntry::next_file.
struct DirectoryEntry {
    std::uint32_t name, first_child, next_sibling, first_file;
};

struct FileEntry {
    std::uint32_t name, next_file, user_data;
};

// A read past the end of the index, as the container layer reports it.
IoStoreError end_of(const talvorn::bytes::ShortRead& s) {
    return IoStoreError::unexpected_end(s.wanted, s.available);
}

tl::expected<std::string, IoStoreError> read_string(talvorn::bytes::Reader& r) {
    auto text = r.counted_string();
    if (!text) return tl::unexpected(end_of(text.error()));
    return std::move(*text);
}

// A count that must not be negative, checked against the bytes left before anything is reserved.
tl::expected<std::size_t, IoStoreError> read_count(talvorn::bytes::Reader& r, const char* what) {
    auto count = r.i32();
    if (!count) return tl::unexpected(end_of(count.error()));
    if (*count < 0) {
        return tl::unexpected(
            IoStoreError::invalid(fmt::format("negative {} count {}", what, *count)));
    }
    return static_cast<std::size_t>(*count);
}

// Reads `count` fixed records; when they do not all fit, fails as reading them one by one would:
// at the first record that does not fit, with the bytes then left.
tl::expected<std::span<const std::uint8_t>, IoStoreError> take_records(talvorn::bytes::Reader& r,
                                                                       std::size_t count,
                                                                       std::size_t record) {
    // Dividing the bytes left avoids a product that could overflow. For five 12-byte records with
    // 30 bytes left, only two fit, so the error reports 12 wanted and 30 % 12 = 6 available.
    if (count > r.remaining() / record) {
        return tl::unexpected(IoStoreError::unexpected_end(record, r.remaining() % record));
    }
    auto records = r.take(std::uint64_t{count} * record);
    if (!records) return tl::unexpected(end_of(records.error()));
    return *records;
}

}  // namespace

// The first fault ends the read with an error, so no partial index is returned. Records that no
// link reaches are left out without an error, and bytes after the last string are not looked at.
// The paths do not include the mount point, which is kept apart.
tl::expected<DirectoryIndex, IoStoreError> read_directory_index(
    std::span<const std::uint8_t> bytes) {
    using talvorn::bytes::load_u32_le;
    talvorn::bytes::Reader r(bytes);
    DirectoryIndex index;

    auto mount = read_string(r);
    if (!mount) return tl::unexpected(mount.error());
    index.mount_point = std::move(*mount);

    auto dir_count = read_count(r, "directory");
    if (!dir_count) return tl::unexpected(dir_count.error());
    auto dir_bytes = take_records(r, *dir_count, kDirectoryRecord);
    if (!dir_bytes) return tl::unexpected(dir_bytes.error());
    // Sized only after take_records has shown that the records are present, so a huge count in a
    // short buffer fails before this allocation.
    std::vector<DirectoryEntry> dirs(*dir_count);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const std::uint8_t* p = dir_bytes->data() + i * kDirectoryRecord;
        dirs[i] = {load_u32_le(p), load_u32_le(p + 4), load_u32_le(p + 8), load_u32_le(p + 12)};
    }

    auto file_count = read_count(r, "file");
    if (!file_count) return tl::unexpected(file_count.error());
    auto file_bytes = take_records(r, *file_count, kFileRecord);
    if (!file_bytes) return tl::unexpected(file_bytes.error());
    std::vector<FileEntry> files(*file_count);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::uint8_t* p = file_bytes->data() + i * kFileRecord;
        files[i] = {load_u32_le(p), load_u32_le(p + 4), load_u32_le(p + 8)};
    }

    auto string_count = read_count(r, "string");
    if (!string_count) return tl::unexpected(string_count.error());
    std::vector<std::string> strings;
    // Every string takes at least its 4-byte length, so no more can be present than that.
    strings.reserve(std::min(*string_count, r.remaining() / 4));
    for (std::size_t i = 0; i < *string_count; ++i) {
        auto s = read_string(r);
        if (!s) return tl::unexpected(s.error());
        strings.push_back(std::move(*s));
    }

    // Without directories there is no root to start from, so the result carries just the mount
    // point, even if file records were present.
    if (dirs.empty()) return index;

    auto bad_link = [](const char* what, std::uint32_t value) {
        return tl::unexpected(IoStoreError::invalid(
            fmt::format("directory index {} {} is out of range", what, value)));
    };

    // A directory's whole subtree is entered before its next sibling. Each directory and each
    // file may be reached once: links that reach one twice do not form a tree, and following
    // them could loop forever.
    std::vector<bool> dir_seen(dirs.size(), false);
    std::vector<bool> file_seen(files.size(), false);
    std::vector<std::pair<std::uint32_t, std::string>> stack;
    stack.emplace_back(0, std::string());
    while (!stack.empty()) {
        auto [dir_index, parent] = std::move(stack.back());
        stack.pop_back();
        // The index needs no range check here: links are checked before they are pushed, and 0
        // exists because dirs is not empty.
        if (dir_seen[dir_index]) {
            return tl::unexpected(IoStoreError::invalid("directory index links are not a tree"));
        }
        dir_seen[dir_index] = true;
        const DirectoryEntry& dir = dirs[dir_index];

        // A copy, because the sibling pushed below still needs the parent's path without this
        // directory's name. The root usually has no name and then adds nothing, so top-level paths
        // have no leading slash.
        std::string path = parent;
        if (dir.name != kNone) {
            if (dir.name >= strings.size()) return bad_link("string", dir.name);
            path += strings[dir.name];
            path += '/';
        }

        for (std::uint32_t f = dir.first_file; f != kNone;) {
            if (f >= files.size()) return bad_link("file", f);
            if (file_seen[f]) {
                return tl::unexpected(IoStoreError::invalid("directory index file chain loops"));
            }
            file_seen[f] = true;
            const FileEntry& file = files[f];
            // A file without a name gets no path, but its next_file link is still followed.
            if (file.name != kNone) {
                if (file.name >= strings.size()) return bad_link("string", file.name);
                // When two files give the same path, the one visited later replaces the earlier.
                index.files.insert_or_assign(path + strings[file.name], file.user_data);
            }
            f = file.next_file;
        }

        // The sibling goes on the stack first so that the child, pushed after it, is taken off
        // first. The sibling gets the parent's path, the child this directory's own.
        if (dir.next_sibling != kNone) {
            if (dir.next_sibling >= dirs.size()) return bad_link("directory", dir.next_sibling);
            stack.emplace_back(dir.next_sibling, std::move(parent));
        }
        if (dir.first_child != kNone) {
            if (dir.first_child >= dirs.size()) return bad_link("directory", dir.first_child);
            stack.emplace_back(dir.first_child, std::move(path));
        }
    }
    return index;
}

namespace {

// A tree node used while building. children and files hold indices into the directory and file
// tables, in the order the paths first brought them up.
struct BuildDirectory {
    std::uint32_t name = kNone;
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> files;
};

// Returns the index of text in the table, adding it if it is new. Directory and file names share
// the table, and indices handed out stay valid because entries are only appended. The search is
// linear, so cost grows with the number of distinct names.
std::uint32_t intern(std::vector<std::string>& strings, const std::string& text) {
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i] == text) return static_cast<std::uint32_t>(i);
    }
    strings.push_back(text);
    return static_cast<std::uint32_t>(strings.size() - 1);
}

using talvorn::bytes::put_u32;

}  // namespace

std::vector<std::uint8_t> build_directory_index(
    const std::string& mount_point,
    const std::vector<std::pair<std::string, std::uint32_t>>& files) {
    // Directory 0 is the unnamed root, where the reader starts its walk.
    std::vector<BuildDirectory> dirs(1);
    std::vector<std::string> strings;
    std::vector<FileEntry> file_entries;

    for (const auto& [path, toc_index] : files) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        // The bound is inclusive, yet ends: the last part sets end to path.size(), and start then
        // moves one past it. Empty parts are dropped, so "/a//b" gives "a" and "b".
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            if (end > start) parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        // An empty path, or one made only of slashes, adds nothing.
        if (parts.empty()) continue;

        std::uint32_t current = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::uint32_t name = intern(strings, parts[i]);
            std::optional<std::uint32_t> found;
            for (std::uint32_t child : dirs[current].children) {
                if (dirs[child].name == name) {
                    found = child;
                    break;
                }
            }
            if (!found) {
                // This push may move the vector's elements, so the code goes through dirs[current]
                // again instead of holding a reference across it.
                dirs.push_back(BuildDirectory{name, {}, {}});
                found = static_cast<std::uint32_t>(dirs.size() - 1);
                dirs[current].children.push_back(*found);
            }
            current = *found;
        }
        const std::uint32_t name = intern(strings, parts.back());
        // A repeated path gets a second entry. The chain keeps input order, so on reading back the
        // later number wins.
        file_entries.push_back({name, kNone, toc_index});
        dirs[current].files.push_back(static_cast<std::uint32_t>(file_entries.size() - 1));
    }

    for (const BuildDirectory& dir : dirs) {
        // Links the files of one directory in order; the last keeps kNone. "a/x" and "a/y" become
        // entries 0 and 1, with entry 0 pointing to 1.
        for (std::size_t i = 0; i + 1 < dir.files.size(); ++i) {
            file_entries[dir.files[i]].next_file = dir.files[i + 1];
        }
    }

    std::vector<std::uint8_t> out;
    talvorn::bytes::put_counted_utf8(out, mount_point);
    put_u32(out, static_cast<std::uint32_t>(dirs.size()));
    for (std::uint32_t d = 0; d < dirs.size(); ++d) {
        // Stays kNone for the root, which is in no children list, and for a last child. Every
        // other directory is in exactly one list, so the search can stop at the first hit.
        std::uint32_t next_sibling = kNone;
        for (const BuildDirectory& parent : dirs) {
            auto it = std::find(parent.children.begin(), parent.children.end(), d);
            if (it != parent.children.end()) {
                if (it + 1 != parent.children.end()) next_sibling = *(it + 1);
                break;
            }
        }
        put_u32(out, dirs[d].name);
        put_u32(out, dirs[d].children.empty() ? kNone : dirs[d].children.front());
        put_u32(out, next_sibling);
        put_u32(out, dirs[d].files.empty() ? kNone : dirs[d].files.front());
    }
    put_u32(out, static_cast<std::uint32_t>(file_entries.size()));
    for (const FileEntry& f : file_entries) {
        put_u32(out, f.name);
        put_u32(out, f.next_file);
        put_u32(out, f.user_data);
    }
    put_u32(out, static_cast<std::uint32_t>(strings.size()));
    for (const std::string& s : strings)
        talvorn::bytes::put_counted_utf8(out, s);
    return out;
}

}  // namespace ue_iostore
