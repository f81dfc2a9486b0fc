/*
 * Grabs the top left of the X screen over and over until another thread sets `done`. From each
 * grab it samples a coarse grid, tallies the colours and counts the bright samples, which decides
 * whether the grab is light and whether it is still one flat colour. The first grab that is not
 * flat fixes the paint time and colour; without a display the result keeps its defaults, with a
 * paint time of -1.
 */
#include "window_screen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace talvorn::bench {

ScreenWatch watch_screen(long long start_ns, int width, int height, const std::atomic<bool>& done) {
    ScreenWatch seen;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return seen;
    Window root = DefaultRootWindow(display);
    while (!done.load()) {
        XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        // Taken right after the grab, so neither the tally nor the pause below adds to the paint
        // time.
        const long long at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        if (!image) break;
        ++seen.captures;
        // Every 4th pixel in each direction.
        std::map<unsigned long, int> colours;
        int samples = 0;
        int bright = 0;
        for (int y = 0; y < height; y += 4) {
            for (int x = 0; x < width; x += 4) {
                const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
                ++colours[pixel];
                ++samples;
                const double r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
                // Rec. 709 luma weights: white gives 255 and counts as bright, the grey #808080
                // gives 128 and does not.
                if (0.2126 * r + 0.7152 * g + 0.0722 * b > 160) ++bright;
            }
        }
        XDestroyImage(image);
        if (bright * 4 > samples) ++seen.light_captures;
        // A pause between captures keeps the X server free for the window being measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
        auto main = std::max_element(colours.begin(), colours.end(),
                                     [](auto& a, auto& b) { return a.second < b.second; });
        // More than 0.5% of the samples must differ from the commonest colour. For 1000 x 680 that
        // is 250 * 170 = 42500 samples, so at least 213 of them.
        if (seen.first_paint_ms < 0 && samples - main->second > samples / 200) {
            seen.first_paint_ms = static_cast<double>(at - start_ns) / 1e6;
            char text[8];
            std::snprintf(text, sizeof text, "#%06lx", main->first);
            seen.first_paint_colour = text;
        }
    }
    XCloseDisplay(display);
    return seen;
}

}  // namespace talvorn::bench
