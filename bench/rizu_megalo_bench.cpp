/*
 * Times the validation of one large synthetic game variant. Script lists are repeated from a small
 * sample plan up to fixed counts, a first build measures their size, and text bytes fill the
 * remainder up to the byte limit before the final build. That work happens once, outside the timed
 * loop.
 */
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "rizu_megalo/validation.hpp"
#include "variant_builder.hpp"

namespace {

using rizu_megalo::test::build_variant;
using rizu_megalo::test::StringTablePlan;
using rizu_megalo::test::VariantPlan;

// A variant of exactly 20480 bytes whose script fills most of it (every modelled condition and
// action shape, repeated), with a main string table of 127 texts taking the rest.
std::vector<std::uint8_t> large_variant() {
    const VariantPlan rich = rizu_megalo::test::rich_variant();
    VariantPlan plan = rich;
    plan.conditions.clear();
    plan.actions.clear();
    plan.triggers.clear();
    // Whole sets are appended, so the count can pass 1000 and is trimmed afterwards; an empty
    // sample list would loop forever.
    while (plan.conditions.size() < 1000) {
        for (const auto& c : rich.conditions) {
            plan.conditions.push_back(c);
        }
    }
    plan.conditions.resize(1000);
    while (plan.actions.size() < 1297) {
        for (const auto& a : rich.actions) {
            plan.actions.push_back(a);
        }
    }
    plan.actions.resize(1297);
    while (plan.triggers.size() < 500) {
        for (const auto& t : rich.triggers) {
            plan.triggers.push_back(t);
        }
    }
    plan.triggers.resize(500);
    plan.main_strings = {};
    for (int i = 0; i < 127; ++i) {
        std::array<std::optional<std::uint64_t>, 12> slots{};
        // Text 13, for example, goes in slot 1 with offset 208.
        slots[static_cast<std::size_t>(i % 12)] = static_cast<std::uint64_t>(i * 16);
        plan.main_strings.strings.push_back(slots);
    }
    const auto base = build_variant(plan).size_bits;
    constexpr std::uint64_t target_bits = rizu_megalo::variant_byte_limit * 8;
    // The subtraction below is unsigned and would wrap if the base were larger.
    if (base > target_bits) {
        throw std::logic_error("the script alone exceeds the byte cap");
    }
    for (std::uint64_t i = 0; i < (target_bits - base) / 8; ++i) {
        // Zeros at 15, 31 and so on end each text just before the next one's offset.
        plan.main_strings.buffer.push_back(i % 16 == 15 ? 0
                                                        : static_cast<std::uint8_t>('a' + i % 26));
    }
    return build_variant(plan).bytes;
}

void validate_20k_variant(benchmark::State& state) {
    const auto bytes = large_variant();
    // The timed loop discards the result, so without this check the time of a rejection could be
    // reported.
    if (!rizu_megalo::validate_game_variant(bytes)) {
        state.SkipWithError("the benchmark variant does not validate");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rizu_megalo::validate_game_variant(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(validate_20k_variant)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
