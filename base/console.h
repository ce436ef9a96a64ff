// What every layer of the run may report to: the message printer for standard error and
// the counter of time spent writing tile files. Used by the reader, the arrow geometry,
// the tile writers and the run report.
#pragma once

#include <atomic>
#include <string>

// Milliseconds spent writing tile files (PNG and JSON), summed over the whole process.
// Atomic so that tile writers on several threads can add to it without a race.
extern std::atomic<int> FileGenerationTicks;

// Divisor applied to FileGenerationTicks in the report: the number of tile writers that ran
// side by side, so that the figure stays the elapsed time spent writing.
extern std::atomic<int> FileGenerationWriters;

// Writes the local time line and then the text as a second line to standard error.
void printMessage(const std::string& text);

// While an instance lives, printMessage on this thread keeps its lines (local time as of
// the call) instead of writing them: work done ahead of its turn says what it found when
// its turn comes, with release().
class GHeldMessages {
  public:
    GHeldMessages();
    ~GHeldMessages();
    GHeldMessages(const GHeldMessages&) = delete;
    GHeldMessages& operator=(const GHeldMessages&) = delete;

    // The lines held so far, handed over and forgotten.
    std::string take();

  private:
    friend void printMessage(const std::string& text);
    std::string lines;
    GHeldMessages* outer;
};

// Writes lines that take() returned to standard error.
void releaseMessages(const std::string& lines);
