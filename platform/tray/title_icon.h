// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The status item's pictures as pixels: the named icon rendered from its
// file, and the title drawn as an icon for panels that show an item's icon
// but never its label.
//
// Pixmaps are what a StatusNotifierItem sends in "IconPixmap": 32-bit
// ARGB, each pixel's bytes in network order (alpha, red, green, blue), not
// premultiplied.
//
// Thread: any (each call works on its own surfaces). Real-time safe: no
// (it allocates and runs the text stack); never call it on the audio
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnelo::platform::tray {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;  // width * height * 4 bytes, A R G B
    bool operator==(const Pixmap&) const = default;

    // Alpha of one pixel (0 outside the pixmap), and its colour.
    std::uint8_t alphaAt(int x, int y) const;
    Rgb colourAt(int x, int y) const;
};

// The square sizes sent with every picture. A panel fetches them all at
// each change of the icon, many times a second while one types, and draws
// one: KDE Plasma the size of its icons (22), xfce4-panel and waybar the
// largest, scaled down to theirs (an exact half at their 24). A size no
// panel draws is only cost.
inline constexpr int kPixmapSizes[] = {22, 48};

// Eighths of the icon's height for each character of a visualizer title:
// U+2581..U+2588 are one to eight eighths, a space is none. Absent when
// the title holds anything else (or nothing).
std::optional<std::vector<int>> barLevels(std::string_view title);

// Whether the title shows nothing: empty, or nothing but white space. The
// named icon stands in for such a title.
bool isBlankTitle(std::string_view title);

// The title in a size x size square: a visualizer as crisp bars side by
// side, one per character, filling the height at eight eighths; any other
// text with Pango in `foreground`, scaled down to fit.
Pixmap drawTitleIcon(std::string_view title, int size, Rgb foreground);

// An icon file (SVG or PNG) rendered into a size x size square for each of
// `sizes`, in order, centred, keeping its aspect. With `recolour`, every
// pixel takes that colour and keeps its alpha: how a symbolic icon follows
// the panel's foreground. Absent when the file cannot be read. An SVG is
// drawn by librsvg in a short-lived helper program (iconPainterPath), which
// keeps that library out of this long-running process; it blocks until
// the helper has drawn every size (a few milliseconds).
std::optional<std::vector<Pixmap>> renderIconFile(const std::filesystem::path& file,
                                                  std::span<const int> sizes,
                                                  std::optional<Rgb> recolour);
// The same for one size.
std::optional<Pixmap> renderIconFile(const std::filesystem::path& file, int size,
                                     std::optional<Rgb> recolour);

// The helper that draws SVG icons: beside the program (the build tree),
// else in the installed program's libexec folder, else (for the tests' own
// programs, in a build with tests) in the build tree. Empty when none is.
std::filesystem::path iconPainterPath();

// The foreground colours for text and symbolic icons on a light and on a
// dark panel (the Adwaita palette's dark and light greys).
inline constexpr Rgb kForegroundOnLight{0x2e, 0x34, 0x36};
inline constexpr Rgb kForegroundOnDark{0xee, 0xee, 0xec};

}  // namespace varnelo::platform::tray
