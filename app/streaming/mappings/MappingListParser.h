#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Reads a gamepad mapping list in SDL's mapping-database text format ("gamecontrollerdb.txt"): one
// mapping a line, "GUID,name,element:binding,...,platform:NAME,", with '#' comments and blank lines.
// It only checks the shape of each line; SDL interprets the bindings. Plain C++ so that it can be
// fuzzed on its own. Any thread.
class MappingListParser
{
public:
    // Longer lines are refused: real mappings are a few hundred bytes.
    static constexpr size_t kMaxLineLength = 4096;

    struct Result
    {
        // Whole mapping lines for the requested platform, in file order, without line ends.
        std::vector<std::string> mappings;
        // Well-formed lines for other platforms, or with no platform field (which SDL's own loader
        // skips as well).
        int skippedLines = 0;
        // Lines that are not mappings at all: the mark of a damaged or foreign file.
        int rejectedLines = 0;
        int firstRejectedLine = 0; // 1-based; 0 when none
        const char* firstRejectReason = "";
    };

    static Result parse(const char* data, size_t length, const char* platform);

    // Checks one line; on failure reason says why. Exposed for the saved user mappings.
    static bool isWellFormed(const std::string& line, const char** reason);
};
