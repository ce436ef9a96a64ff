#include "input/text_converter.h"

#include <cerrno>
#include <stdexcept>

const std::string TargetEncoding = "WINDOWS-1251";

namespace {

// glibc's iconv drops the tag characters U+E0000..U+E007F silently instead of reporting
// them; their UTF-8 forms all begin with F3 A0 80 or F3 A0 81. A lead byte F3 always starts
// a character, so a plain byte search cannot match in the middle of one.
bool holdsTagCharacter(const std::string& text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xF3 &&
            static_cast<unsigned char>(text[i + 1]) == 0xA0) {
            const unsigned char third = static_cast<unsigned char>(text[i + 2]);
            if (third == 0x80 || third == 0x81) return true;
        }
    }
    return false;
}

}  // namespace

GIconv::GIconv() : GIconv(TargetEncoding) {}

GIconv::GIconv(const std::string& target)
    : descriptor(iconv_open(target.c_str(), "UTF-8")), open(true) {
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        open = false;
        if (errno == EINVAL) {
            throw std::invalid_argument("conversion from UTF-8 to WINDOWS-1251 not available.");
        }
        throw std::runtime_error("Failed to open iconv.");
    }
}

GIconv::~GIconv() { close(); }

void GIconv::close() {
    if (open) {
        iconv_close(descriptor);
        open = false;
    }
}

std::string GIconv::convert(const std::string& text) {
    const std::size_t length = text.size();
    if (holdsTagCharacter(text)) throw std::invalid_argument("Conversion exception");
    // Every character takes at least one byte in UTF-8 and exactly one in WINDOWS-1251.
    std::string output(length, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = length;
    char* out = output.data();
    std::size_t outLeft = length;
    if (iconv(descriptor, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
        // Leave the descriptor in its initial state for any later call.
        iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
        throw std::invalid_argument("Conversion exception");
    }
    output.resize(length - outLeft);
    return output;
}

bool isValidUtf8(const std::string& text) {
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = byte + text.size();
    while (byte < end) {
        const unsigned lead = *byte++;
        if (lead < 0x80) continue;
        int continuation = 0;
        unsigned codePoint = 0;
        unsigned minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1, codePoint = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2, codePoint = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3, codePoint = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (end - byte < continuation) return false;
        for (int k = 0; k < continuation; ++k, ++byte) {
            if ((*byte & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (*byte & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
    }
    return true;
}
