#pragma once
// Helpers of the product tests: a private temporary folder and small file utilities.
#include "Packages/Json/Json.h"
#include "TestSupport/TempFolder.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace ProductTest {

using TempFolder = TestSupport::TempFolder;

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}
inline json::Object Parse(const std::string& text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}
// The writer's text without its layout (tabs, line breaks, the space after ':'); the texts
// of these tests hold none of them inside strings.
inline std::string Compact(const std::string& text)
{
    std::string compact;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\t')
            continue;
        if (text[i] == ' ' && i > 0 && text[i - 1] == ':')
            continue;
        compact += text[i];
    }
    return compact;
}
inline std::string Text(const json::Object& object)
{
    std::string text;
    json::Writer::Write(object, text);
    return Compact(text);
}

// The lines the stand-in game wrote to its record file (its pid first), waiting at most 5 s
// for the file.
inline std::vector<std::string> ReadGameRecord(const std::string& path)
{
    for (int i = 0; i < 100 && ::access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::istringstream in(ReadText(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace ProductTest
