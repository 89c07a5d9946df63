#include "MappingListParser.h"

#include <cstring>

namespace {

constexpr const char* kPlatformField = "platform:";

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the line's platform field, or empty when it has none. The field is only recognised
// when a comma ends it, as SDL's loader does.
std::string platformOf(const std::string& line)
{
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(',', start);
        if (end == std::string::npos) {
            return {};
        }
        if (line.compare(start, strlen(kPlatformField), kPlatformField) == 0) {
            return line.substr(start + strlen(kPlatformField), end - start - strlen(kPlatformField));
        }
        start = end + 1;
    }
    return {};
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const size_t length = strlen(b);
    if (a.size() != length) {
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        char x = a[i];
        char y = b[i];
        x = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
        y = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

bool MappingListParser::isWellFormed(const std::string& line, const char** reason)
{
    if (line.size() > kMaxLineLength) {
        *reason = "line too long";
        return false;
    }
    for (char c : line) {
        // Tabs pass; other control bytes (NUL among them) mean binary data.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            *reason = "control character";
            return false;
        }
    }

    const size_t guidEnd = line.find(',');
    if (guidEnd == std::string::npos) {
        *reason = "no name after the GUID";
        return false;
    }
    const std::string guid = line.substr(0, guidEnd);
    bool hexGuid = guid.size() == 32;
    for (size_t i = 0; hexGuid && i < guid.size(); i++) {
        hexGuid = isHexDigit(guid[i]);
    }
    // "xinput" stands for every XInput device in the Windows lines.
    if (!hexGuid && guid != "xinput") {
        *reason = "bad GUID";
        return false;
    }

    const size_t nameEnd = line.find(',', guidEnd + 1);
    if (nameEnd == std::string::npos) {
        *reason = "no bindings after the name";
        return false;
    }

    // Bindings: "element:binding" fields; a trailing comma leaves one empty field at the end. An element
    // with nothing between its colon and the next comma is left unbound, as in some of SDL's own
    // mappings ("leftx:,"); one with nothing after its colon at the line's end is a line cut off.
    bool anyBinding = false;
    size_t start = nameEnd + 1;
    while (start < line.size()) {
        size_t end = line.find(',', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        const size_t colon = line.find(':', start);
        if (end == start || colon == std::string::npos || colon >= end || colon == start ||
            (colon + 1 == end && end == line.size())) {
            *reason = "bad binding";
            return false;
        }
        anyBinding = true;
        start = end + 1;
    }
    if (!anyBinding) {
        *reason = "no bindings";
        return false;
    }
    return true;
}

MappingListParser::Result MappingListParser::parse(const char* data, size_t length, const char* platform)
{
    Result result;
    if (data == nullptr) {
        return result;
    }

    size_t position = 0;
    int lineNumber = 0;
    while (position < length) {
        const void* found = memchr(data + position, '\n', length - position);
        const size_t lineEnd =
            found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : length;
        lineNumber++;

        size_t begin = position;
        size_t end = lineEnd;
        position = lineEnd + 1;
        // Trim the line's surrounding blanks and a Windows line end.
        while (begin < end && (data[begin] == ' ' || data[begin] == '\t')) {
            begin++;
        }
        while (end > begin && (data[end - 1] == ' ' || data[end - 1] == '\t' || data[end - 1] == '\r')) {
            end--;
        }
        if (begin == end || data[begin] == '#') {
            continue;
        }

        const std::string line(data + begin, end - begin);
        const char* reason = "";
        if (!isWellFormed(line, &reason)) {
            if (result.rejectedLines++ == 0) {
                result.firstRejectedLine = lineNumber;
                result.firstRejectReason = reason;
            }
            continue;
        }

        const std::string linePlatform = platformOf(line);
        if (linePlatform.empty() || platform == nullptr || !equalsIgnoringCase(linePlatform, platform)) {
            result.skippedLines++;
            continue;
        }
        result.mappings.push_back(line);
    }
    return result;
}
