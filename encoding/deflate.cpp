#include "encoding/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int LiteralLengthSymbols = 286;
constexpr int DistanceSymbols = 30;
constexpr int CodeLengthSymbols = 19;
constexpr int EndOfBlock = 256;
constexpr int MaxMatch = 258;
constexpr int MinMatch = 3;

constexpr std::uint16_t lengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t codeLengthOrder[CodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

struct LengthCode {
    std::uint16_t symbol;
    std::uint8_t extraBits;
    std::uint16_t extraValue;
};

// Symbol and extra bits of every match length 3..258.
const std::array<LengthCode, MaxMatch + 1>& lengthCodes() {
    static const std::array<LengthCode, MaxMatch + 1> table = [] {
        std::array<LengthCode, MaxMatch + 1> codes{};
        for (int code = 0; code < 29; ++code) {
            const int count = code == 28 ? 1 : (1 << lengthExtra[code]);
            for (int k = 0; k < count; ++k) {
                const int length = lengthBase[code] + k;
                if (length > MaxMatch) break;
                codes[length] = LengthCode{static_cast<std::uint16_t>(257 + code),
                                           lengthExtra[code], static_cast<std::uint16_t>(k)};
            }
        }
        // 258 has its own code without extra bits, not 284 with extra value 31.
        codes[MaxMatch] = LengthCode{285, 0, 0};
        return codes;
    }();
    return table;
}

// The distance code of every distance 1..32768, by table: a search per match showed.
int distanceSymbol(std::size_t distance) {
    static const std::array<std::uint8_t, 32769> table = [] {
        std::array<std::uint8_t, 32769> codes{};
        int code = 0;
        for (std::size_t d = 1; d < codes.size(); ++d) {
            while (code + 1 < DistanceSymbols && distanceBase[code + 1] <= d) ++code;
            codes[d] = static_cast<std::uint8_t>(code);
        }
        return codes;
    }();
    return table[distance];
}

// An LZ77 token: a literal byte, or a match of length 3..258 at one of the distances.
struct Token {
    std::uint16_t length;  // 0 for a literal
    std::uint16_t value;   // the literal byte, or the distance
};

// Length of the common run of data[i...] and data[i - distance...], at most limit.
std::size_t matchLength(const unsigned char* data, std::size_t i, std::size_t distance,
                        std::size_t limit) {
    const unsigned char* a = data + i;
    const unsigned char* b = a - distance;
    std::size_t n = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step: most matches are the long zero runs between a row's pixels.
    while (n + 16 <= limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
        const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (equal != 0xFFFF) return n + static_cast<std::size_t>(__builtin_ctz(~equal));
        n += 16;
    }
#endif
    while (n + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        const std::uint64_t difference = x ^ y;
        if (difference != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return n + static_cast<std::size_t>(__builtin_ctzll(difference) / 8);
#else
            while (a[n] == b[n]) ++n;
            return n;
#endif
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Where tokenize puts its tokens, counting the symbols of the block's codes as it goes.
struct TokenSink {
    Token* at;
    std::uint32_t* literalFrequency;   // LiteralLengthSymbols entries, zero at the start
    std::uint32_t* distanceFrequency;  // DistanceSymbols entries, zero at the start
    const std::array<LengthCode, MaxMatch + 1>& lengths = lengthCodes();

    void literal(unsigned char byte) {
        *at++ = Token{0, byte};
        ++literalFrequency[byte];
    }
    void match(std::size_t length, std::size_t distance) {
        *at++ = Token{static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)};
        ++literalFrequency[lengths[length].symbol];
        ++distanceFrequency[distanceSymbol(distance)];
    }
};

// Matches at distance 1 for length zero bytes that follow a zero byte.
void zeroRun(std::size_t length, TokenSink& tokens) {
    while (length > 0) {
        std::size_t take = length;
        if (length >= MaxMatch + MinMatch || length == MaxMatch) {
            take = MaxMatch;
        } else if (length > MaxMatch) {
            take = length - MinMatch;  // leave a last match of the minimum length
        }
        if (take >= MinMatch) {
            tokens.match(take, 1);
        } else {
            for (std::size_t k = 0; k < take; ++k) tokens.literal(0);
        }
        length -= take;
    }
}

// The tokens of data; tokens must have room for size + 1 entries (one per byte at most).
void tokenize(const unsigned char* data, std::size_t size, std::size_t rowBytes,
              const unsigned char* zeroRows, TokenSink& tokens) {
    const std::size_t distances[3] = {1, 4, rowBytes};
    const std::size_t rows = rowBytes == 0 ? 0 : size / rowBytes;
    std::size_t i = 0;
    // The next row boundary at or after i, kept as i moves rather than divided out per byte.
    std::size_t nextRow = 0, nextRowIndex = 0;
    while (i < size) {
        while (rowBytes != 0 && nextRow < i) {
            nextRow += rowBytes;
            ++nextRowIndex;
        }
        // A zero byte before a run of all-zero rows: the whole run repeats it.
        if (zeroRows != nullptr && i > 0 && i == nextRow && data[i - 1] == 0 &&
            nextRowIndex < rows && zeroRows[nextRowIndex]) {
            std::size_t row = nextRowIndex;
            while (row < rows && zeroRows[row]) ++row;
            zeroRun(row * rowBytes - i, tokens);
            i = row * rowBytes;
            continue;
        }
        const std::size_t limit = std::min<std::size_t>(MaxMatch, size - i);
        std::size_t bestLength = 0;
        std::size_t bestDistance = 0;
        if (limit >= MinMatch) {
            for (std::size_t distance : distances) {
                if (distance > i || distance == 0 || distance > 32768) continue;
                if (data[i] != data[i - distance]) continue;
                // Only a longer match replaces the best: one that differs at the byte just
                // past the best length cannot be longer (bestLength < limit here).
                if (bestLength > 0 && data[i + bestLength] != data[i + bestLength - distance]) {
                    continue;
                }
                const std::size_t length = matchLength(data, i, distance, limit);
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                    if (length == limit) break;
                }
            }
        }
        if (bestLength >= MinMatch) {
            tokens.match(bestLength, bestDistance);
            i += bestLength;
        } else {
            tokens.literal(data[i]);
            ++i;
        }
    }
}

// Plain Huffman code lengths of the used symbols (sorted by ascending frequency), built with
// the two-queue method. Returns false, leaving lengths alone, when a code would be longer
// than maxLength.
bool huffmanLengths(const std::uint32_t* frequencies, const int* used, int n, int maxLength,
                    std::uint8_t* lengths) {
    std::uint64_t weight[2 * LiteralLengthSymbols];
    int parent[2 * LiteralLengthSymbols];
    for (int k = 0; k < n; ++k) weight[k] = frequencies[used[k]];
    int leaf = 0;
    int internal = n;
    int next = n;
    auto takeSmallest = [&]() {
        if (leaf < n && (internal >= next || weight[leaf] <= weight[internal])) return leaf++;
        return internal++;
    };
    for (int k = 0; k < n - 1; ++k) {
        const int a = takeSmallest();
        const int b = takeSmallest();
        weight[next] = weight[a] + weight[b];
        parent[a] = next;
        parent[b] = next;
        ++next;
    }
    // Internal nodes were made in order, so each one's parent comes after it.
    int depth[2 * LiteralLengthSymbols];
    depth[next - 1] = 0;
    for (int node = next - 2; node >= 0; --node) {
        depth[node] = depth[parent[node]] + 1;
        if (node < n && depth[node] > maxLength) return false;
    }
    for (int k = 0; k < n; ++k) lengths[used[k]] = static_cast<std::uint8_t>(depth[k]);
    return true;
}

// Code lengths of at most maxLength bits, optimal for the frequencies (package-merge).
// Symbols with frequency 0 get length 0. With fewer than two used symbols, the first two
// symbols get length 1, so that every code is complete.
void limitedCodeLengths(const std::uint32_t* frequencies, int count, int maxLength,
                        std::uint8_t* lengths) {
    std::fill(lengths, lengths + count, 0);
    // The used symbols by ascending frequency, then symbol: sorted as frequency and symbol
    // in one key.
    std::uint64_t keys[LiteralLengthSymbols];
    int n = 0;
    for (int s = 0; s < count; ++s) {
        if (frequencies[s] > 0) keys[n++] = static_cast<std::uint64_t>(frequencies[s]) << 16 | s;
    }
    if (n < 2) {
        // One code for one symbol is not a complete code; give a second symbol the other.
        const int first = n == 0 ? 0 : static_cast<int>(keys[0] & 0xFFFF);
        const int second = first == 0 ? 1 : 0;
        lengths[first] = 1;
        lengths[second] = 1;
        return;
    }
    std::sort(keys, keys + n);
    int used[LiteralLengthSymbols];
    for (int k = 0; k < n; ++k) used[k] = static_cast<int>(keys[k] & 0xFFFF);
    if (huffmanLengths(frequencies, used, n, maxLength, lengths)) return;
    // Nodes: leaves 0..n-1, then packages with two children each.
    struct Node {
        std::uint64_t weight;
        int left;
        int right;
    };
    std::vector<Node> nodes;
    nodes.reserve(static_cast<std::size_t>(n) * (maxLength + 1) * 2);
    for (int k = 0; k < n; ++k) nodes.push_back(Node{frequencies[used[k]], -1, -1});
    std::vector<int> list(n);
    for (int k = 0; k < n; ++k) list[k] = k;
    for (int level = 1; level < maxLength; ++level) {
        std::vector<int> packages;
        for (std::size_t k = 0; k + 1 < list.size(); k += 2) {
            nodes.push_back(
                Node{nodes[list[k]].weight + nodes[list[k + 1]].weight, list[k], list[k + 1]});
            packages.push_back(static_cast<int>(nodes.size()) - 1);
        }
        std::vector<int> merged;
        merged.reserve(n + packages.size());
        std::size_t a = 0, b = 0;
        while (a < static_cast<std::size_t>(n) || b < packages.size()) {
            if (b >= packages.size() ||
                (a < static_cast<std::size_t>(n) && nodes[a].weight <= nodes[packages[b]].weight)) {
                merged.push_back(static_cast<int>(a++));
            } else {
                merged.push_back(packages[b++]);
            }
        }
        list.swap(merged);
    }
    // Each leaf's code length is the number of times it occurs in the first 2n-2 items.
    std::vector<int> depth(n, 0);
    std::vector<int> stack;
    for (int k = 0; k < 2 * n - 2; ++k) {
        stack.push_back(list[k]);
        while (!stack.empty()) {
            const int node = stack.back();
            stack.pop_back();
            if (node < n) {
                ++depth[node];
            } else {
                stack.push_back(nodes[node].left);
                stack.push_back(nodes[node].right);
            }
        }
    }
    for (int k = 0; k < n; ++k) lengths[used[k]] = static_cast<std::uint8_t>(depth[k]);
}

// Canonical codes for the lengths, bit-reversed for the LSB-first bit stream.
void canonicalCodes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
    int lengthCount[16] = {0};
    for (int s = 0; s < count; ++s) ++lengthCount[lengths[s]];
    lengthCount[0] = 0;
    int next[16] = {0};
    int code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + lengthCount[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < count; ++s) {
        const int length = lengths[s];
        if (length == 0) {
            codes[s] = 0;
            continue;
        }
        int value = next[length]++;
        int reversed = 0;
        for (int b = 0; b < length; ++b) {
            reversed = (reversed << 1) | (value & 1);
            value >>= 1;
        }
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Writes the LSB-first bit stream into a buffer that has room for all of it.
class BitWriter {
  public:
    explicit BitWriter(unsigned char* start) : at(start), begin(start) {}
    void put(std::uint32_t value, int bits) {
        accumulator |= static_cast<std::uint64_t>(value) << count;
        count += bits;
        if (count >= 32) {
            // Four bytes at once, least significant first, as the stream wants them.
            at[0] = static_cast<unsigned char>(accumulator);
            at[1] = static_cast<unsigned char>(accumulator >> 8);
            at[2] = static_cast<unsigned char>(accumulator >> 16);
            at[3] = static_cast<unsigned char>(accumulator >> 24);
            at += 4;
            accumulator >>= 32;
            count -= 32;
        }
    }
    // The bytes written, the last one padded with zero bits.
    std::size_t finish() {
        while (count > 0) {
            *at++ = static_cast<unsigned char>(accumulator & 0xFF);
            accumulator >>= 8;
            count -= 8;
        }
        accumulator = 0;
        count = 0;
        return static_cast<std::size_t>(at - begin);
    }

  private:
    unsigned char* at;
    unsigned char* const begin;
    std::uint64_t accumulator = 0;
    int count = 0;
};

// The run-length form of the code lengths (symbols 0..18 with their extra values).
struct CodeLengthToken {
    std::uint8_t symbol;
    std::uint8_t extra;
};

// At most one token per code length: out has room for count entries. Returns the number.
int runLengths(const std::uint8_t* lengths, int count, CodeLengthToken* out) {
    CodeLengthToken* const first = out;
    int i = 0;
    while (i < count) {
        const std::uint8_t value = lengths[i];
        int run = 1;
        while (i + run < count && lengths[i + run] == value) ++run;
        i += run;
        if (value == 0) {
            while (run >= 11) {
                const int take = std::min(run, 138);
                *out++ = {18, static_cast<std::uint8_t>(take - 11)};
                run -= take;
            }
            if (run >= 3) {
                *out++ = {17, static_cast<std::uint8_t>(run - 3)};
                run = 0;
            }
        } else {
            *out++ = {value, 0};
            --run;
            while (run >= 3) {
                const int take = std::min(run, 6);
                *out++ = {16, static_cast<std::uint8_t>(take - 3)};
                run -= take;
            }
        }
        while (run-- > 0) *out++ = {value, 0};
    }
    return static_cast<int>(out - first);
}

// Adler-32 of the data, with all-zero rows accounted without reading them.
std::uint32_t adlerOf(const unsigned char* data, std::size_t size, std::size_t rowBytes,
                      const unsigned char* zeroRows) {
    if (zeroRows == nullptr || rowBytes == 0) return libdeflate_adler32(1, data, size);
    std::uint32_t adler = 1;
    const std::size_t rows = size / rowBytes;
    for (std::size_t row = 0; row < rows; ++row) {
        if (zeroRows[row]) {
            // n zero bytes leave the byte sum alone and add n times it to the second sum.
            const std::uint32_t sum = adler & 0xFFFF;
            const std::uint32_t second = static_cast<std::uint32_t>(
                ((adler >> 16) + (rowBytes % 65521) * static_cast<std::uint64_t>(sum)) % 65521);
            adler = (second << 16) | sum;
        } else {
            adler = libdeflate_adler32(adler, data + row * rowBytes, rowBytes);
        }
    }
    return libdeflate_adler32(adler, data + rows * rowBytes, size - rows * rowBytes);
}

// The Huffman codes of one dynamic block, made from its tokens.
struct BlockCodes {
    std::uint8_t literalLengths[LiteralLengthSymbols];
    std::uint16_t literalCodes[LiteralLengthSymbols];
    std::uint8_t distanceLengths[DistanceSymbols];
    std::uint16_t distanceCodes[DistanceSymbols];
    int literalCount;   // literal/length codes sent, at least 257
    int distanceCount;  // distance codes sent, at least 1
};

void buildCodes(std::uint32_t* literalFrequency, const std::uint32_t* distanceFrequency,
                BlockCodes& codes) {
    literalFrequency[EndOfBlock] = 1;
    limitedCodeLengths(literalFrequency, LiteralLengthSymbols, 15, codes.literalLengths);
    limitedCodeLengths(distanceFrequency, DistanceSymbols, 15, codes.distanceLengths);
    canonicalCodes(codes.literalLengths, LiteralLengthSymbols, codes.literalCodes);
    canonicalCodes(codes.distanceLengths, DistanceSymbols, codes.distanceCodes);
    codes.literalCount = LiteralLengthSymbols;
    while (codes.literalCount > 257 && codes.literalLengths[codes.literalCount - 1] == 0) {
        --codes.literalCount;
    }
    codes.distanceCount = DistanceSymbols;
    while (codes.distanceCount > 1 && codes.distanceLengths[codes.distanceCount - 1] == 0) {
        --codes.distanceCount;
    }
}

// The block header: final, dynamic, and the code lengths of both codes, sent as one
// run-length coded sequence under a code of its own.
void writeBlockHeader(BitWriter& bits, const BlockCodes& codes) {
    std::uint8_t allLengths[LiteralLengthSymbols + DistanceSymbols];
    std::memcpy(allLengths, codes.literalLengths, codes.literalCount);
    std::memcpy(allLengths + codes.literalCount, codes.distanceLengths, codes.distanceCount);
    CodeLengthToken tokenArray[LiteralLengthSymbols + DistanceSymbols];
    const int tokenCount = runLengths(allLengths, codes.literalCount + codes.distanceCount, tokenArray);
    const CodeLengthToken* const lengthTokens = tokenArray;
    const CodeLengthToken* const lengthTokensEnd = tokenArray + tokenCount;
    std::uint32_t codeLengthFrequency[CodeLengthSymbols] = {0};
    for (const CodeLengthToken* token = lengthTokens; token != lengthTokensEnd; ++token) {
        ++codeLengthFrequency[token->symbol];
    }
    std::uint8_t codeLengthLengths[CodeLengthSymbols];
    limitedCodeLengths(codeLengthFrequency, CodeLengthSymbols, 7, codeLengthLengths);
    std::uint16_t codeLengthCodes[CodeLengthSymbols];
    canonicalCodes(codeLengthLengths, CodeLengthSymbols, codeLengthCodes);
    int codeLengthCount = CodeLengthSymbols;
    while (codeLengthCount > 4 && codeLengthLengths[codeLengthOrder[codeLengthCount - 1]] == 0) {
        --codeLengthCount;
    }

    bits.put(1, 1);  // final block
    bits.put(2, 2);  // dynamic Huffman codes
    bits.put(static_cast<std::uint32_t>(codes.literalCount - 257), 5);
    bits.put(static_cast<std::uint32_t>(codes.distanceCount - 1), 5);
    bits.put(static_cast<std::uint32_t>(codeLengthCount - 4), 4);
    for (int k = 0; k < codeLengthCount; ++k) bits.put(codeLengthLengths[codeLengthOrder[k]], 3);
    static const int repeatExtraBits[3] = {2, 3, 7};
    for (const CodeLengthToken* token = lengthTokens; token != lengthTokensEnd; ++token) {
        bits.put(codeLengthCodes[token->symbol], codeLengthLengths[token->symbol]);
        if (token->symbol >= 16) bits.put(token->extra, repeatExtraBits[token->symbol - 16]);
    }
}

// The tokens and the end of the block.
void writeTokens(BitWriter& bits, const Token* tokens, const Token* tokensEnd,
                 const BlockCodes& codes) {
    const auto& lengthTable = lengthCodes();
    for (const Token* token = tokens; token != tokensEnd; ++token) {
        if (token->length == 0) {
            bits.put(codes.literalCodes[token->value], codes.literalLengths[token->value]);
        } else {
            const LengthCode& length = lengthTable[token->length];
            bits.put(codes.literalCodes[length.symbol], codes.literalLengths[length.symbol]);
            if (length.extraBits) bits.put(length.extraValue, length.extraBits);
            const int symbol = distanceSymbol(token->value);
            bits.put(codes.distanceCodes[symbol], codes.distanceLengths[symbol]);
            if (distanceExtra[symbol]) {
                bits.put(static_cast<std::uint32_t>(token->value - distanceBase[symbol]),
                         distanceExtra[symbol]);
            }
        }
    }
    bits.put(codes.literalCodes[EndOfBlock], codes.literalLengths[EndOfBlock]);
}

}  // namespace

void compressScanlines(const unsigned char* data, std::size_t size, std::size_t rowBytes,
                       std::string& out, const unsigned char* zeroRows) {
    thread_local std::vector<Token> tokenBuffer;
    thread_local std::vector<unsigned char> bitBuffer;
    if (tokenBuffer.size() < size + 1) tokenBuffer.resize(size + 1);
    std::uint32_t literalFrequency[LiteralLengthSymbols] = {0};
    std::uint32_t distanceFrequency[DistanceSymbols] = {0};
    TokenSink sink{tokenBuffer.data(), literalFrequency, distanceFrequency};
    tokenize(data, size, rowBytes, zeroRows, sink);
    const Token* const tokens = tokenBuffer.data();
    const Token* const tokensEnd = sink.at;
    BlockCodes codes;
    buildCodes(literalFrequency, distanceFrequency, codes);

    // A token takes at most 48 bits (15-bit length code with 5 extra bits, 15-bit distance
    // code with 13), the header less than 1 KiB.
    const std::size_t bound = 6 * static_cast<std::size_t>(tokensEnd - tokens) + 1024;
    if (bitBuffer.size() < bound) bitBuffer.resize(bound);
    BitWriter bits(bitBuffer.data());
    writeBlockHeader(bits, codes);
    writeTokens(bits, tokens, tokensEnd, codes);
    const std::size_t written = bits.finish();

    out.push_back(static_cast<char>(0x78));  // deflate, 32 KiB window
    out.push_back(static_cast<char>(0x01));  // fastest level, no dictionary; header check ok
    out.append(reinterpret_cast<const char*>(bitBuffer.data()), written);

    const std::uint32_t adler = adlerOf(data, size, rowBytes, zeroRows);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(adler >> shift));
}
