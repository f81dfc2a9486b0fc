#pragma once

// Reads the screen of the X display while the window starts (its own translation unit: the X
// headers' macros clash with the launcher's headers).

#include <atomic>
#include <string>

namespace talvorn::bench {

struct ScreenWatch {
    // Milliseconds from the start to the first capture that shows the page's content (more than
    // one flat colour in a noticeable share of the area); -1 while every capture was flat.
    double first_paint_ms = -1;
    // The colour most of that capture is made of, as #rrggbb.
    std::string first_paint_colour;
    int captures = 0;
    // Captures in which more than a quarter of the area was bright.
    int light_captures = 0;
};

// Captures the area `width` x `height` at the top left of the screen (no window manager places
// the window elsewhere) again and again until `done` is set. `start_ns` and `now_ns` are on the
// steady clock.
ScreenWatch watch_screen(long long start_ns, int width, int height, const std::atomic<bool>& done);

}  // namespace talvorn::bench
