/*
 * Builds binary test inputs from plain field values, without going through the library's own
 * writer. TocSpec produces a whole table of contents and DirIndexSpec a directory index, whose
 * bytes can be placed in TocSpec's directory_index. Neither checks that its values make sense, so
 * a test can describe damaged input as easily as valid input.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "ue_iostore/toc.hpp"

namespace ue_iostore::testing {

// A `.utoc` described field by field; `utoc()` lays it out by the offsets of the format:
// header, ids, locations, seeds, overflow, blocks, method names, signatures, directory index,
// metas.
struct TocSpec {
    struct Entry {
        ChunkId id;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::uint8_t version = 8;
    std::uint8_t flags = TOC_FLAG_INDEXED;
    // Leaves 44 bytes after the 100 fixed ones and makes even an empty spec reach parse_toc's
    // minimum of 144.
    std::uint32_t header_size = 144;
    std::uint32_t block_size = 0x10000;
    std::uint32_t block_entry_size = 12;
    std::uint32_t method_name_length = 32;
    std::uint64_t partition_size = 0;
    std::uint64_t container_id = 0x0102030405060708;
    std::uint32_t seed_count = 0;
    std::uint32_t overflow_count = 0;
    std::int32_t signature_size = 0;  // with TOC_FLAG_SIGNED
    std::vector<Entry> entries;
    std::vector<CompressionBlock> blocks;
    std::vector<std::string> method_names;
    std::vector<std::uint8_t> directory_index;

    // The counts in the header are taken from the vectors, so they agree with the sections; the
    // partition count is fixed at 1. To get a wrong count, a test has to alter the returned bytes.
    std::vector<std::uint8_t> utoc() const {
        ByteBuilder b;
        b.text(0, TOC_MAGIC)
            .u8(16, version)
            .u32(20, header_size)
            .u32(24, static_cast<std::uint32_t>(entries.size()))
            .u32(28, static_cast<std::uint32_t>(blocks.size()))
            .u32(32, block_entry_size)
            .u32(36, static_cast<std::uint32_t>(method_names.size()))
            .u32(40, method_name_length)
            .u32(44, block_size)
            .u32(48, static_cast<std::uint32_t>(directory_index.size()))
            .u32(52, 1)
            .u64(56, container_id)
            .u8(80, flags)
            .u32(84, seed_count)
            .u64(88, partition_size)
            .u32(96, overflow_count)
            .pad_to(header_size);
        // From here on, at is the start of the next section, and each step must move it by the
        // full width of what it wrote.
        std::size_t at = header_size;
        for (const Entry& e : entries) {
            b.bytes(at, e.id.bytes());
            at += 12;
        }
        for (const Entry& e : entries) {
            b.be(at, e.offset, 5).be(at + 5, e.length, 5);
            at += 10;
        }
        // Seeds and overflow entries only take up space, with no values written. The version
        // limits match those of parse_toc.
        if (version >= 4) at += 4 * seed_count;
        if (version >= 5) at += 4 * overflow_count;
        for (const CompressionBlock& blk : blocks) {
            b.le(at, blk.offset, 5).le(at + 5, blk.compressed_size, 3);
            // The padding widens the entry when block_entry_size is above 12.
            b.le(at + 8, blk.uncompressed_size, 3)
                .u8(at + 11, blk.method)
                .pad_to(at + block_entry_size);
            at += block_entry_size;
        }
        for (const std::string& name : method_names) {
            b.text(at, name).pad_to(at + method_name_length);
            at += method_name_length;
        }
        if (flags & TOC_FLAG_SIGNED) {
            // The size is written even when negative, and then no signature bytes follow, which is
            // enough to reach parse_toc's check for a negative size.
            b.i32(at, signature_size);
            at += 4;
            if (signature_size > 0) {
                at += static_cast<std::size_t>(signature_size) * (blocks.size() + 2);
                b.pad_to(at);
            }
        }
        b.bytes(at, directory_index);
        at += directory_index.size();
        // Metas get no content of their own, just 24 bytes per entry.
        b.pad_to(at + 24 * entries.size());
        return b.take();
    }
};

// A directory index written field by field.
struct DirIndexSpec {
    // Written as four 32-bit values in this order, 16 bytes per directory. The links are not
    // checked.
    struct Dir {
        std::uint32_t name, first_child, next_sibling, first_file;
    };
    struct File {
        std::uint32_t name, next_file, user_data;
    };
    static constexpr std::uint32_t none = 0xFFFFFFFF;
    std::string mount_point = "../../../";
    std::vector<Dir> dirs;
    std::vector<File> files;
    std::vector<std::string> strings;

    // The length prefix counts the closing zero: the default mount point has 9 characters and is
    // stored with length 10, an empty string with length 1.
    static void put_string(ByteBuilder& b, const std::string& s) {
        b.put_i32(static_cast<std::int32_t>(s.size() + 1))
            .put_text(s)
            .put_bytes(std::vector<std::uint8_t>{0});
    }

    // Directories, files and strings each follow their own 32-bit count, so an empty list still
    // takes 4 bytes.
    std::vector<std::uint8_t> bytes() const {
        ByteBuilder b;
        put_string(b, mount_point);
        b.put_i32(static_cast<std::int32_t>(dirs.size()));
        for (const Dir& d : dirs) {
            b.put_u32(d.name).put_u32(d.first_child).put_u32(d.next_sibling).put_u32(d.first_file);
        }
        b.put_i32(static_cast<std::int32_t>(files.size()));
        for (const File& f : files)
            b.put_u32(f.name).put_u32(f.next_file).put_u32(f.user_data);
        b.put_i32(static_cast<std::int32_t>(strings.size()));
        for (const std::string& s : strings)
            put_string(b, s);
        return b.take();
    }
};

}  // namespace ue_iostore::testing
