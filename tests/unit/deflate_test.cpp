/*
 * Compresses byte buffers with compressScanlines and lets zlib inflate them again, so the encoder
 * is checked against an independent decoder. Both tests share one round-trip helper, which
 * compares the bytes and not the compressed size. The random inputs have fixed seeds, so a failure
 * repeats.
 */
#include "encoding/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> inflateAll(const std::string& stream, std::size_t expectedSize) {
    // The 16 spare bytes let a stream that inflates to slightly too much come back with its real
    // size, instead of ending in Z_BUF_ERROR.
    std::vector<unsigned char> out(expectedSize + 16);
    uLongf size = static_cast<uLongf>(out.size());
    const int status = uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(stream.data()),
                                  static_cast<uLong>(stream.size()));
    EXPECT_EQ(status, Z_OK);
    out.resize(size);
    return out;
}

void expectRoundTrip(const std::vector<unsigned char>& data, std::size_t rowBytes,
                     const std::vector<unsigned char>* zeroRows = nullptr) {
    std::string stream;
    compressScanlines(data.data(), data.size(), rowBytes, stream,
                      zeroRows ? zeroRows->data() : nullptr);
    EXPECT_EQ(inflateAll(stream, data.size()), data);
}

TEST(Deflate, RoundTripsThroughZlib) {
    std::mt19937 random(5);
    const std::size_t rowBytes = 1025;
    // Empty, tiny, all zero, random noise, and runs of a few values.
    expectRoundTrip({}, rowBytes);
    expectRoundTrip({7}, rowBytes);
    expectRoundTrip(std::vector<unsigned char>(262400, 0), rowBytes);
    std::vector<unsigned char> noise(70000);
    for (auto& byte : noise) byte = static_cast<unsigned char>(random());
    expectRoundTrip(noise, rowBytes);
    std::vector<unsigned char> runs(262400);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // 37 zeros alternate with 74 bytes of a four-value cycle that rises by one every 9000
        // bytes. The peak is 180 + 29 = 209, so the cast loses nothing.
        runs[i] = static_cast<unsigned char>((i / 37) % 3 == 0 ? 0 : (i % 4) * 60 + (i / 9000));
    }
    expectRoundTrip(runs, rowBytes);
    // Skewed frequencies that give plain Huffman codes longer than 15 bits.
    std::vector<unsigned char> fibonacci;
    // Counts of 1, 1, 2, 3, 5 and so on can make an unrestricted Huffman tree 25 levels deep for
    // 26 values, while deflate allows 15.
    std::size_t a = 1, b = 1;
    for (int symbol = 0; symbol < 26; ++symbol) {
        for (std::size_t k = 0; k < a; ++k)
            fibonacci.push_back(static_cast<unsigned char>(symbol * 7));
        const std::size_t next = a + b;
        a = b;
        b = next;
    }
    std::shuffle(fibonacci.begin(), fibonacci.end(), random);
    expectRoundTrip(fibonacci, rowBytes);
}

TEST(Deflate, ZeroRowsAreSkippedExactly) {
    // Scanlines with all-zero rows flagged, in every position of run lengths around 258.
    std::mt19937 random(9);
    // 258 is the longest match deflate can code; 86 is a third of it, so three zero rows fill one
    // match exactly.
    for (std::size_t rowBytes : {5u, 86u, 257u, 258u, 259u, 260u, 261u, 1025u}) {
        const std::size_t rows = 40;
        std::vector<unsigned char> data(rowBytes * rows, 0);
        std::vector<unsigned char> zero(rows, 1);
        for (std::size_t row = 0; row < rows; ++row) {
            if (random() % 3 == 0) {
                // Flag and data have to agree: a row that loses its flag gets one byte from 1 to
                // 250, so it is never all zero.
                zero[row] = 0;
                data[row * rowBytes + random() % rowBytes] =
                    static_cast<unsigned char>(1 + random() % 250);
            }
        }
        SCOPED_TRACE(rowBytes);
        expectRoundTrip(data, rowBytes, &zero);
    }
}

}  // namespace
