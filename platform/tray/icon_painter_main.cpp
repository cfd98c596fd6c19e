// SPDX-License-Identifier: GPL-3.0-or-later
// varnelo-draw-icon FILE SIZE...: draws an SVG icon into a SIZE x SIZE
// square for each size, in order, and writes each picture to standard output
// as SIZE x SIZE native-endian, premultiplied ARGB32 words, top row first
// (cairo's own layout, without row padding). Exits 0 when every picture was
// written, 1 when the file could not be drawn, 2 on a bad command line.
//
// The tray runs this once per icon rather than drawing the SVG itself:
// librsvg and the XML parser it brings stay out of the long-running
// program, whose resident memory they would grow by some 8 MB for a few
// pictures drawn at start-up.

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// The tray asks for 16 to 48 px; anything beyond this is a mistake.
constexpr int kLargestSize = 1024;

bool writeSquare(cairo_surface_t* surface, int size) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const auto rowBytes = static_cast<std::size_t>(size) * 4;
    for (int y = 0; y < size; ++y) {
        if (std::fwrite(data + static_cast<std::ptrdiff_t>(y) * stride, 1, rowBytes, stdout) !=
            rowBytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: varnelo-draw-icon FILE SIZE...\n", stderr);
        return 2;
    }
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) {
        const std::string_view text(argv[i]);
        int size = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (error != std::errc() || end != text.data() + text.size() || size < 1 ||
            size > kLargestSize) {
            std::fprintf(stderr, "varnelo-draw-icon: not a size from 1 to %d: %s\n", kLargestSize,
                         argv[i]);
            return 2;
        }
        sizes.push_back(size);
    }

    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_file(argv[1], &error);
    if (handle == nullptr) {
        std::fprintf(stderr, "varnelo-draw-icon: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    int status = 0;
    for (int size : sizes) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
        const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
        cairo_destroy(cr);
        if (!drawn) {
            std::fprintf(stderr, "varnelo-draw-icon: %s\n", error->message);
            g_error_free(error);
            error = nullptr;
            status = 1;
        } else if (!writeSquare(surface, size)) {
            status = 1;
        }
        cairo_surface_destroy(surface);
        if (status != 0) break;
    }
    g_object_unref(handle);
    if (std::fflush(stdout) != 0) status = 1;
    return status;
}
