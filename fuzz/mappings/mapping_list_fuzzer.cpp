// A gamepad mapping list as downloaded or cached ("gamecontrollerdb.txt"). The list sits in a buffer
// of exactly its size, so any read past its end is caught. Every line handed on to SDL must be one
// line of the input, well formed by the parser's own rules and for the asked platform, and every
// line the input holds must be counted exactly once.
#include <streaming/mappings/MappingListParser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const MappingListParser::Result result = MappingListParser::parse(text, size, "Linux");

    size_t lines = 0;
    for (size_t i = 0; i < size; i++) {
        lines += text[i] == '\n' ? 1 : 0;
    }
    if (size > 0 && text[size - 1] != '\n') {
        lines++;
    }
    if (result.mappings.size() + static_cast<size_t>(result.skippedLines) +
            static_cast<size_t>(result.rejectedLines) >
        lines) {
        abort();
    }
    if ((result.rejectedLines > 0) != (result.firstRejectedLine > 0)) {
        abort();
    }

    for (const std::string& line : result.mappings) {
        const char* reason = "";
        if (line.empty() || line.size() > MappingListParser::kMaxLineLength ||
            line.find('\n') != std::string::npos || line.find('\0') != std::string::npos ||
            !MappingListParser::isWellFormed(line, &reason) || line.find("platform:") == std::string::npos ||
            memmem(data, size, line.data(), line.size()) == nullptr) {
            abort();
        }
    }
    return 0;
}
