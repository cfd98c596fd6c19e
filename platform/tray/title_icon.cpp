// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/title_icon.h"

#include <cairo.h>
#include <gio/gio.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/log.h"

namespace varnelo::platform::tray {
namespace {

constexpr const char* kIconPainterName = "varnelo-draw-icon";

struct SurfaceUnref {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextUnref {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceUnref>;
using Context = std::unique_ptr<cairo_t, ContextUnref>;

// Cairo hands out a cleared image, so whatever is not drawn on stays fully transparent.
Surface newSquare(int size) {
    return Surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
}

// Cairo keeps native-endian, premultiplied words; the bus wants straight
// alpha with the bytes in network order.
Pixmap toPixmap(cairo_surface_t* surface, std::optional<Rgb> recolour) {
    // Cairo may hold back drawing; the flush completes it before the bytes are read directly.
    cairo_surface_flush(surface);
    Pixmap out;
    out.width = cairo_image_surface_get_width(surface);
    out.height = cairo_image_surface_get_height(surface);
    out.argb.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::size_t o = 0;
    for (int y = 0; y < out.height; ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < out.width; ++x) {
            std::uint32_t word;
            // Copying the bytes into a word keeps native order, so the shifts below pick alpha,
            // red, green and blue on any endianness.
            std::copy_n(row + x * 4, 4, reinterpret_cast<unsigned char*>(&word));
            const std::uint32_t a = word >> 24;
            auto straight = [a](std::uint32_t c) -> std::uint8_t {
                // Undoes the premultiplication, rounding to nearest: c = 64 with a = 128 gives
                // (16320 + 64) / 128 = 128. Alpha 0 is handled apart to avoid dividing by zero.
                return a == 0 ? 0
                              : static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
            };
            out.argb[o++] = static_cast<std::uint8_t>(a);
            // Only the colour is replaced. Alpha is kept, so the icon's shape and soft edges
            // survive.
            if (recolour && a != 0) {
                out.argb[o++] = recolour->r;
                out.argb[o++] = recolour->g;
                out.argb[o++] = recolour->b;
            } else {
                out.argb[o++] = straight((word >> 16) & 0xff);
                out.argb[o++] = straight((word >> 8) & 0xff);
                out.argb[o++] = straight(word & 0xff);
            }
        }
    }
    return out;
}

void setColour(cairo_t* cr, Rgb c) {
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// Bars on whole pixels with gaps between them: a 16-pixel icon still shows
// four distinct bars, and nothing is smeared by anti-aliasing. Whole-pixel
// rectangles of one colour need no drawing library: they are written
// straight into the pixmap, which is drawn anew at every frame of the
// visualizer, many times a second while one types.
Pixmap drawBars(const std::vector<int>& levels, int size, Rgb foreground) {
    Pixmap out;
    out.width = size;
    out.height = size;
    out.argb.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const int n = static_cast<int>(levels.size());
    int gap = n > 1 ? std::max(1, size / 12) : 0;
    int barWidth = (size - gap * (n - 1)) / n;
    if (barWidth < 1) {
        gap = 0;
        barWidth = 1;
    }
    const int used = barWidth * n + gap * (n - 1);
    const int left = std::max(0, (size - used) / 2);
    const std::uint8_t pixel[4] = {255, foreground.r, foreground.g, foreground.b};
    for (int i = 0; i < n; ++i) {
        if (levels[static_cast<std::size_t>(i)] == 0) continue;
        int height =
            static_cast<int>(std::lround(size * levels[static_cast<std::size_t>(i)] / 8.0));
        height = std::clamp(height, 1, size);
        const int x0 = left + i * (barWidth + gap);
        if (x0 >= size) break;
        const int x1 = std::min(size, x0 + barWidth);
        for (int y = size - height; y < size; ++y) {
            std::uint8_t* row = out.argb.data() + (static_cast<std::size_t>(y) * size) * 4;
            for (int x = x0; x < x1; ++x)
                std::copy_n(pixel, 4, row + static_cast<std::size_t>(x) * 4);
        }
    }
    return out;
}

void drawText(cairo_t* cr, std::string_view title, int size, Rgb foreground) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
    // An absolute size is in device units, not points, so the font resolution does not affect it.
    // It is only a starting size, as the text is scaled below.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    // The layout keeps its own copy of the font description, as it does of the text below, so both
    // can be freed at once.
    pango_font_description_free(font);
    // Bytes that are not UTF-8 would make Pango complain and draw nothing
    // useful; show them as replacement characters instead.
    gchar* valid = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
    pango_layout_set_text(layout, valid, -1);
    g_free(valid);
    PangoRectangle ink;
    // The ink rectangle covers the visible marks only, without the line's spacing, so the glyphs
    // fill the square.
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    // Text without visible marks has an empty rectangle; skipping it avoids a division by zero.
    if (ink.width > 0 && ink.height > 0) {
        const double scale =
            std::min(static_cast<double>(size) / ink.width, static_cast<double>(size) / ink.height);
        // The transforms act on the text in reverse order: its ink is moved to the origin, scaled,
        // then centred. Ink of 32 x 16 at size 16 is halved to 16 x 8, with 4 pixels free above
        // and below.
        cairo_translate(cr, (size - ink.width * scale) / 2.0, (size - ink.height * scale) / 2.0);
        cairo_scale(cr, scale, scale);
        cairo_translate(cr, -ink.x, -ink.y);
        setColour(cr, foreground);
        pango_cairo_show_layout(cr, layout);
    }
    g_object_unref(layout);
}

}  // namespace

std::uint8_t Pixmap::alphaAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    // A pixel takes four bytes, alpha first, then red, green and blue.
    return argb[(static_cast<std::size_t>(y) * width + x) * 4];
}

Rgb Pixmap::colourAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {argb[i + 1], argb[i + 2], argb[i + 3]};
}

// Returns one level from 0 to 8 per character, or nothing as soon as another character appears. A
// space, U+2581 and U+2588 give 0, 1, 8.
std::optional<std::vector<int>> barLevels(std::string_view title) {
    std::vector<int> levels;
    for (std::size_t i = 0; i < title.size();) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte == ' ') {
            levels.push_back(0);
            ++i;
            continue;
        }
        // U+2581..U+2588 is E2 96 81..88 in UTF-8.
        if (byte == 0xe2 && i + 2 < title.size() &&
            static_cast<unsigned char>(title[i + 1]) == 0x96) {
            const auto last = static_cast<unsigned char>(title[i + 2]);
            if (last >= 0x81 && last <= 0x88) {
                // The last byte carries the height in eighths: 0x84 gives 4, a half-height bar.
                levels.push_back(last - 0x80);
                i += 3;
                continue;
            }
        }
        return std::nullopt;
    }
    // An empty title is not a row of bars.
    if (levels.empty()) return std::nullopt;
    return levels;
}

// True for an empty title as well, since all_of holds for an empty range.
bool isBlankTitle(std::string_view title) {
    return std::all_of(title.begin(), title.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

Pixmap drawTitleIcon(std::string_view title, int size, Rgb foreground) {
    size = std::max(1, size);
    if (auto levels = barLevels(title)) return drawBars(*levels, size, foreground);
    Surface surface = newSquare(size);
    Context cr(cairo_create(surface.get()));
    if (!isBlankTitle(title)) drawText(cr.get(), title, size, foreground);
    cr.reset();
    return toPixmap(surface.get(), std::nullopt);
}

std::filesystem::path iconPainterPath() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The link names the running program's real file, so the search does not depend on the working
    // directory or on how the program was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::vector<fs::path> candidates;
    if (!ec) {
        candidates.push_back(exe.parent_path() / kIconPainterName);
        candidates.push_back(exe.parent_path() / VARNELO_ICON_PAINTER_FROM_BINDIR /
                             kIconPainterName);
    }
#ifdef VARNELO_ICON_PAINTER_IN_BUILD
    candidates.emplace_back(VARNELO_ICON_PAINTER_IN_BUILD);
#endif
    for (const fs::path& candidate : candidates) {
        // The file type is checked too, because a directory can also pass the X_OK test. An empty
        // result means that no candidate could be run.
        if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) {
            return candidate.lexically_normal();
        }
    }
    return {};
}

namespace {

// Runs the helper on `file` and turns its pictures into pixmaps.
std::optional<std::vector<Pixmap>> paintSvg(const std::filesystem::path& file,
                                            std::span<const int> sizes,
                                            std::optional<Rgb> recolour) {
    // Looked up once per process, at the first SVG; a helper installed later is not noticed until
    // a restart.
    static const std::filesystem::path painter = iconPainterPath();
    if (painter.empty()) {
        static std::once_flag told;
        std::call_once(told, [] {
            logLine(std::string("tray: ") + kIconPainterName +
                    " is missing; icons are sent by name only");
        });
        return std::nullopt;
    }
    std::vector<std::string> arguments{painter.string(), file.string()};
    std::size_t expected = 0;
    for (int size : sizes) {
        arguments.push_back(std::to_string(size));
        // Four bytes per pixel: sizes 16 and 24 make 1024 + 2304 = 3328 bytes in all.
        expected += static_cast<std::size_t>(size) * size * 4;
    }
    std::vector<const char*> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers refer to the strings in arguments, which must stay unchanged until the
    // process has been started.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    // Its own messages (a file that is no SVG) go to the program's log. No
    // descriptor but the three standard ones reaches it.
    GError* error = nullptr;
    std::unique_ptr<GSubprocess, decltype(&g_object_unref)> process(
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error), &g_object_unref);
    GBytes* received = nullptr;
    // Blocks until the helper has ended, and collects its whole output meanwhile, so a full pipe
    // cannot stall it.
    if (process)
        g_subprocess_communicate(process.get(), nullptr, nullptr, &received, nullptr, &error);
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> out(received, &g_bytes_unref);
    if (error != nullptr) {
        logLine(std::string("tray: ") + kIconPainterName + " did not run: " + error->message);
        g_error_free(error);
        return std::nullopt;
    }
    // The output counts only if the helper succeeded and sent exactly the expected size; the copy
    // loop below relies on that to stay within the buffer.
    if (!out || !g_subprocess_get_successful(process.get()) ||
        g_bytes_get_size(out.get()) != expected) {
        return std::nullopt;
    }

    std::vector<Pixmap> pixmaps;
    const auto* data = static_cast<const unsigned char*>(g_bytes_get_data(out.get(), nullptr));
    // The pictures follow each other without headers, so the sizes must be walked in the order in
    // which they were passed.
    for (int size : sizes) {
        Surface surface = newSquare(size);
        cairo_surface_flush(surface.get());
        unsigned char* pixels = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        const auto rowBytes = static_cast<std::size_t>(size) * 4;
        for (int y = 0; y < size; ++y) {
            // Copied row by row, because cairo's stride may be wider than a row of pixels while
            // the helper's output has no padding.
            std::memcpy(pixels + static_cast<std::ptrdiff_t>(y) * stride, data, rowBytes);
            data += rowBytes;
        }
        // Cairo must be told that the pixels were changed behind its back.
        cairo_surface_mark_dirty(surface.get());
        pixmaps.push_back(toPixmap(surface.get(), recolour));
    }
    return pixmaps;
}

std::optional<Pixmap> paintPng(const std::filesystem::path& file, int size,
                               std::optional<Rgb> recolour) {
    Surface surface = newSquare(size);
    Context cr(cairo_create(surface.get()));
    Surface png(cairo_image_surface_create_from_png(file.c_str()));
    // On failure cairo returns a surface in an error state rather than null, so its status is what
    // must be checked.
    if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    const int w = cairo_image_surface_get_width(png.get());
    const int h = cairo_image_surface_get_height(png.get());
    if (w <= 0 || h <= 0) return std::nullopt;
    // The smaller ratio keeps the proportions: a 48 x 24 picture at size 24 is drawn 24 x 12, with
    // 6 pixels free above and below.
    const double scale = std::min(static_cast<double>(size) / w, static_cast<double>(size) / h);
    cairo_translate(cr.get(), (size - w * scale) / 2.0, (size - h * scale) / 2.0);
    cairo_scale(cr.get(), scale, scale);
    cairo_set_source_surface(cr.get(), png.get(), 0, 0);
    cairo_paint(cr.get());
    cr.reset();
    return toPixmap(surface.get(), recolour);
}

}  // namespace

std::optional<std::vector<Pixmap>> renderIconFile(const std::filesystem::path& file,
                                                  std::span<const int> sizes,
                                                  std::optional<Rgb> recolour) {
    std::vector<int> squares;
    squares.reserve(sizes.size());
    // Raised to at least 1 here, before the sizes reach the helper's command line and the byte
    // count.
    for (int size : sizes) squares.push_back(std::max(1, size));
    const std::string ext = file.extension().string();
    if (ext == ".svg" || ext == ".svgz") return paintSvg(file, squares, recolour);
    // Other formats, .xpm among them, are not drawn. The extension is compared with its case.
    if (ext != ".png") return std::nullopt;
    std::vector<Pixmap> pixmaps;
    for (int size : squares) {
        auto drawn = paintPng(file, size, recolour);
        // All or nothing, so on success the pixmaps match the sizes one for one.
        if (!drawn) return std::nullopt;
        pixmaps.push_back(std::move(*drawn));
    }
    return pixmaps;
}

std::optional<Pixmap> renderIconFile(const std::filesystem::path& file, int size,
                                     std::optional<Rgb> recolour) {
    const int sizes[] = {size};
    auto drawn = renderIconFile(file, sizes, recolour);
    if (!drawn) return std::nullopt;
    // One size went in, so a successful result holds exactly one pixmap.
    return std::move(drawn->front());
}

}  // namespace varnelo::platform::tray
