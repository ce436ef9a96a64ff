// UTF-8 to WINDOWS-1251 conversion of jam names over the C library's iconv.
// Owned by the jam reader, one converter per run.
#pragma once

#include <iconv.h>

#include <string>

extern const std::string TargetEncoding;

class GIconv {
  public:
    // Opens the descriptor; throws std::invalid_argument when the encoding pair is not
    // supported and std::runtime_error on any other failure.
    GIconv();
    // The same towards another code; the failure messages stay those of the run's code.
    explicit GIconv(const std::string& target);
    ~GIconv();
    GIconv(const GIconv&) = delete;
    GIconv& operator=(const GIconv&) = delete;

    // Converts one complete UTF-8 text; throws std::invalid_argument("Conversion exception")
    // on invalid UTF-8 or a character WINDOWS-1251 lacks.
    std::string convert(const std::string& text);

    // Closes the descriptor; later calls do nothing.
    void close();
    bool isOpen() const { return open; }

  private:
    iconv_t descriptor;
    bool open;
};

// Whether text is well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUtf8(const std::string& text);
