// Another launcher process on the same data folder (as the headless map install runs beside a
// window): appends the entries "{prefix}{i}" for i below the count to the active profile, one
// `update_hub_state` cycle each. Exits 0 when every cycle saved, 1 otherwise (the error on
// standard error), 2 on bad arguments.
#include <cstdio>
#include <string>

#include "talvorn/hub/hub_state.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string prefix = argv[1];
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        auto saved = talvorn::hub::update_hub_state([&](talvorn::hub::HubState& state) {
            state.profiles.front().entries.push_back({prefix + std::to_string(i), true});
            return tl::expected<void, std::string>{};
        });
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
    return 0;
}
