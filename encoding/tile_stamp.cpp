/*
 * Ties a PNG file to the drawing it came from, so that the file's bytes alone later tell whether
 * it is still right. drawDigest hashes the draw list, stampedPng puts that digest and one of the
 * file's own chunks into an extra chunk, and pngIsCurrent compares both again. The last two share
 * readChunks, which leaves the stamp out of the content digest, so the digest comes out the same
 * before and after stamping.
 */
#include "encoding/tile_stamp.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <memory>


namespace {

// Changes whenever the drawing or the encoder would give other bytes for the same list.
constexpr char stampVersion[] = "jamtiles tile stamp 1";
constexpr char chunkType[] = "jtSd";
// The version text without its closing zero, the draw digest, then the content digest: 21 + 32 +
// 32 = 85 bytes.
constexpr std::size_t payloadSize = sizeof stampVersion - 1 + 32 + 32;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An incremental SHA-256. It serves for one digest: finish closes the context, so nothing may be
// added after it.
class Hasher {
  public:
    Hasher() : context(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context.get(), data, size); }
    template <class T>
    void addValue(const T& value) {
        // Hashes the value's bytes as they lie in memory, so the type's width and byte order
        // count, and T must have no padding.
        add(&value, sizeof value);
    }
    GDigest finish() {
        GDigest digest{};
        unsigned int size = 0;
        EVP_DigestFinal_ex(context.get(), digest.data(), &size);
        return digest;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context;
};

std::uint32_t bigEndian(const unsigned char* bytes) {
    // Widened before the shift: a byte of 128 or more shifted by 24 as an int would reach the sign
    // bit.
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
           std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
}

void appendBigEndian(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
    return libdeflate_crc32(0, data, size);
}

// Walks the chunks of a PNG: the digest of every chunk but the stamp (type and data), and
// the stamp's payload. False when the bytes are not a whole PNG, or any chunk's CRC (the
// stamp's too) does not match it: every byte of the file is checked.
bool readChunks(const std::string& png, GDigest& content, std::string& stamp) {
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return false;
    Hasher hasher;
    std::size_t at = 8;
    bool ended = false;
    // 12 bytes is the smallest chunk: length, type and CRC of 4 bytes each, with no data.
    while (at + 12 <= png.size() && !ended) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(png.data()) + at;
        const std::uint32_t length = bigEndian(bytes);
        // The loop condition keeps this subtraction from wrapping below zero, and the check keeps
        // the CRC and data reads inside the string.
        if (length > png.size() - at - 12) return false;
        const char* type = png.data() + at + 4;
        // A chunk's CRC covers its type and data but not its length field, and stands right after
        // the data.
        if (crc32(bytes + 4, 4 + static_cast<std::size_t>(length)) != bigEndian(bytes + 8 + length)) {
            return false;
        }
        // The stamp holds the content digest, so it cannot be part of what that digest covers.
        if (std::memcmp(type, chunkType, 4) == 0) {
            stamp.assign(png.data() + at + 8, length);
        } else {
            hasher.add(type, 4 + static_cast<std::size_t>(length));
        }
        ended = std::memcmp(type, "IEND", 4) == 0;
        at += 12 + static_cast<std::size_t>(length);
    }
    content = hasher.finish();
    // Bytes left over after IEND fail here, as does a file that stops before it.
    return ended && at == png.size();
}

}  // namespace

GDigest sha256(const void* data, std::size_t size) {
    Hasher hasher;
    hasher.add(data, size);
    return hasher.finish();
}

void prepareDigests() { sha256("", 0); }

// The order of the values is part of the digest. Counts and the arrow's flag go in ahead of what
// they describe, so that the points of one piece cannot pass for those of the next.
GDigest drawDigest(const GTile& tile, int tilePixels, double lineWidth, double arrowLineWidth,
                   int drawingVersion, const std::string& drawingSettings) {
    Hasher hasher;
    hasher.add(stampVersion, sizeof stampVersion - 1);
    hasher.addValue(drawingVersion);
    // Only what a style adds, so that the digests of trees without one stay as they were.
    if (!drawingSettings.empty()) hasher.add(drawingSettings.data(), drawingSettings.size());
    hasher.addValue(tilePixels);
    hasher.addValue(lineWidth);
    hasher.addValue(arrowLineWidth);
    hasher.addValue(tile.pieces.size());
    for (const GTilePiece& piece : tile.pieces) {
        const GColor& color = piece.jam->color;
        hasher.addValue(color.red);
        hasher.addValue(color.green);
        hasher.addValue(color.blue);
        if (color.alpha != 1) hasher.addValue(color.alpha);
        hasher.addValue(piece.pixelArrow.empty);
        if (!piece.pixelArrow.empty) {
            for (const auto* point :
                 {&piece.pixelArrow.tip, &piece.pixelArrow.leftWing, &piece.pixelArrow.rightWing}) {
                hasher.addValue(point->x);
                hasher.addValue(point->y);
            }
        }
        hasher.addValue(piece.pixelPoints.size());
        for (const auto& point : piece.pixelPoints) {
            hasher.addValue(point.x);
            hasher.addValue(point.y);
        }
    }
    return hasher.finish();
}

// png must be a whole PNG with an IDAT chunk. The content digest is taken before the new chunk
// goes in.
std::string stampedPng(const std::string& png, const GDigest& draw) {
    GDigest content{};
    std::string ignored;
    readChunks(png, content, ignored);
    std::string payload(stampVersion, sizeof stampVersion - 1);
    payload.append(reinterpret_cast<const char*>(draw.data()), draw.size());
    payload.append(reinterpret_cast<const char*>(content.data()), content.size());
    std::string chunk;
    appendBigEndian(chunk, static_cast<std::uint32_t>(payload.size()));
    chunk += chunkType;
    chunk += payload;
    // The first 4 bytes of chunk are its length, which the CRC leaves out.
    appendBigEndian(
        chunk, crc32(reinterpret_cast<const unsigned char*>(chunk.data()) + 4, chunk.size() - 4));
    // Before the first IDAT: signature 8 bytes, then chunk by chunk.
    std::size_t at = 8;
    // With only a 13-byte IHDR ahead of the image data, at goes from 8 to 8 + 12 + 13 = 33.
    while (at + 12 <= png.size() && std::memcmp(png.data() + at + 4, "IDAT", 4) != 0) {
        at += 12 + bigEndian(reinterpret_cast<const unsigned char*>(png.data()) + at);
    }
    std::string out = png.substr(0, at);
    out += chunk;
    out.append(png, at, std::string::npos);
    return out;
}

bool pngIsCurrent(const std::string& bytes, const GDigest& draw) {
    GDigest content{};
    std::string stamp;
    // The exact size is settled first, so the fixed offsets below stay inside the stamp.
    if (!readChunks(bytes, content, stamp) || stamp.size() != payloadSize) return false;
    // A stamp with another version text is not current, so changing stampVersion makes every tile
    // stamped before it count as outdated.
    if (stamp.compare(0, sizeof stampVersion - 1, stampVersion) != 0) return false;
    const char* digests = stamp.data() + sizeof stampVersion - 1;
    // The first digest answers for the drawing, the second for changes made to the file since it
    // was stamped.
    return std::memcmp(digests, draw.data(), 32) == 0 &&
           std::memcmp(digests + 32, content.data(), 32) == 0;
}
