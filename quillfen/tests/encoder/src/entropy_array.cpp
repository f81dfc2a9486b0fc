/*
 * Wraps bytes into entropy arrays: a header with type and sizes, then a raw or coded payload.
 * encode_array is the entry point; it always builds the raw form first and falls back to it when a
 * coded form is refused or does not pay. Run-length and compound payloads call encode_array again
 * for their inner arrays, with options reduced by part_options. Refusal is reported by an empty
 * optional, while sizes that a header cannot hold throw.
 */
#include <quillfen/test_encoder/entropy_array.hpp>

#include <algorithm>
#include <stdexcept>

#include <quillfen/test_encoder/bit_writer.hpp>
#include <quillfen/test_encoder/huffman_writer.hpp>
#include <quillfen/test_encoder/tans_writer.hpp>

#include "code_helpers.hpp"

namespace quillfen::test_encoder {

// The top bit of the first byte is set in the short forms and clear in the long ones, and the
// three bits below it hold the type in all of them. Numbers are written high byte first. A raw
// array takes two bytes up to 4095 and three beyond, so a size of 5000 gives 00 13 88.
void put_array_header(std::vector<std::uint8_t>& out, int type, std::size_t stored,
                      std::size_t decoded, bool long_form) {
    if (type == array_type_raw) {
        if (stored != decoded || stored > 0x3FFFF)
            throw std::invalid_argument("raw array size out of range");
        if (!long_form && stored <= 4095) {
            out.push_back(static_cast<std::uint8_t>(0x80 | (stored >> 8)));
            out.push_back(static_cast<std::uint8_t>(stored));
        } else {
            out.push_back(static_cast<std::uint8_t>(stored >> 16));
            out.push_back(static_cast<std::uint8_t>(stored >> 8));
            out.push_back(static_cast<std::uint8_t>(stored));
        }
        return;
    }
    // A coded payload must be smaller than its data, as the short form stores decoded - stored - 1
    // and equal sizes would wrap. The long form stores decoded - 1 in 18 bits, hence the limit of
    // 0x40000.
    if (type < 1 || type > 7 || stored >= decoded || decoded > 0x40000)
        throw std::invalid_argument("coded array sizes out of range");
    if (!long_form && stored <= 1023 && decoded - stored - 1 <= 1023) {
        // Type 2 with 600 stored and 1000 decoded bytes has a difference field of 399 and gives A6
        // 3E 58.
        std::uint32_t v = 0x800000U | (static_cast<std::uint32_t>(type) << 20) |
                          (static_cast<std::uint32_t>(decoded - stored - 1) << 10) |
                          static_cast<std::uint32_t>(stored);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    std::uint64_t v = (static_cast<std::uint64_t>(type) << 36) |
                      (static_cast<std::uint64_t>(decoded - 1) << 18) | stored;
    for (int i = 4; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> encode_raw_array(std::span<const std::uint8_t> data, bool long_header) {
    std::vector<std::uint8_t> out;
    put_array_header(out, array_type_raw, data.size(), data.size(), long_header);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The array must not be empty. One expression serves short and long headers, since the type sits
// in the same bits of the first byte in both.
int array_type_of(std::span<const std::uint8_t> array) {
    return (array[0] >> 4) & 7;
}

namespace {

// Commands of a run-length array in execution order, with the literal bytes they take.
class RleCommands {
  public:
    // Long literals go out first in multiples of 64, then one command takes the remaining literals
    // with the run modulo 128, then the rest of the run follows in multiples of 128. For 200
    // literals and a run of 300 the values are 514 (192 literals), 6920 (8 literals, run of 44)
    // and 2305 (run of 256).
    void literal_then_run(std::span<const std::uint8_t> literals, std::size_t run) {
        lits_.insert(lits_.end(), literals.begin(), literals.end());
        std::size_t l = literals.size();
        while (l > 63) {
            std::size_t n = std::min<std::size_t>(l / 64, 1792);
            two(static_cast<std::uint32_t>(n + 511));
            l -= 64 * n;
        }
        std::size_t r0 = run < 128 ? run : run % 128;
        // Skipped when nothing is left over, so a run of exactly 128 with no literals costs a
        // single long-run command, and an empty call adds nothing.
        if (l != 0 || r0 != 0) {
            if (r0 >= 3 && r0 <= 15 && l <= 15)
                one(static_cast<std::uint8_t>((r0 << 4) | (15 - l)));
            else if (r0 == 0 && l == 15)
                one(0);
            else
                two(static_cast<std::uint32_t>(4096 + (r0 << 6) + l));
        }
        std::size_t rest = run - r0;
        while (rest > 0) {
            std::size_t n = std::min<std::size_t>(rest / 128, 1792);
            two(static_cast<std::uint32_t>(n + 2303));
            rest -= 128 * n;
        }
    }
    // Command 1: the next literal byte becomes the run byte.
    void set_run_byte(std::uint8_t b) {
        lits_.push_back(b);
        one(1);
    }
    // Literal bytes from the front, then the commands from the back (first command last).
    std::vector<std::uint8_t> buffer() const {
        std::vector<std::uint8_t> out = lits_;
        for (auto it = cmds_.rbegin(); it != cmds_.rend(); ++it)
            out.insert(out.end(), it->begin(), it->end());
        return out;
    }

  private:
    void one(std::uint8_t c) { cmds_.push_back({c}); }
    // The low byte is stored first. As the commands are read from the back of the buffer, the high
    // byte, which identifies the command, is met first.
    void two(std::uint32_t v) {
        cmds_.push_back({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
    std::vector<std::uint8_t> lits_;
    std::vector<std::vector<std::uint8_t>> cmds_;
};

// Options for an inner array, whose type is the outer part_type. The long_header flag is not
// passed on: a long raw header for fewer than 65536 bytes starts with a zero byte, which
// rle_payload cannot accept in its nested array.
ArrayOptions part_options(const ArrayOptions& options) {
    ArrayOptions part;
    part.type = options.part_type;
    part.huffman_form = options.huffman_form;
    part.tans_form = options.tans_form;
    part.tans_log = options.tans_log;
    part.huffman_extra_bits = options.huffman_extra_bits;
    return part;
}

std::optional<std::vector<std::uint8_t>> coded_payload(std::span<const std::uint8_t> data,
                                                       ArrayType type,
                                                       const ArrayOptions& options) {
    switch (type) {
        case ArrayType::Tans:
            return tans_payload(data, options.tans_form, options.tans_log);
        case ArrayType::Huffman:
            return huffman_payload(data, false, options.huffman_form, options.huffman_extra_bits);
        case ArrayType::HuffmanSplit:
            return huffman_payload(data, true, options.huffman_form, options.huffman_extra_bits);
        case ArrayType::Rle:
            return rle_payload(data, options);
        // Both kinds share one header type; compound_payload tells them apart by options.type, so
        // that field must agree with the type passed here.
        case ArrayType::Concatenated:
        case ArrayType::Spliced:
            return compound_payload(data, options);
        default:
            return std::nullopt;
    }
}

int header_type(ArrayType type) {
    switch (type) {
        case ArrayType::Tans:
            return array_type_tans;
        case ArrayType::Huffman:
            return array_type_huffman;
        case ArrayType::HuffmanSplit:
            return array_type_huffman_split;
        case ArrayType::Rle:
            return array_type_rle;
        case ArrayType::Concatenated:
        case ArrayType::Spliced:
            return array_type_compound;
        default:
            return array_type_raw;
    }
}

std::optional<std::vector<std::uint8_t>> coded_array(std::span<const std::uint8_t> data,
                                                     ArrayType type, const ArrayOptions& options) {
    if (data.empty() || data.size() > 0x40000) return std::nullopt;
    auto payload = coded_payload(data, type, options);
    // A payload that is not smaller than the data is refused here, before put_array_header would
    // throw for it.
    if (!payload || payload->size() >= data.size()) return std::nullopt;
    std::vector<std::uint8_t> out;
    put_array_header(out, header_type(type), payload->size(), data.size(), options.long_header);
    out.insert(out.end(), payload->begin(), payload->end());
    return out;
}

}  // namespace

// Scans for runs of equal bytes; short ones are stepped over and stay in the pending literals,
// which start at lit_start. Data made of one repeated byte needs no commands, and its payload is
// that byte alone.
std::optional<std::vector<std::uint8_t>> rle_payload(std::span<const std::uint8_t> data,
                                                     const ArrayOptions& options) {
    if (data.empty()) return std::nullopt;
    if (data.size() >= 2 &&
        std::all_of(data.begin(), data.end(), [&](auto b) { return b == data[0]; }))
        return std::vector<std::uint8_t>{data[0]};
    RleCommands cmds;
    // The run byte starts as 0, so a run of zeros at the beginning needs no command to set it.
    std::uint8_t run_byte = 0;
    std::size_t lit_start = 0, i = 0;
    while (i < data.size()) {
        std::size_t r = 1;
        while (i + r < data.size() && data[i + r] == data[i])
            ++r;
        // Changing the run byte costs two more bytes, one literal and one command, so a run of
        // another byte must be longer to be worth it.
        std::size_t threshold = data[i] == run_byte ? 3 : 5;
        if (r < threshold) {
            i += r;
            continue;
        }
        // This has to come before the pending literals are flushed: the new run byte is itself
        // taken from the literal bytes, and its place there must match the place of its command.
        if (data[i] != run_byte) {
            cmds.set_run_byte(data[i]);
            run_byte = data[i];
        }
        cmds.literal_then_run(data.subspan(lit_start, i - lit_start), r);
        i += r;
        lit_start = i;
    }
    // Flushes the literals after the last run; with none left it adds no command.
    cmds.literal_then_run(data.subspan(lit_start), 0);
    std::vector<std::uint8_t> buffer = cmds.buffer();
    std::vector<std::uint8_t> out;
    if (options.rle_coded_commands && buffer.size() >= 2) {
        // A nested array must not start with a zero byte (that selects the in-place form),
        // so its prefix stays within the short raw header.
        std::size_t prefix = std::min<std::size_t>(buffer.size() / 2, 4095);
        // Just the front of the buffer goes through encode_array. The rest, with the commands that
        // are read from the end, is appended as it is.
        ArrayOptions nested = part_options(options);
        out = encode_array(std::span(buffer).first(prefix), nested);
        if (out[0] == 0) throw std::logic_error("nested command array starts with 0");
        out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(prefix), buffer.end());
    } else {
        out.push_back(0);
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> compound_payload(std::span<const std::uint8_t> data,
                                                          const ArrayOptions& options) {
    if (options.type == ArrayType::Spliced) {
        std::vector<std::vector<std::uint8_t>> outputs{{data.begin(), data.end()}};
        // Bits 6-0 of the first byte double as the part count, which must be at least 2.
        bool bit6 = options.spliced_sources < 2;
        auto block = encode_spliced_block(outputs, options, bit6);
        if (!block || block->size() < 6) return std::nullopt;
        return block;
    }
    // The upper limit of 127 keeps the top bit of the count byte clear, which a spliced block sets
    // in its first byte.
    int parts = std::clamp(options.compound_parts, 2, 127);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(parts)};
    ArrayOptions part = part_options(options);
    std::size_t at = 0;
    for (int k = 0; k < parts; ++k) {
        // Computing each end from the total spreads the remainder: 10 bytes in 3 parts end at 3, 6
        // and 10. With fewer bytes than parts some parts are empty, which encode_array accepts.
        std::size_t end =
            data.size() * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(parts);
        auto array = encode_array(data.subspan(at, end - at), part);
        out.insert(out.end(), array.begin(), array.end());
        at = end;
    }
    if (out.size() < 6) return std::nullopt;
    return out;
}

// The block is a flag byte, the source arrays, a two-byte size word, the index array, the array of
// run logs when not packed, and then the bit stream with the run remainders. With zero sources it
// is just the flag byte and one array per output.
std::optional<std::vector<std::uint8_t>> encode_spliced_block(
    std::span<const std::vector<std::uint8_t>> outputs, const ArrayOptions& options, bool h_bit6) {
    const int sources = options.spliced_sources;
    const bool packed = options.spliced_packed;
    // Packed index bytes hold the source number in their low four bits, where 0 marks the end of
    // an output, which leaves 15 sources.
    if (outputs.empty() || sources < 0 || sources > 63 || (packed && sources > 15))
        return std::nullopt;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | (h_bit6 ? 0x40 : 0) | sources)};
    ArrayOptions part = part_options(options);
    if (sources == 0) {
        for (const auto& o : outputs) {
            auto array = encode_array(o, part);
            out.insert(out.end(), array.begin(), array.end());
        }
        return out;
    }
    // Cut every output into pieces dealt round-robin to the sources; each output ends with a
    // terminator (source 0).
    const std::uint32_t max_run = packed ? 0xFFFF : 0x1FFFF;
    static constexpr std::uint32_t mix[] = {1, 5, 300, 64, 2, 17, 4000, 3, 131071, 9};
    std::vector<std::vector<std::uint8_t>> source(static_cast<std::size_t>(sources));
    struct Entry {
        std::uint8_t src;
        std::uint32_t run;
    };
    std::vector<Entry> entries;
    std::size_t piece = 0;
    for (const auto& o : outputs) {
        std::size_t at = 0;
        while (at < o.size()) {
            // Without a fixed piece size the lengths cycle through mix, which brings in runs of 1
            // as well as long ones. The piece counter is not reset between outputs, so the
            // round-robin goes on where the last output left it.
            std::uint32_t want = options.spliced_piece ? options.spliced_piece : mix[piece % 10];
            std::uint32_t run =
                static_cast<std::uint32_t>(std::min<std::size_t>({want, o.size() - at, max_run}));
            int src = static_cast<int>(piece % static_cast<std::size_t>(sources));
            source[static_cast<std::size_t>(src)].insert(
                source[static_cast<std::size_t>(src)].end(),
                o.begin() + static_cast<std::ptrdiff_t>(at),
                o.begin() + static_cast<std::ptrdiff_t>(at + run));
            entries.push_back({static_cast<std::uint8_t>(src + 1), run});
            at += run;
            ++piece;
        }
        entries.push_back({0, 1});
    }
    std::size_t total = 0;
    for (const auto& s : source)
        total += s.size();
    // Pieces of a single byte always end here, as the terminators come on top of one entry per
    // byte.
    if (entries.size() > total) return std::nullopt;

    for (const auto& s : source) {
        auto array = encode_array(s, part);
        out.insert(out.end(), array.begin(), array.end());
    }
    // A run is stored as its log plus the bits below the top one: 300 has log 8 and the remainder
    // 44 in eight bits, and from source 2 its packed index byte is 0x82. Remainders go alternately
    // to the two writers.
    MsbBitWriter forward, backward;
    std::vector<std::uint8_t> index, logs;
    std::size_t run_count = 0;
    for (const auto& e : entries) {
        unsigned log = detail::bit_length(e.run) - 1;
        if (packed) {
            index.push_back(static_cast<std::uint8_t>((log << 4) | e.src));
        } else {
            index.push_back(e.src);
            // Unpacked terminators have no log and do not count in the alternation. Packed ones
            // do: they write zero bits but still advance run_count, so the next run changes sides.
            if (e.src == 0) continue;
            logs.push_back(static_cast<std::uint8_t>(log));
        }
        (run_count % 2 == 0 ? forward : backward).put(e.run - (1U << log), log);
        ++run_count;
    }
    std::vector<std::uint8_t> stream = forward.bytes();
    // The backward bytes are appended in reverse, so one half is read from the front of the stream
    // and the other from its end.
    stream.insert(stream.end(), backward.bytes().rbegin(), backward.bytes().rend());
    if (stream.size() > 0x3FFF) return std::nullopt;
    // The size takes the low 14 bits and the top bit marks the packed form, which is why longer
    // streams are refused.
    std::uint32_t q = (packed ? 0x8000U : 0U) | static_cast<std::uint32_t>(stream.size());
    detail::put_le(out, q, 2);
    auto index_array = encode_array(index, part);
    out.insert(out.end(), index_array.begin(), index_array.end());
    if (!packed) {
        // A Huffman array's block store may write two zero bytes behind its end, which for a
        // single output would land on the first source number: keep that array un-Huffman.
        ArrayOptions log_options = part;
        if (outputs.size() < 2 &&
            (part.type == ArrayType::Huffman || part.type == ArrayType::HuffmanSplit ||
             part.type == ArrayType::Auto))
            log_options.type = ArrayType::Raw;
        auto log_array = encode_array(logs, log_options);
        out.insert(out.end(), log_array.begin(), log_array.end());
    }
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// A fixed type that cannot be used gives a raw array without any notice, so a caller who depends
// on the type has to check it with array_type_of. Auto tries three coded types and keeps the
// smallest whole array, header included.
std::vector<std::uint8_t> encode_array(std::span<const std::uint8_t> data,
                                       const ArrayOptions& options) {
    if (data.size() > 0x3FFFF) throw std::invalid_argument("array longer than 0x3FFFF bytes");
    std::vector<std::uint8_t> best = encode_raw_array(data, options.long_header);
    if (options.type == ArrayType::Raw) return best;
    if (options.type == ArrayType::Auto) {
        for (auto t : {ArrayType::Huffman, ArrayType::Tans, ArrayType::Rle}) {
            // The type is set in the copy as well, because the payload writers receive the options
            // and not just t.
            ArrayOptions o = options;
            o.type = t;
            auto a = coded_array(data, t, o);
            // Only a strictly smaller result replaces the best so far, so a tie keeps the raw form
            // or the type tried earlier.
            if (a && a->size() < best.size()) best = std::move(*a);
        }
        return best;
    }
    auto a = coded_array(data, options.type, options);
    // No size comparison is made here: the coded form wins even if its longer header makes it
    // larger than the raw array.
    return a ? std::move(*a) : best;
}

}  // namespace quillfen::test_encoder
