#pragma once
// A private folder for one test: made below $TMPDIR (or /tmp) and removed with all it holds
// by the destructor, including folders a test left without write or search permission.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace TestSupport {

class TempFolder {
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrell-test-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder()
    {
        if (path_.empty())
            return;
        MakeRemovable(path_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }
    bool Valid() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::string File(const std::string& name) const { return *this / name; }

    // Makes the relative folder path (and its parents) inside, and answers its full path.
    std::string Make(const std::string& relative) const
    {
        const std::string full = *this / relative;
        std::error_code ignored;
        std::filesystem::create_directories(full, ignored);
        return full;
    }

    // Writes the text as the whole of the relative file, and answers its full path.
    std::string Write(const std::string& relative, const std::string& text) const
    {
        const std::string full = *this / relative;
        std::ofstream(full, std::ios::binary) << text;
        return full;
    }

private:
    // Gives the owner full access to every real folder below `folder`; links are not followed.
    static void MakeRemovable(const std::filesystem::path& folder)
    {
        chmod(folder.c_str(), 0700);
        std::error_code error, ignored;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (!it->is_symlink(ignored) && it->is_directory(ignored))
                MakeRemovable(it->path());
    }

    std::string path_;
};

} // namespace TestSupport
