#pragma once
// What the installer's test programs share: a temporary folder of their own and whole-file
// reads and writes.
#include "Packages/Tessar/SFile.h"
#include "System/Util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace InstallerTest {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "installer-test-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every path beneath the root, sorted, as "path type size mode" (type f, d or l; the size of
// files only) followed by the bytes of a file or the target of a link: the before and after
// picture of a tree.
inline std::string TreeSnapshot(const fs::path& root)
{
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::file_status status = it->symlink_status();
        const std::string mode = std::to_string(static_cast<unsigned>(status.permissions()) & 07777);
        std::string line = fs::relative(it->path(), root).string();
        if (fs::is_symlink(status))
            line += " l " + mode + " " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            line += " d " + mode;
        else
            line += " f " + std::to_string(fs::file_size(it->path())) + " " + mode + " " + ReadFile(it->path().string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Ten levels of ten entity references each: 10^9 characters if expat let it expand.
inline std::string EntityBomb()
{
    std::string bomb = "<!DOCTYPE r [<!ENTITY a0 \"aaaaaaaaaaaaaaaaaaaa\">";
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            bomb += "&a" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    return bomb + "]><r>&a9;</r>";
}

// Makes an archive at the path holding the members (name, content) and closes it.
inline bool MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members)
{
    Vantrell::Util::CopyParams params;
    params.Init();
    params.io.blockSize = 16384;
    uint64_t archive = 0;
    if (!SFileCreateArchive(path.c_str(), &archive, params))
        return false;
    bool ok = true;
    for (const auto& [name, content] : members) {
        HSFile* file = nullptr;
        ok = ok && SFileCreateFile(archive, name.c_str(), content.size(), SFILE_FILE_COMPRESS, &file);
        ok = ok && (content.empty() || System_Tessar::IOUnit::Write(file, content.data(), uint32_t(content.size())));
        ok = SFileCloseFile(file) && ok;
    }
    return SFileCloseArchive(archive) && ok;
}

} // namespace InstallerTest
