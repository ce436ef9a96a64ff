// A zlib-stream compressor tuned for tile scanlines: most of a tile is transparent and the
// rest is runs of one colour, so LZ77 over three distances (one byte, one pixel, one
// scanline) and one dynamic Huffman block compress it far faster than a general encoder.
// Used by the PNG encoder.
#pragma once

#include <cstddef>
#include <string>

// Appends the zlib stream (RFC 1950/1951) of data to out. rowBytes is the scanline length
// that serves as the third match distance (at most 32768). zeroRows, when given, holds one
// flag per scanline that is true when every byte of it is zero, so that such rows cost no
// scanning at all.
void compressScanlines(const unsigned char* data, std::size_t size, std::size_t rowBytes,
                       std::string& out, const unsigned char* zeroRows = nullptr);
