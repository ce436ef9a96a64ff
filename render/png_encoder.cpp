#include "render/png_encoder.h"

namespace {

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool encodePngWithCairo(cairo_surface_t* surface, std::string& png) {
    png.clear();
    return cairo_surface_write_to_png_stream(surface, appendToString, &png) ==
           CAIRO_STATUS_SUCCESS;
}

bool encodePng(cairo_surface_t* surface, std::string& png) {
    return encodePngWithCairo(surface, png);
}
