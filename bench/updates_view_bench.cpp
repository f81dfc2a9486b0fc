// A driver, not a Google Benchmark: runs the page's measurement of the Updates view (ten tasks,
// 100 "transfer" events a second each, for ten simulated seconds, while a run applies ten rows)
// with Vitest in ui/, passes its figures through, and prints the view's renders per 500 ms tick
// beside those of a listener that keeps every record in component state, measured in the same
// run, as a ratio. Needs ui/node_modules (npm ci in ui/).

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

int main() {
    const std::string ui = TALVORN_UI_DIR;
    const std::string command = "cd " + quoted(ui) + " && " + quoted(TALVORN_NODE) + " " +
                                quoted(ui + "/node_modules/vitest/vitest.mjs") +
                                " run --config bench/vitest.config.ts 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        std::perror("popen");
        return 1;
    }
    std::map<std::string, double> figures;
    std::string output;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        char name[256];
        double value = 0;
        if (std::sscanf(line, "figure %255s %lf", name, &value) == 2) {
            figures[name] = value;
            std::printf("%s", line);
        }
    }
    int status = ::pclose(pipe);
    if (status != 0 || !figures.count("view-renders-per-tick")) {
        std::fputs(output.c_str(), stderr);
        std::fprintf(stderr, "the measurement failed\n");
        return 1;
    }
    const double view = figures["view-renders-per-tick"];
    const double reference = figures["reference-renders-per-tick"];
    std::printf(
        "renders per 500 ms tick: Updates view %.2f, per-event listener %.2f (%.0fx fewer)\n", view,
        reference, view > 0 ? reference / view : 0.0);
    std::printf("events delivered per view render: %.0f\n", figures["view-events-per-render"]);
    return 0;
}
