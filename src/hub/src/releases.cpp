/*
 * Fetches a mod's releases from the hub, picks the newest one and orders version strings. The
 * choice of a release, the update test and the minimum-version test all go through
 * compare_versions, which works on the numbers and suffix that parse_version splits out. Malformed
 * number pieces count as 0, so a comparison has no failure to report.
 */
#include "talvorn/hub/releases.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "talvorn/encoding/text.hpp"
#include "talvorn/hub/hub_client.hpp"

namespace talvorn::hub {

tl::expected<std::vector<HubRelease>, std::string> fetch_releases(std::string_view slug) {
    auto reply = hub_get_json(hub_base_url() + "/mods/" + hub_path_segment(slug) + "/releases");
    if (!reply) return tl::make_unexpected(reply.error());
    const json::Document& doc = **reply;

    const json::Node::Member* found = nullptr;
    if (doc.root.kind == json::Node::Kind::Object) {
        for (const auto& member : doc.root.members) {
            if (member.key != "releases") continue;
            if (found) return tl::make_unexpected("duplicate field `releases`");
            found = &member;
        }
    }
    // A reply without the field, or whose root is not an object, is read as a JSON null, so the
    // list reader decides what a missing list means.
    auto releases =
        found ? json::Traits<std::vector<HubRelease>>::read(found->value, doc)
              : json::read<std::vector<HubRelease>>(*json::value_document(nlohmann::json()));
    if (!releases) return tl::make_unexpected(releases.error().to_string());
    return std::move(*releases);
}

std::optional<HubRelease> pick_latest_release(const std::vector<HubRelease>& releases) {
    // Betas compete only when there is nothing else. An empty list also counts as all beta, but
    // then the loop has no candidate and the result is none.
    const bool all_beta = std::all_of(releases.begin(), releases.end(),
                                      [](const HubRelease& r) { return r.channel == "beta"; });
    const HubRelease* best = nullptr;
    for (const HubRelease& candidate : releases) {
        if (!all_beta && candidate.channel == "beta") continue;
        // With `<=`, the later of two releases with equal versions wins.
        if (best == nullptr || compare_versions(best->version, candidate.version) <= 0) {
            best = &candidate;
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

namespace {

// One piece of a version's core; 0 for anything but a plain unsigned 64-bit decimal with at most
// one leading "+".
std::uint64_t version_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
        // still fits and gives the largest 64-bit number, while a 6 turns the whole piece into 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// "1.2.0-beta.3" gives the numbers 1, 2, 0 and the suffix "beta.3"; only the first dash splits.
// "v1.2" gives 0, 2, an empty string gives a single 0, and "1.2-" counts as a release because its
// suffix is empty.
ParsedVersion parse_version(std::string_view version) {
    ParsedVersion parsed;
    const std::size_t dash = version.find('-');
    std::string_view core = version.substr(0, dash);
    if (dash != std::string_view::npos) parsed.suffix = std::string(version.substr(dash + 1));
    parsed.is_release = parsed.suffix.empty();
    for (;;) {
        const std::size_t dot = core.find('.');
        parsed.numbers.push_back(version_piece(core.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        core.remove_prefix(dot + 1);
    }
    return parsed;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const ParsedVersion x = parse_version(a);
    const ParsedVersion y = parse_version(b);
    // Lexicographic on the lists: the first difference decides, else the shorter is smaller.
    if (auto order = x.numbers <=> y.numbers; order != 0) return order;
    if (x.is_release != y.is_release) {
        return x.is_release ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Byte order, as unsigned bytes.
    const int c = x.suffix.compare(y.suffix);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

bool is_newer_version(std::string_view a, std::string_view b) {
    return compare_versions(a, b) > 0;
}

bool version_satisfies(std::string_view installed, std::optional<std::string_view> range) {
    if (!range) return true;
    const std::string trimmed = text::trim(*range);
    std::string_view rest = trimmed;
    const std::size_t start = rest.find_first_not_of("^~=> ");
    rest.remove_prefix(start == std::string_view::npos ? rest.size() : start);
    const std::string_view minimum = text::first_word(rest);
    if (minimum.empty() || minimum.front() < '0' || minimum.front() > '9') return true;
    return compare_versions(installed, minimum) >= 0;
}

}  // namespace talvorn::hub
