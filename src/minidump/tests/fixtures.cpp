/*
 * Builds the dumps that the tests and the fuzz corpus share. Most take a well-formed result from
 * DumpWriter and then overwrite one count, size or offset, so that a single rule is broken and the
 * error text next to it is the one expected. The stream offsets and item offsets returned by the
 * writer are what the later overwrites aim at.
 */
#include "fixtures.hpp"

namespace talvorn::minidump::test {

namespace {

Bytes text_bytes(const std::string& s) {
    return ascii(s);
}

// Cuts the bytes when size is smaller than their count, so callers pass a size above their text's
// length.
Bytes padded(Bytes bytes, std::size_t size, std::uint8_t fill = 0xCC) {
    bytes.resize(size, fill);
    return bytes;
}

}  // namespace

Bytes rich_dump() {
    DumpWriter w(9);
    w.stream(0, 7, Bytes(56, 0x11));
    w.exception(1, 0xC0000005, 0x1'4000'1234);
    w.module_list(2, {{0x1'4000'0000, 0x20'0000, u"C:\\Users\\Alice\\Games\\Duvivorar.exe"},
                      {0x7FFA'0000'0000, 0x1000, u"C:\\Windows\\System32\\ntdll.dll"}});
    w.stream(3, 11, utf16le(u"comment by Alice"));
    w.stream(4, 0x10001, Bytes(40, 0x22));
    w.memory_list(5, {{0x7000'0100, Bytes(64, 0x33)},    // inside the first stack: kept
                      {0x5000'0000, Bytes(48, 0x44)}});  // no stack there: dropped
    w.memory64_list(6, {{0x6000'0000, Bytes(96, 0x55)}, {0x6001'0000, Bytes(32, 0x66)}});
    w.stream(7, 0xFFFF, Bytes(12, 0x77));
    Bytes first = padded(text_bytes("C:\\Users\\Alice\\AppData\\Local"), 256);
    Bytes second{0x01};  // UTF-16 at an odd offset
    const Bytes home = utf16le(u"/home/alice/.steam");
    second.insert(second.end(), home.begin(), home.end());
    second = padded(second, 128);
    // The thread list goes in entry 8, and its stacks' bytes last of all.
    Bytes list(4 + 48 * 2, 0);
    // The list is appended before the stacks, so its stack offsets aren't known yet: it goes in as
    // zeros and is filled in afterwards. thread_list would put the stacks first and leave the list
    // at the end of the file.
    const std::uint32_t list_rva = w.append(list);
    const std::uint32_t first_rva = w.append(first);
    const std::uint32_t second_rva = w.append(second);
    w.put_u32(list_rva, 2);
    // Thread records are 48 bytes and start after the 4-byte count, with the stack's address at
    // 24, its size at 32 and its offset at 36. The second record therefore starts at 4 + 48 = 52.
    w.put_u64(list_rva + 4 + 24, 0x7000'0000);
    w.put_u32(list_rva + 4 + 32, static_cast<std::uint32_t>(first.size()));
    w.put_u32(list_rva + 4 + 36, first_rva);
    w.put_u64(list_rva + 52 + 24, 0x7100'0000);
    w.put_u32(list_rva + 52 + 32, static_cast<std::uint32_t>(second.size()));
    w.put_u32(list_rva + 52 + 36, second_rva);
    w.set_entry(8, 3, static_cast<std::uint32_t>(list.size()), list_rva);
    return w.bytes();
}

std::vector<NamedDump> must_fail_dumps() {
    std::vector<NamedDump> out;
    const std::string eof = "failed to fill whole buffer";

    Bytes short_header = DumpWriter(0).bytes();
    // 20 bytes is less than the 32-byte header.
    short_header.resize(20);
    out.push_back({"short_header.dmp", short_header, eof});

    Bytes not_mdmp = DumpWriter(0).bytes();
    not_mdmp[3] = 'Q';
    out.push_back({"not_mdmp.dmp", not_mdmp, "not a minidump"});

    out.push_back({"too_many_streams.dmp", DumpWriter(1025).bytes(), "too many streams"});

    DumpWriter far_directory(2);
    // Offset 12 of the header holds the directory's offset.
    far_directory.put_u32(12, 0x10000);
    out.push_back({"directory_past_end.dmp", far_directory.bytes(), eof});

    const struct {
        const char* name;
        std::uint32_t type;
        std::uint32_t record;
        const char* text;
    } lists[] = {
        {"module_list_overrun.dmp", 4, 108, "module list overruns its stream"},
        {"thread_list_overrun.dmp", 3, 48, "thread list overruns its stream"},
        {"memory_list_overrun.dmp", 5, 16, "memory list overruns its stream"},
    };
    for (const auto& list : lists) {
        DumpWriter w(1);
        Bytes data(4 + 2 * list.record, 0);
        data[0] = 2;
        const auto placed = w.stream(0, list.type, data);
        // The bytes stay whole and just the size in the directory shrinks by one: two module
        // records need 4 + 2 * 108 = 220 bytes, and the entry says 219.
        w.set_entry(0, list.type, static_cast<std::uint32_t>(data.size() - 1), placed.rva);
        out.push_back({list.name, w.bytes(), list.text});
    }

    DumpWriter m64(1);
    Bytes head(16, 0);
    // One range needs the 16-byte head and a 16-byte descriptor, 32 in all, and the stream has 16.
    head[0] = 1;
    m64.stream(0, 9, head);
    out.push_back({"memory64_list_overrun.dmp", m64.bytes(), "memory64 list overruns its stream"});

    DumpWriter m64_sum(1);
    const auto block = m64_sum.memory64_list(0, {{0, {}}, {0, {}}});
    // Descriptors start at 16 and hold their size at offset 8. UINT64_MAX + 1 would wrap to 0, so
    // an unchecked sum would look like an empty block.
    m64_sum.put_u64(block.rva + 16 + 8, UINT64_MAX);
    m64_sum.put_u64(block.rva + 32 + 8, 1);
    out.push_back(
        {"memory64_total_overflow.dmp", m64_sum.bytes(), "memory64 list overruns its stream"});

    DumpWriter huge(1);
    // 0x00FFFFFF modules take 4 + 16,777,215 * 108 = 1,811,939,224 bytes, which fits the claimed
    // stream size. The overrun check passes, and the end of the file is what stops the read.
    const auto modules = huge.stream(0, 4, Bytes{0xFF, 0xFF, 0xFF, 0x00});
    huge.set_entry(0, 4, 0xFFFFFFFF, modules.rva);
    out.push_back({"huge_module_count.dmp", huge.bytes(), eof});

    DumpWriter stack(1);
    const auto threads = stack.thread_list(0, {{0x1000, Bytes(64, 0x20)}});
    stack.put_u32(threads.rva + 4 + 36, 0x100000);
    out.push_back({"stack_past_end.dmp", stack.bytes(), eof});

    DumpWriter memory(2);
    memory.thread_list(0, {{0x1000, Bytes(64, 0x20)}});
    const auto list = memory.memory_list(1, {{0x1010, Bytes(16, 0x21)}});
    // The one descriptor can be read, but the stream claims 512 bytes more than the list that ends
    // the file, so the patch that rewrites the whole stream can't fit.
    memory.set_entry(1, 5, 4 + 16 + 512, list.rva);
    out.push_back({"memory_list_past_end.dmp", memory.bytes(), "patch past the end of the dump"});

    // A module path that the scrub changes, lying inside a comment stream whose bytes go.
    DumpWriter inside(2);
    const auto mods = inside.module_list(0, {{0x1000, 0x100, u"C:\\Users\\Alice\\x.dll"}});
    // The dropped stream covers the name's 4-byte length, its 20 UTF-16 units (40 bytes) and 2
    // bytes more, so the patch for Alice falls inside it.
    inside.set_entry(1, 10, 4 + 40 + 2, mods.items[0]);
    out.push_back(
        {"patch_in_dropped_stream.dmp", inside.bytes(), "patch overlaps a dropped range"});
    return out;
}

std::vector<NamedDump> seed_dumps() {
    std::vector<NamedDump> out;
    out.push_back({"rich.dmp", rich_dump(), "ok"});
    out.push_back({"empty.dmp", DumpWriter(0).bytes(), "ok"});

    DumpWriter stacks(3);
    stacks.thread_list(0, {{0x1000, padded(text_bytes("x\\\\Users\\\\Bob\\\\y /home/eve/"), 64)},
                           {0x2000, padded(utf16le(u"D:/USERS/carol/Documents"), 64)}});
    // One range inside the first stack, an empty one exactly at that stack's end (0x1000 + 64 =
    // 0x1040), and one far from both stacks.
    stacks.memory_list(1, {{0x1020, Bytes(16, 1)}, {0x1040, {}}, {0x9000, Bytes(16, 2)}});
    stacks.exception(2, 0x80000003, 0x1000, 32);
    out.push_back({"stacks.dmp", stacks.bytes(), "ok"});

    DumpWriter full(2);
    full.memory64_list(0, {{0x1000, Bytes(64, 3)}, {0x2000, Bytes(64, 4)}});
    // A surrogate without its partner, and a character that takes two UTF-16 units.
    full.module_list(1, {{0x1000, 0x100, u"\xD800lone"}, {0x2000, 0x100, u"\U0001F600.dll"}});
    out.push_back({"memory64.dmp", full.bytes(), "ok"});
    return out;
}

}  // namespace talvorn::minidump::test
