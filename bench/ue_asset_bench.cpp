// Figures of the zen package library, against the carried mappings:
//   EditOneRow      a 1 MiB scenario data-table package: parse it, open export 0, decode its
//                   rows, change one row's ScenarioName, encode the rows, put the export back
//                   and rebuild the package (bytes = package size). Its rows are as cooked
//                   rows are: texts with a 32-digit key, a title and a sentence-long
//                   description (about 380 bytes a row, 2,750 rows)
//   EditOneRowDense the same with rows of about 180 bytes (short invariant texts, 5,860 rows),
//                   which doubles the per-row work
//   CloneOneRow     the same with a row cloned under a new interned name, as map registration
//                   adds one
//   EditOneRowWarmAllocator  EditOneRow with the allocator keeping its memory between calls, so
//                   the kernel's first-touch zeroing of the megabyte buffers is left out (it runs
//                   last: the allocator setting stays)
//   DecodeRows      decode_data_table over the rows of that table (bytes = row section)
//   EncodeRows      encode_data_table_rows of the same rows
//   DecodeRowsDense, EncodeRowsDense  the same over the dense table
//   DecodeArrays    decode_properties of one block of large Int, Name and struct arrays
//   EncodeArrays    encode_properties of that block
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ue_asset/lib.hpp"

namespace {

using namespace ue_asset;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kDataTableClass = 0x1001;
constexpr std::size_t kPackageTarget = 1 << 20;
const std::string kRowStruct = "RizuScenarioDataTableRow";

const Usmap& mappings() {
    static const Usmap usmap = [] {
        auto u = load_usmap(carried_mappings());
        if (!u) {
            std::fprintf(stderr, "carried mappings: %s\n", to_string(u.error()).c_str());
            std::abort();
        }
        return *u;
    }();
    return usmap;
}

ScriptObjectMap script_objects() {
    return {{kDataTableClass, "/Script/Engine/DataTable"}};
}

// A cooked text: flags, history 0, namespace, a 32-digit key and the source string.
Bytes base_text(std::uint32_t i, const std::string& source) {
    Bytes out = {0, 0, 0, 0, 0};
    write_counted_string(out, "");
    char key[33];
    std::snprintf(key, sizeof key, "%08X%08X%08X%08X", i, i * 7u, i * 13u, i * 31u);
    write_counted_string(out, key);
    write_counted_string(out, source);
    return out;
}

// One scenario row in the form the game stores: level, code, GUID, two texts, preview image,
// insertion points, unlock tag.
Block scenario_row(std::uint32_t i, std::uint32_t level_name, bool dense) {
    const std::string n = std::to_string(i);
    Block b;
    b.values.emplace_back(0, SoftObjectPath{{level_name, 0}, {level_name, 0}, ""});
    b.values.emplace_back(1, "M" + n);
    b.values.emplace_back(2, NativeBytes{Bytes(16, static_cast<std::uint8_t>(i))});
    if (dense) {
        b.values.emplace_back(3, TextBytes{write_text_value("Mission " + n)});
        b.values.emplace_back(4, TextBytes{write_text_value("A mission on the ring, number " + n)});
    } else {
        b.values.emplace_back(3, TextBytes{base_text(2 * i, "The Silent Cartographer " + n)});
        b.values.emplace_back(
            4, TextBytes{base_text(2 * i + 1,
                                   "Land on the island with the Marines, fight your way to the "
                                   "security override and find the map room before the "
                                   "Covenant can reach it; mission " +
                                       n + ".")});
    }
    b.values.emplace_back(5, SoftObjectPath{{level_name, 0}, {level_name, 0}, ""});
    b.values.emplace_back(6, Zeroed{});
    b.values.emplace_back(7, Block{{{0, Name{level_name, 0}}}});
    return b;
}

struct Table {
    Bytes package;
    std::size_t rows_bytes = 0;
    std::size_t rows = 0;
};

// A data-table package of about 1 MiB: one row name per row in its name map.
Table make_table(bool dense) {
    ZenPackage p;
    p.name_map.names = {"DT_Scenarios", "/Game/Maps/Level"};
    std::vector<DataTableRow> rows;
    std::size_t size = 0;
    for (std::uint32_t i = 0; size < kPackageTarget - 4096; ++i) {
        DataTableRow row{*intern_name(p, "Row_" + std::to_string(i)), 0, scenario_row(i, 1, dense)};
        size += 8 + encode_properties(row.properties.values, mappings(), kRowStruct)->size() + 10 +
                p.name_map.names.back().size();
        rows.push_back(std::move(row));
    }
    Block table_props{{{0, ObjectRef{-1}}}};
    Bytes data = *encode_properties(table_props.values, mappings(), "DataTable");
    const Bytes encoded = *encode_data_table_rows(mappings(), kRowStruct, rows);
    data.insert(data.end(), encoded.begin(), encoded.end());
    data.insert(data.end(), {0, 0, 0, 0});
    ExportMapEntry e;
    e.size = data.size();
    e.class_index = kDataTableClass;
    p.export_map.push_back(e);
    p.export_data = std::move(data);
    p.has_trailing_tag = true;
    return Table{*rebuild_package(p), encoded.size(), rows.size()};
}

const Table& table(bool dense = false) {
    static const Table cooked = make_table(false);
    static const Table short_rows = make_table(true);
    return dense ? short_rows : cooked;
}

void fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
}

void edit(benchmark::State& state, bool clone, bool dense = false) {
    const Table& t = table(dense);
    const ScriptObjectMap objects = script_objects();
    for (auto _ : state) {
        auto p = parse_zen_package(t.package);
        if (!p) return fail(state, to_string(p.error()));
        auto e = load_export_for_edit(*p, mappings(), objects, 0);
        if (!e) return fail(state, e.error());
        auto rows = decode_data_table(mappings(), kRowStruct, e->tail);
        if (!rows) return fail(state, rows.error());
        if (clone) {
            DataTableRow row{*intern_name(*p, "M10"), 0, rows->rows.front().properties};
            set_property(row.properties, 1, std::string("M10"));
            rows->rows.push_back(std::move(row));
        } else {
            set_property(rows->rows[rows->rows.size() / 2].properties, 1, std::string("M10"));
        }
        auto block = encode_properties(e->properties.values, mappings(), e->class_name);
        auto encoded = encode_data_table_rows(mappings(), kRowStruct, rows->rows);
        if (!block || !encoded) return fail(state, "encode failed");
        const auto after_rows = std::span(e->tail).subspan(rows->end);
        Bytes data;
        data.reserve(block->size() + encoded->size() + after_rows.size());
        data.insert(data.end(), block->begin(), block->end());
        data.insert(data.end(), encoded->begin(), encoded->end());
        data.insert(data.end(), after_rows.begin(), after_rows.end());
        if (!replace_export_bytes(*p, 0, std::move(data))) return fail(state, "replace failed");
        auto out = rebuild_package(*p);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.package.size()));
    state.counters["package_bytes"] = static_cast<double>(t.package.size());
    state.counters["rows"] = static_cast<double>(t.rows);
}

void EditOneRow(benchmark::State& state) {
    edit(state, false);
}
void EditOneRowDense(benchmark::State& state) {
    edit(state, false, true);
}
void CloneOneRow(benchmark::State& state) {
    edit(state, true);
}

void EditOneRowWarmAllocator(benchmark::State& state) {
    // From here on, large blocks come from the heap and are kept after free.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    edit(state, false);
}

Bytes table_tail(bool dense) {
    auto p = *parse_zen_package(table(dense).package);
    return load_export_for_edit(p, mappings(), script_objects(), 0)->tail;
}

void decode_rows(benchmark::State& state, bool dense) {
    const Bytes tail = table_tail(dense);
    for (auto _ : state) {
        auto rows = decode_data_table(mappings(), kRowStruct, tail);
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * table(dense).rows_bytes));
}

void encode_rows(benchmark::State& state, bool dense) {
    const auto rows = *decode_data_table(mappings(), kRowStruct, table_tail(dense));
    for (auto _ : state) {
        auto bytes = encode_data_table_rows(mappings(), kRowStruct, rows.rows);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * table(dense).rows_bytes));
}

void DecodeRows(benchmark::State& state) {
    decode_rows(state, false);
}
void EncodeRows(benchmark::State& state) {
    encode_rows(state, false);
}
void DecodeRowsDense(benchmark::State& state) {
    decode_rows(state, true);
}
void EncodeRowsDense(benchmark::State& state) {
    encode_rows(state, true);
}

// A struct of large arrays: scalars, names and small structs.
const Usmap& array_mappings() {
    static const Usmap usmap = [] {
        // Built from the carried mappings' own structs plus one holder, re-using its loader.
        Usmap u = mappings();
        StructSchema holder;
        holder.name = "Holder";
        holder.property_count = 3;
        holder.properties.push_back(
            {"Ints", PropertyType::array_of(PropertyType::of(PropertyKind::Int)), 0, 1});
        holder.properties.push_back(
            {"Names", PropertyType::array_of(PropertyType::of(PropertyKind::Name)), 1, 1});
        holder.properties.push_back(
            {"Handles", PropertyType::array_of(PropertyType::struct_of("DataTableRowHandle")), 2,
             1});
        u.structs.emplace("Holder", std::move(holder));
        return u;
    }();
    return usmap;
}

Bytes array_block() {
    ArrayValue ints, names, handles;
    for (std::int32_t i = 0; i < 100000; ++i) {
        ints.items.emplace_back(i);
        names.items.emplace_back(Name{static_cast<std::uint32_t>(i), 0});
        handles.items.emplace_back(
            Block{{{0, ObjectRef{-1}}, {1, Name{static_cast<std::uint32_t>(i), 0}}}});
    }
    Block b{{{0, ints}, {1, names}, {2, handles}}};
    return *encode_properties(b.values, array_mappings(), "Holder");
}

void DecodeArrays(benchmark::State& state) {
    const Bytes bytes = array_block();
    for (auto _ : state) {
        std::size_t pos = 0;
        auto block = decode_properties(array_mappings(), "Holder", bytes, pos);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void EncodeArrays(benchmark::State& state) {
    const Bytes bytes = array_block();
    std::size_t pos = 0;
    const Block block = *decode_properties(array_mappings(), "Holder", bytes, pos);
    for (auto _ : state) {
        auto out = encode_properties(block.values, array_mappings(), "Holder");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(EditOneRow)->Unit(benchmark::kMillisecond);
BENCHMARK(EditOneRowDense)->Unit(benchmark::kMillisecond);
BENCHMARK(CloneOneRow)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeRows)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeRows)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeRowsDense)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeRowsDense)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(EditOneRowWarmAllocator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
