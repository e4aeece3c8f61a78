// tsrtool: makes, changes, lists, extracts and checks archives with the archive library.
// Options may stand anywhere among the operands; `tsrtool --help` lists every command.
//
// Member names use '\\' between folders. Extraction refuses the whole archive when any member
// name is empty, absolute, holds a "." or ".." component, an empty component or a control
// character, and writes only below the target folder: every folder is opened relative to its
// parent without following symbolic links, and each file is written under a new temporary name
// and renamed into place once its MD5 has passed, so an existing file (or a hard link to one
// outside the folder) is replaced, never written through, and a failed file leaves nothing.
// Extraction and verification read the members on every core (one job a member, each member
// decoded, hashed and written in one pass); results are taken in member order, so the files
// left and the messages told are those of a run one member after another.
#include "Packages/Tessar/ArchiveCipher.h"
#include "Packages/Tessar/ArchivePrimer.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/TsrArchive.h"
#include "Packages/Tessar/ArchiveSignature.h"
#include "Packages/Tessar/OggToWav.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Hash.h"
#include "System/Jobs.h"
#include "System/Platform/FileSync.h"

#include <fcntl.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using Vantrell::Platform::WriteAll;

namespace {

namespace fs = std::filesystem;
using Vantrell::Tessar::kMethodBzip2;
using Vantrell::Tessar::kMethodLzma;
using Vantrell::Tessar::kMethodNone;
using Vantrell::Tessar::kMethodZlib;

// Size of the buffer AddFile reads into. One read is handed on to the archive as a 32-bit count,
// so a larger value must still fit uint32_t.
constexpr size_t kPiece = size_t(1) << 20;
// Room MemberNames gives the enumerator for one member name.
constexpr size_t kNameBuffer = 4096;
// Members are decoded in pieces of this size so that each piece is hashed while it is still in
// the core's cache (whole sectors of the usual logical sector sizes).
constexpr size_t kDecodePiece = size_t(256) << 10;

// While set, the messages of the calling thread go here instead of standard error: extraction
// jobs keep theirs until the member's turn comes, so that only the first failure is told.
thread_local std::string* gMessages = nullptr;

// Messages go through here, or through Complain, wherever the code may run inside a member job;
// code that runs just on the main thread writes to stderr directly. The format attribute lets the
// compiler check the arguments against the format string.
__attribute__((format(printf, 1, 2))) void Report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (gMessages) {
        // Formatting uses up a va_list, so the measuring pass takes a copy and leaves `args` fresh
        // for the pass that writes.
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        // A formatting error gives a negative length and an empty message gives 0; both leave the
        // buffer as it was.
        if (length > 0) {
            const size_t at = gMessages->size();
            // vsnprintf also writes a terminating zero, so one byte more is made and then cut off.
            // With 10 bytes held and a message of 3, the string grows to 14 and ends at 13.
            gMessages->resize(at + size_t(length) + 1);
            std::vsnprintf(gMessages->data() + at, size_t(length) + 1, format, args);
            gMessages->resize(at + size_t(length));
        }
    } else {
        std::vfprintf(stderr, format, args);
    }
    va_end(args);
}

// Printed to stderr with status 2 after a bad command line, and to stdout with status 0 when help
// is asked for as the command. The options named here have to agree with the letters each command
// hands to Parse.
const char kUsage[] =
    "usage: tsrtool COMMAND [OPTIONS] OPERANDS (options may follow the operands)\n"
    "  create [-m none|zlib|bzip2|lzma] [-v 2|3] [-u unit] [-e] ARCHIVE FOLDER\n"
    "                         make ARCHIVE from the regular files below FOLDER\n"
    "                         (-e: sectors encrypted with the archive key VANTRELL_ARCHIVE_KEY)\n"
    "  add [-m none|zlib|bzip2|lzma] [-C DIR] ARCHIVE FILE...\n"
    "                         add (or replace) files in place; names are the paths as given,\n"
    "                         taken below DIR\n"
    "  remove ARCHIVE NAME... remove members in place\n"
    "  list ARCHIVE           sizes and names of the members\n"
    "  verify [-k KEYTEXT] ARCHIVE\n"
    "                         read every member and check its MD5; with -k also the signature\n"
    "                         (prints its level: 5 verified, 1 not for this key, 0 unsigned)\n"
    "  sign [-t TAG] ARCHIVE KEY.pem\n"
    "                         sign in place with an RSA-2048 private key (tag: ARCHIVE)\n"
    "  key [-t TAG] KEY.pem   print the public key's text form\n"
    "  encrypt ARCHIVE OUT.tsre\n"
    "                         write ARCHIVE encrypted whole with the archive key (read-only)\n"
    "  extract ARCHIVE FOLDER write every member below FOLDER (each checked by its MD5)\n"
    "  patch [-t BSD0|BSDP|COUP|COPY|CPOG] [--legacy] OLD NEW IMAGE\n"
    "                         write the patch image that turns OLD into NEW (differences from\n"
    "                         bsdiff; COPY carries NEW, CPOG the Ogg stream NEW decoded to WAV)\n"
    "  patch -a ARCHIVE [-d DATASET] NAME IMAGE\n"
    "                         add IMAGE as the patch entry NAME in place (-d: the patch metadata)\n"
    "  apply OLD IMAGE NEW    apply a patch image to OLD and write NEW\n"
    "  md5list ARCHIVE OUT    write the chunk digests of every file with data as an MD5 list\n"
    "                         (format-3 archives whose positions fit 32 bits)\n"
    "  primer [-V VERSION] ARCHIVE OUT.primer\n"
    "                         write the primer of a streamed archive: its header [0, H) and its\n"
    "                         tables [T, Z) for the streamed file version (default 1)\n"
    "  --help                 this text\n";

// Returns the exit status for a command line that cannot be used, so that commands can write
// `return Usage()`. Work that was understood but failed ends with 1 instead.
int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// "tsrtool: cannot open x.tsr: not an archive (error 1001)"
void Complain(const char* what, const std::string& name)
{
    // The reason is the library's last error, so this has to be called straight after the call
    // that failed, before another library call can set a new one.
    const uint32_t code = SFileGetLastError();
    Report("tsrtool: %s %s: %s (error %u)\n", what, name.c_str(), SFileErrorText(code), code);
}

// The name with control bytes written as \xHH, so that a listing cannot move the terminal.
std::string Shown(std::string_view name)
{
    std::string shown;
    for (const char c : name) {
        // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `<
        // 0x20` test. The cast keeps such bytes as they are.
        const auto byte = static_cast<unsigned char>(c);
        // A tab in a name comes out as the four characters \x09, and DEL as \x7f. A backslash
        // itself is not escaped.
        if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

// A progress line on standard error while it is a terminal: "verify: 120/3000 files", at most
// five times a second, cleared at the end.
class Progress {
public:
    // Whether to draw is settled once, here: with stderr sent to a file or a pipe, Step and the
    // destructor do nothing.
    Progress(const char* verb, size_t total) : verb_(verb), total_(total), shown_(isatty(2) == 1) {}
    ~Progress()
    {
        // Goes back to the first column and erases to the end of the line, so that the next
        // message starts on an empty one. Nothing is sent if no progress was ever drawn.
        if (shown_ && drawn_)
            std::fputs("\r\033[K", stderr);
    }
    void Step(size_t done)
    {
        if (!shown_)
            return;
        const auto now = std::chrono::steady_clock::now();
        // The first call draws at once and so does the one that reaches the total; those between
        // are dropped until 200 ms have gone by. The steady clock keeps this right when the system
        // time is changed.
        if (drawn_ && now - last_ < std::chrono::milliseconds(200) && done != total_)
            return;
        last_ = now;
        drawn_ = true;
        std::fprintf(stderr, "\r%s: %zu/%zu files", verb_, done, total_);
        std::fflush(stderr);
    }

private:
    // Just the pointer is kept, so the text has to outlive the object; the commands pass string
    // literals.
    const char* verb_;
    size_t total_;
    bool shown_;
    // False until the first draw. Until then `last_` holds no real time and there is no line to
    // clear.
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// Options and operands of one command, options anywhere (getopt_long in permuting mode).
struct Arguments {
    // Letter and value in command-line order, the value empty for an option that takes none. The
    // commands walk the list from the front and overwrite, so of a repeated option the last one
    // counts. --legacy is stored as 'L'.
    std::vector<std::pair<char, std::string>> options;
    std::vector<std::string> operands;
};

// `optionLetters` is a getopt string, where a colon marks an option with a value. False stands for
// an unknown option, a missing value or --help, and the callers answer it with Usage. argv[0] has
// to be the command's name, since getopt does not look at it.
bool Parse(int argc, char** argv, const char* optionLetters, Arguments* out)
{
    static const option kLong[] = {
        {"help", no_argument, nullptr, 'h'}, {"legacy", no_argument, nullptr, 'L'}, {nullptr, 0, nullptr, 0}};
    // Scanning starts right after the command's name. getopt's own error texts are turned off
    // because the callers print the usage text.
    optind = 1;
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, optionLetters, kLong, nullptr);
        if (c == -1)
            break;
        // The long options are shared by all commands, so --legacy is recognised everywhere and
        // has to be refused here unless the command lists L among its letters, as MakePatch does.
        if (c == '?' || c == ':' || c == 'h' || (c == 'L' && !std::strchr(optionLetters, 'L')))
            return false;
        // optarg is null for an option without a value, and a std::string must not be made from a
        // null pointer.
        out->options.emplace_back(char(c), optarg ? optarg : "");
    }
    // By now getopt has moved the operands behind the options without changing their order: `list
    // x.tsr` and `create A -e B` leave x.tsr, and A then B.
    for (int i = optind; i < argc; ++i)
        out->operands.emplace_back(argv[i]);
    return true;
}

// Tells the user about an unknown word itself, so callers just return 2. On failure `*method`
// keeps its old value.
bool ParseMethod(const std::string& value, uint16_t* method)
{
    const std::pair<const char*, uint16_t> methods[] = {
        {"none", kMethodNone}, {"zlib", kMethodZlib}, {"bzip2", kMethodBzip2}, {"lzma", kMethodLzma}};
    for (const auto& [name, code] : methods)
        if (value == name) {
            *method = code;
            return true;
        }
    std::fprintf(stderr, "tsrtool: -m %s: the method is none, zlib, bzip2 or lzma\n", value.c_str());
    return false;
}

// Closes an archive handle when it leaves scope.
struct ArchiveHandle {
    // Zero means that nothing is open. The destructor cannot report a failed close, so commands
    // that change an archive hand it to Finish, which sets this to zero and looks at the result.
    uint64_t value = 0;
    ~ArchiveHandle()
    {
        if (value)
            SFileCloseArchive(value);
    }
};

// Closes a member handle on every way out of ReadMember and List. The result of the close is
// dropped, so members being written are closed by hand in AddFile and AddPatchEntry, where a
// failed close must fail the command.
struct FileHandle {
    HSFile* value = nullptr;
    ~FileHandle() { SFileCloseFile(value); }
};

// Owns a file descriptor, with -1 for none. Copying is ruled out because two owners would close
// the same number twice, and the second close could hit a descriptor opened in the meantime.
struct Fd {
    int value = -1;
    explicit Fd(int fd = -1) : value(fd) {}
    ~Fd()
    {
        if (value >= 0)
            close(value);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Every member name of the archive (files only), in name order.
bool MemberNames(uint64_t archive, uint32_t extraFlags, std::vector<std::pair<std::string, int>>* names)
{
    // `extraFlags` widens the enumeration: List adds kEnumDeleted to see deleted entries as well,
    // while Verify and Extract pass 0.
    Vantrell::Tessar::Enumerator* enumerator = nullptr;
    if (!SFileOpenArchiveEnumerator(archive, "", Vantrell::Tessar::kEnumFiles | Vantrell::Tessar::kEnumRecurse |
                                                    extraFlags, &enumerator))
        return false;
    std::vector<char> buffer(kNameBuffer);
    bool ok = true;
    for (;;) {
        const int kind = enumerator->Next(buffer.data(), buffer.size());
        if (kind == Vantrell::Tessar::kEnumEnd)
            break;
        // The walk goes on after an error so that the other names are still collected. The false
        // result at the end tells the caller that the list has gaps: List prints it first and then
        // fails, Extract writes nothing.
        if (kind == Vantrell::Tessar::kEnumError) {
            ok = false; // a name longer than any the library writes
            continue;
        }
        // The kind is kept beside the name because List prints deleted entries without trying to
        // open them. Other kinds are passed over.
        if (kind == Vantrell::Tessar::kEnumFile || kind == Vantrell::Tessar::kEnumDeletedEntry)
            names->emplace_back(buffer.data(), kind);
    }
    // The loop above can be left only by its break, so the enumerator is released on every path
    // once it has been opened.
    Vantrell::Tessar::Enumerator::Release(enumerator);
    return ok;
}

// The folder components of a member name, or false when it may not be written to disk.
bool SplitMemberName(std::string_view name, std::vector<std::string>* parts)
{
    parts->clear();
    if (name.empty())
        return false;
    // The whole name is searched for control bytes first, so a bad byte refuses it wherever it
    // stands.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    // Both slashes separate, whatever mix the name has: data\sub/b.txt gives data, sub and b.txt.
    // A doubled or trailing slash gives an empty part, which is refused like a leading one; so a
    // name that passes has a last part usable as a file name.
    size_t start = 0;
    for (;;) {
        const size_t end = name.find_first_of("\\/", start);
        const std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty first part is an absolute name; "." and ".." would leave the folder's shape.
        if (part.empty() || part == "." || part == "..")
            return false;
        parts->emplace_back(part);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// A patch entry of one archive has no base to apply to: its image is what the archive holds,
// checked to parse and to carry the entry's MD5 as its target digest.
template <class Sink>
bool ReadPatchMember(HSFile* file, const std::string& name, Sink&& sink, uint64_t* size)
{
    const int64_t total = IOUnit::GetSize(file); // a raw open's size is the stored size
    // An image that does not fit a 32-bit length gets an empty vector, and the size comparison
    // below then refuses it: 5 GiB against 0 bytes. An entry of size 0 passes that comparison and
    // is left to the patch parser.
    std::vector<uint8_t> image(total > 0 && total <= int64_t(UINT32_MAX) ? size_t(total) : 0);
    if (total < 0 || uint64_t(total) != image.size() ||
        (!image.empty() && !SFileReadFile(file, image.data(), uint32_t(image.size()), nullptr, 0))) {
        Complain("cannot read member", Shown(name));
        return false;
    }
    std::unique_ptr<Vantrell::Patch::Patch> patch(Vantrell::Patch::OpenPatchFile(image.data(), uint32_t(image.size())));
    uint8_t stored[16];
    SFileGetFileMD5(file, stored);
    // An image that parses but carries no target digest counts as damaged too, since there would
    // be nothing to compare with the entry.
    if (!patch || !patch->GetTargetDigest() || std::memcmp(patch->GetTargetDigest(), stored, 16) != 0) {
        Report("tsrtool: damaged patch image: %s\n", Shown(name).c_str());
        return false;
    }
    // The sink gets the image in one piece and only after the checks, unlike in ReadMember, where
    // it sees the data before the digest is known.
    if (!image.empty() && !sink(image.data(), uint32_t(image.size())))
        return false;
    // The size is optional and is set only on success; extraction passes null.
    if (size)
        *size = image.size();
    return true;
}

// Reads the whole member, handing each piece to `sink`, and checks the content against the
// entry's MD5 when it has one. Each decoded piece is hashed at once, while it is in the cache.
template <class Sink>
bool ReadMember(uint64_t archive, const std::string& name, Sink&& sink, uint64_t* size)
{
    FileHandle file;
    if (!SFileOpenFile(archive, name.c_str(), 0, &file.value)) {
        Complain("cannot open member", Shown(name));
        return false;
    }
    // The first handle serves to learn the flags. A patch entry is opened a second time with 0x400
    // and its image is read through that handle, while the sink and the size pointer are passed on
    // unchanged.
    if (SFileGetFlags(file.value) & Vantrell::Tessar::kFilePatch) {
        FileHandle raw;
        if (!SFileOpenFile(archive, name.c_str(), 0x400, &raw.value)) {
            Complain("cannot open member", Shown(name));
            return false;
        }
        return ReadPatchMember(raw.value, name, sink, size);
    }
    const int64_t total = SFileGetFileSize64(file.value);
    if (total < 0) {
        Complain("cannot size member", Shown(name));
        return false;
    }
    // No larger than the member needs: 100 bytes take a buffer of 100, and 600 KiB take one of 256
    // KiB and are read as 256, 256 and 88 KiB. For an empty member the loop does not run and the
    // digest is that of no bytes.
    std::vector<uint8_t> buffer(std::min<uint64_t>(uint64_t(total), kDecodePiece));
    Vantrell::Hash::MD5Context md5;
    Vantrell::Hash::MD5Init(&md5);
    for (uint64_t done = 0; done < uint64_t(total);) {
        const uint32_t count = uint32_t(std::min<uint64_t>(uint64_t(total) - done, buffer.size()));
        if (!SFileReadFile(file.value, buffer.data(), count, nullptr, 0)) {
            Complain("cannot read member", Shown(name));
            return false;
        }
        Vantrell::Hash::MD5Update(&md5, buffer.data(), count);
        // A sink that answers false ends the read without a message from here, so it has to tell
        // its own reason, as the one in WriteMember does.
        if (!sink(buffer.data(), count))
            return false;
        done += count;
    }
    uint8_t actual[16];
    Vantrell::Hash::MD5Final(&md5, actual);
    uint8_t stored[16];
    // The sink has already had every byte when this check is made. A caller that stores the data
    // must throw it away when the function answers false.
    if (SFileGetFileMD5(file.value, stored) && std::memcmp(stored, actual, sizeof actual) != 0) {
        Report("tsrtool: MD5 mismatch: %s\n", Shown(name).c_str());
        return false;
    }
    if (size)
        *size = uint64_t(total);
    return true;
}

// The library takes relative archive paths below its base path; the tool's are relative to the
// working folder.
std::string Absolute(const char* path)
{
    // The overload with an error code does not throw. It only joins the path to the working folder
    // and does not need the file to exist, so Create can use it for an archive still to be made.
    std::error_code ignored;
    return fs::absolute(path, ignored).string();
}

// Commands that read pass false for `writable`; add, remove, sign and patch -a pass true and must
// end with Finish. On failure the message has been given and the handle stays empty.
bool OpenArchive(const char* path, bool writable, ArchiveHandle* archive)
{
    if (SFileOpenArchive(Absolute(path).c_str(), 0, writable ? SFILE_OPEN_WRITE : 0, &archive->value))
        return true;
    Complain("cannot open", path);
    return false;
}

// ---- create

bool AddFile(uint64_t archive, const fs::path& path, const std::string& name, bool compress, bool encrypt = false)
{
    // Copies one file from disk into an open archive. O_NOFOLLOW refuses a path whose last
    // component is a symbolic link. Size and type are then taken from the open descriptor, so they
    // belong to the very file that is read, even if the path is given to another one meanwhile.
    Fd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (in.value < 0 || fstat(in.value, &info) != 0) {
        std::fprintf(stderr, "tsrtool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    HSFile* file = nullptr;
    // A folder can be opened for reading as well, so the type needs a test of its own.
    if (!S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "tsrtool: %s is not a regular file\n", path.c_str());
        return false;
    }
    const uint32_t flags = (compress ? SFILE_FILE_COMPRESS : 0) | (encrypt ? Vantrell::Tessar::kFileEncrypted : 0);
    // The library is told the size before it sees any data. That is why the bytes are counted
    // below and compared with this size.
    if (!SFileCreateFile(archive, name.c_str(), uint64_t(info.st_size), flags, &file)) {
        Complain("cannot add", Shown(name));
        return false;
    }
    std::vector<uint8_t> buffer(kPiece);
    bool ok = true;
    uint64_t done = 0;
    while (ok) {
        const ssize_t got = read(in.value, buffer.data(), buffer.size());
        // A read broken off by a signal has failed at nothing and is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "tsrtool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            ok = false;
        } else if (got == 0) {
            break;
        } else if (!IOUnit::Write(file, buffer.data(), uint32_t(got))) {
            Complain("cannot write", name);
            ok = false;
        }
        // A failed read returns -1, which would become a huge number as an unsigned value; it is
        // counted as 0.
        done += uint64_t(std::max<ssize_t>(got, 0));
    }
    // Catches a file that was cut or extended while being read. If 1000 bytes were announced and
    // the file ended after 900, the member must not be kept.
    if (ok && done != uint64_t(info.st_size)) {
        std::fprintf(stderr, "tsrtool: %s changed while it was read\n", path.c_str());
        ok = false;
    }
    // The handle is closed after a failure too, so that it is not left open. Its own error is told
    // only when no earlier one was, which leaves one message for each failed file.
    if (!SFileCloseFile(file) && ok) {
        Complain("cannot finish", name);
        ok = false;
    }
    return ok;
}

// Ends an archive's changes: written and synced on success, dropped otherwise.
bool Finish(ArchiveHandle* archive, bool ok, const char* path)
{
    // The handle is taken out of its owner first; otherwise the destructor would close the same
    // archive a second time.
    const uint64_t handle = archive->value;
    archive->value = 0;
    if (!ok) {
        SFileCloseArchiveAndFile(handle);
        return false;
    }
    if (!SFileCloseArchive(handle)) {
        Complain("cannot write the tables of", path);
        return false;
    }
    return true;
}

// Runs in a fixed order: check the options, gather and check every name, create the archive, set
// the method, add the files, Finish. Everything that can be refused from the names alone comes
// before the archive is touched.
int Create(int argc, char** argv)
{
    uint16_t method = kMethodZlib;
    uint32_t version = 2;
    uint32_t unit = 16384;
    bool encrypt = false;
    Arguments args;
    if (!Parse(argc, argv, "m:v:u:e", &args))
        return Usage();
    for (const auto& [option, value] : args.options) {
        if (option == 'm') {
            if (!ParseMethod(value, &method))
                return 2;
        } else if (option == 'v') {
            if (value != "2" && value != "3") {
                std::fprintf(stderr, "tsrtool: -v %s: the format version is 2 or 3\n", value.c_str());
                return 2;
            }
            // The value is exactly "2" or "3" here, so its one character gives the number.
            version = uint32_t(value[0] - '0');
        } else if (option == 'e') {
            encrypt = true;
        } else if (option == 'u') {
            char* end = nullptr;
            const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
            // `*end` refuses trailing text such as 4096k. A power of two shares no bit with the
            // number below it: 4096 & 4095 is 0, while 5000 & 4999 is not. Zero would pass that
            // test, but the lower bound of 512 keeps it out.
            if (value.empty() || *end || parsed < 512 || parsed > (1u << 24) || (parsed & (parsed - 1)) != 0) {
                std::fprintf(stderr,
                             "tsrtool: -u %s: the sector size must be a power of two from 512 to 16777216\n",
                             value.c_str());
                return 2;
            }
            unit = uint32_t(parsed);
        }
    }
    if (args.operands.size() != 2)
        return Usage();
    const char* archivePath = args.operands[0].c_str();
    const fs::path folder = args.operands[1];

    // Gather the files first, so that names the archive cannot hold stop the run before it writes.
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code error;
    // One error code serves the iterator, its steps and the status calls. The first failure ends
    // the loop and is told below it, so a folder that can be read only in part makes no archive.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // The status is that of the entry itself: a symbolic link is neither a folder nor a
        // regular file, so it is skipped with a notice and not followed.
        const fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status)) {
            std::fprintf(stderr, "tsrtool: skipping %s (not a regular file)\n", Shown(it->path().string()).c_str());
            continue;
        }
        std::string name = it->path().lexically_relative(folder).generic_string();
        std::vector<std::string> parts;
        // A backslash is an ordinary character in a file name on disk, but in the archive it would
        // divide folders: a file called a\b would turn into b inside a. It has to be caught before
        // the slashes are replaced.
        if (name.find('\\') != std::string::npos || !SplitMemberName(name, &parts)) {
            std::fprintf(stderr, "tsrtool: %s has a name the archive cannot hold\n", Shown(it->path().string()).c_str());
            return 1;
        }
        if (name.size() > Vantrell::Tessar::kNameLengthMax) {
            std::fprintf(stderr, "tsrtool: %s: the name is longer than %u bytes\n", Shown(it->path().string()).c_str(),
                         Vantrell::Tessar::kNameLengthMax);
            return 1;
        }
        std::replace(name.begin(), name.end(), '/', '\\');
        files.emplace_back(it->path(), std::move(name));
    }
    if (error) {
        std::fprintf(stderr, "tsrtool: cannot walk %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    // A directory walk yields entries in no set order. Sorting by member name makes the order of
    // adding depend on the names alone.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

    Vantrell::Util::CopyParams params;
    params.Init();
    params.io.blockSize = unit;
    params.io.value1 = version == 3 ? 16384 : 0;
    // Grows with the number of files up to a ceiling of 16777216: 100 files give 116.
    params.io.value2 = uint32_t(std::min<size_t>(files.size() + 16, 1u << 24));
    // The library builds the archive under a temporary name: the file at the path is replaced
    // only when the close below succeeds.
    ArchiveHandle archive;
    if (!SFileCreateArchive(Absolute(archivePath).c_str(), &archive.value, params)) {
        Complain("cannot create", archivePath);
        return 1;
    }
    // Encrypted sectors need a sector table: -e compresses (with the method asked, or zlib).
    const bool compress = method != kMethodNone || encrypt;
    // With -e and -m none, `compress` is already true through `encrypt`, so a real method has to
    // stand in before it is handed to the library.
    if (encrypt && method == kMethodNone)
        method = kMethodZlib;
    // The methods are set before the first file is added, since the files are added with the
    // compress flag. With -m none and no -e this step is left out.
    if (compress && !SFileSetCompressionMethods(archive.value, 1, &method)) {
        Complain("cannot set the method of", archivePath);
        Finish(&archive, false, archivePath);
        return 1;
    }
    bool ok = true;
    {
        // The inner block ends the progress display before Finish can print, so that its message
        // does not land behind a half-drawn line.
        Progress progress("create", files.size());
        for (size_t i = 0; ok && i < files.size(); ++i) {
            ok = AddFile(archive.value, files[i].first, files[i].second, compress, encrypt);
            progress.Step(i + 1);
        }
    }
    return Finish(&archive, ok, archivePath) ? 0 : 1;
}

// ---- add and remove: changes in place

int Add(int argc, char** argv)
{
    // As in Create, the names are checked before the archive is opened. The additions stand or
    // fall together: when the third of five files fails, Finish drops the first two as well.
    uint16_t method = kMethodZlib;
    std::string base = ".";
    Arguments args;
    if (!Parse(argc, argv, "m:C:", &args))
        return Usage();
    for (const auto& [option, value] : args.options) {
        if (option == 'm' && !ParseMethod(value, &method))
            return 2;
        if (option == 'C')
            base = value;
    }
    if (args.operands.size() < 2)
        return Usage();
    const char* archivePath = args.operands[0].c_str();
    std::vector<std::pair<fs::path, std::string>> files;
    for (size_t i = 1; i < args.operands.size(); ++i) {
        std::string name = args.operands[i];
        std::vector<std::string> parts;
        // The operand is both the path on disk and the member name, so it has to pass the rules
        // for extraction: an absolute path, ./a and ../a are refused here.
        if (!SplitMemberName(name, &parts) || name.size() > Vantrell::Tessar::kNameLengthMax) {
            std::fprintf(stderr, "tsrtool: %s: not a name the archive can hold (a relative path below -C)\n",
                         Shown(name).c_str());
            return 1;
        }
        std::replace(name.begin(), name.end(), '/', '\\');
        // The path on disk keeps the operand as typed and only the member name gets backslashes.
        // With -C build, bin/x is read from build/bin/x and stored as bin\x.
        files.emplace_back(fs::path(base) / args.operands[i], std::move(name));
    }
    ArchiveHandle archive;
    if (!OpenArchive(archivePath, true, &archive))
        return 1;
    const bool compress = method != kMethodNone;
    if (compress && !SFileSetCompressionMethods(archive.value, 1, &method)) {
        Complain("cannot set the method of", archivePath);
        Finish(&archive, false, archivePath);
        return 1;
    }
    bool ok = true;
    for (size_t i = 0; ok && i < files.size(); ++i)
        ok = AddFile(archive.value, files[i].first, files[i].second, compress);
    return Finish(&archive, ok, archivePath) ? 0 : 1;
}

int Remove(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "", &args) || args.operands.size() < 2)
        return Usage();
    const char* archivePath = args.operands[0].c_str();
    ArchiveHandle archive;
    if (!OpenArchive(archivePath, true, &archive))
        return 1;
    bool ok = true;
    for (size_t i = 1; ok && i < args.operands.size(); ++i) {
        // Names go to the library as typed, without SplitMemberName, since nothing is written
        // under them. The first name that cannot be removed ends the loop, and Finish then drops
        // the removals made before it.
        if (!SFileRemoveFile(archive.value, args.operands[i].c_str(), 0)) {
            Complain("cannot remove", Shown(args.operands[i]));
            ok = false;
        }
    }
    return Finish(&archive, ok, archivePath) ? 0 : 1;
}

// ---- members on every core

constexpr uint32_t kMemberJob = Vantrell::Jobs::MakeJobType("tsrm");

// The shared state of one run over the members.
struct MemberRun {
    // Called from several pool threads at once, each time for another member. It may write only to
    // that member's own place, as Verify does with sizes[i] and Extract with items[i].
    std::function<bool(size_t)> work;
    std::vector<std::string> messages;       // what each member's work would have told
    std::unique_ptr<std::atomic<uint8_t>[]> state; // per member: 0 waiting, 1 worked, 2 failed
    std::atomic<size_t> stop{SIZE_MAX};      // members from here on are not started
};

class MemberJob : public Vantrell::Jobs::Job {
public:
    // The job keeps a plain pointer to the run, which lives on ForEachMember's stack; that
    // function must not return while a job may still start.
    MemberJob(MemberRun* run, size_t index) : Job(0), run_(run), index_(index) {}
    bool Run() override
    {
        bool ok = false;
        // A relaxed read is enough. A job that sees an old value does its work for nothing, but
        // ForEachMember no longer takes its result, and Extract removes a temporary file it made.
        if (index_ < run_->stop.load(std::memory_order_relaxed)) {
            // Points this thread's messages at the member's own slot for the time of the work. The
            // pointer is cleared afterwards because the thread goes on to other jobs.
            gMessages = &run_->messages[index_];
            ok = run_->work(index_);
            gMessages = nullptr;
        }
        // Stored last, and for a skipped member too, which counts as failed. The release store
        // pairs with the acquire load in ForEachMember, so whoever sees a state other than 0 also
        // sees the messages and everything the work wrote.
        run_->state[index_].store(ok ? 1 : 2, std::memory_order_release);
        // A member's failure travels in `state`, so the job itself ends with true either way.
        return true;
    }
    uint32_t GetType() const override { return kMemberJob; }

private:
    MemberRun* run_;
    size_t index_;
};

// Runs work(i) for every member on a pool of one thread a core, and on this thread, in member
// order once a member's work is done, writes what it told to standard error and calls
// ready(i, ok) and steps the progress. When ready answers false the run stops: members after it
// are not started any more, and their ready is not called. The first member whose ready
// answered false, or `count`.
size_t ForEachMember(size_t count, const std::function<bool(size_t)>& work,
                     const std::function<bool(size_t, bool)>& ready, Progress* progress)
{
    MemberRun run;
    run.work = work;
    // Sized once before any job starts. The slots must not move afterwards, since running jobs
    // hold pointers to them.
    run.messages.resize(count);
    // make_unique value-initialises the array, so every member begins at 0, waiting.
    run.state = std::make_unique<std::atomic<uint8_t>[]>(count);
    std::vector<Vantrell::Jobs::RefPtr<Vantrell::Jobs::Job>> jobs;
    jobs.reserve(count);
    for (size_t i = 0; i < count; ++i)
        jobs.emplace_back(new MemberJob(&run, i));
    Vantrell::Jobs::JobController controller;
    // hardware_concurrency may answer 0 when the number is unknown; the clamp makes that one
    // thread and holds large machines to 64.
    controller.AddWorkerPool(int32_t(std::clamp(std::thread::hardware_concurrency(), 1u, 64u)));
    // An empty list is never submitted and falls through to the loops below, which then return 0.
    if (!jobs.empty() && !controller.SubmitJobs(jobs, {})) {
        // Without a pool the members are worked here, one after another.
        for (size_t i = 0; i < count; ++i) {
            // On this path `gMessages` is null, so messages go to stderr as they arise, which is
            // already member order.
            if (!ready(i, work(i)))
                return i;
            progress->Step(i + 1);
        }
        return count;
    }
    jobs.clear();
    // The first member whose result has not been taken. With members 0 and 2 finished and 1 still
    // running, only 0 is taken; 2 waits until 1 is done.
    size_t next = 0;
    const auto takeReady = [&] {
        for (; next < count && run.stop.load() == SIZE_MAX; ++next) {
            const uint8_t state = run.state[next].load(std::memory_order_acquire);
            if (state == 0)
                return;
            // The work's messages are printed before `ready` runs, so that anything `ready` prints
            // comes after them.
            std::fputs(run.messages[next].c_str(), stderr);
            if (!ready(next, state == 1)) {
                // Jobs for later members now find their index beyond `stop` and end without
                // working. The same value closes this loop for good, so `ready` is not called
                // again.
                run.stop.store(next);
                return;
            }
            progress->Step(next + 1);
        }
    };
    // Goes on after a stop as well, until the controller has nothing left, because the remaining
    // jobs still use `run`. Each turn waits for a limited time and then takes whatever has become
    // ready in order.
    while (controller.DispatchFinished()) {
        controller.WaitForFinished(10);
        takeReady();
    }
    // Takes the results of jobs that finished after the last turn of the loop.
    takeReady();
    // `stop` is still SIZE_MAX when no member was refused; the minimum turns that into `count`,
    // which callers compare with the number of members.
    return std::min(run.stop.load(), count);
}

// ---- list and verify

int List(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "", &args) || args.operands.size() != 1)
        return Usage();
    ArchiveHandle archive;
    if (!OpenArchive(args.operands[0].c_str(), false, &archive))
        return 1;
    std::vector<std::pair<std::string, int>> names;
    // Deleted entries are asked for too. A gap in the names is told only after the members that
    // could be read have been printed.
    const bool ok = MemberNames(archive.value, Vantrell::Tessar::kEnumDeleted, &names);
    for (const auto& [name, kind] : names) {
        if (kind == Vantrell::Tessar::kEnumDeletedEntry) {
            // Uses the same column widths as the line for files, so that the names line up.
            std::printf("%12s %12s %s\n", "deleted", "-", Shown(name).c_str());
            continue;
        }
        FileHandle file;
        // The enumerator gives only names and kinds, so each member is opened for its two sizes,
        // the content size first and then the stored size.
        if (!SFileOpenFile(archive.value, name.c_str(), 0, &file.value)) {
            Complain("cannot open member", Shown(name));
            return 1;
        }
        std::printf("%12lld %12lld %s\n", static_cast<long long>(SFileGetFileSize64(file.value)),
                    static_cast<long long>(SFileGetFileStoredSize64(file.value)), Shown(name).c_str());
    }
    if (!ok) {
        std::fputs("tsrtool: a member name was too long to list\n", stderr);
        return 1;
    }
    return 0;
}

bool ReadText(const std::string& path, std::string* text)
{
    // Opened in binary mode so that the bytes arrive unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    // A stream that could not be opened has its fail bit set and gives false. An empty file still
    // counts as read, which is why Sign tests for empty text itself.
    return in.good() || in.eof();
}

// The -t option's tag, or the default.
bool TagOf(const Arguments& args, std::string* tag)
{
    *tag = Vantrell::Tessar::kDefaultSignatureTag;
    for (const auto& [option, value] : args.options)
        if (option == 't')
            *tag = value;
    // The tag is checked before any file is read, and its message is given here, so callers only
    // return 2.
    if (Vantrell::Tessar::ValidSignatureTag(tag->c_str()))
        return true;
    std::fprintf(stderr, "tsrtool: -t %s: a tag is 7 upper-case letters\n", Shown(*tag).c_str());
    return false;
}

int Sign(int argc, char** argv)
{
    Arguments args;
    std::string tag, pem;
    if (!Parse(argc, argv, "t:", &args) || args.operands.size() != 2)
        return Usage();
    if (!TagOf(args, &tag))
        return 2;
    // The key is read before the archive is opened for writing, so a mistyped key path leaves the
    // archive alone.
    if (!ReadText(args.operands[1], &pem) || pem.empty()) {
        std::fprintf(stderr, "tsrtool: cannot read %s\n", args.operands[1].c_str());
        return 1;
    }
    const char* path = args.operands[0].c_str();
    ArchiveHandle archive;
    if (!OpenArchive(path, true, &archive))
        return 1;
    // A successful signature is still only a pending change; it takes Finish to write it, and a
    // failure there fails the command.
    if (!SFileSignArchive(archive.value, pem, tag.c_str())) {
        Complain("cannot sign", path);
        Finish(&archive, false, path);
        return 1;
    }
    return Finish(&archive, true, path) ? 0 : 1;
}

int Key(int argc, char** argv)
{
    Arguments args;
    std::string tag, pem;
    if (!Parse(argc, argv, "t:", &args) || args.operands.size() != 1)
        return Usage();
    if (!TagOf(args, &tag))
        return 2;
    Vantrell::Tessar::ArchivePublicKey key;
    // Takes the private key file and derives the public half. The tag becomes part of the key, and
    // Verify later hands it to the signature check together with the modulus and exponent.
    if (!ReadText(args.operands[0], &pem) || !Vantrell::Tessar::PublicKeyFromPem(pem, tag.c_str(), &key)) {
        std::fprintf(stderr, "tsrtool: %s is not an RSA-2048 private key in PEM form\n", args.operands[0].c_str());
        return 1;
    }
    std::printf("%s\n", Vantrell::Tessar::FormatPublicKeyText(key).c_str());
    return 0;
}

int Verify(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "k:", &args) || args.operands.size() != 1)
        return Usage();
    std::string keyText;
    for (const auto& [option, value] : args.options)
        if (option == 'k')
            keyText = value;
    Vantrell::Tessar::ArchivePublicKey key;
    // The key text is parsed before the archive is opened, so a typing mistake is told at once and
    // not after every member has been read. Its 512 hex digits are the 256 bytes of a 2048-bit
    // modulus.
    if (!keyText.empty() && !Vantrell::Tessar::ParsePublicKeyText(keyText, &key)) {
        std::fputs("tsrtool: -k: a key is 512 upper-case hex digits/8 hex digits/7 upper-case letters\n", stderr);
        return 2;
    }
    const char* path = args.operands[0].c_str();
    ArchiveHandle archive;
    if (!OpenArchive(path, false, &archive))
        return 1;
    std::vector<std::pair<std::string, int>> names;
    // A name that could not be listed makes the result false from the start: a member that cannot
    // be named cannot be checked, so the archive is reported as damaged.
    bool ok = MemberNames(archive.value, 0, &names);
    uint64_t bytes = 0;
    {
        // Every member is read and checked on every core; what fails is told in member order.
        std::vector<uint64_t> sizes(names.size());
        // Lives in the inner block, so its line is cleared before the verdict is printed.
        Progress progress("verify", names.size());
        // The return value is not needed: `ready` answers true even for a failed member, so the
        // run never stops early and every damaged member is named.
        ForEachMember(
            names.size(),
            [&](size_t i) {
                // The sink accepts and drops the data; reading, decoding and comparing the digest
                // inside ReadMember are the whole check.
                return ReadMember(archive.value, names[i].first, [](const uint8_t*, uint32_t) { return true; },
                                  &sizes[i]);
            },
            [&](size_t i, bool read) {
                // Runs on the main thread only, so `bytes` and `ok` need no lock. The size is used
                // only after a good read, since ReadMember does not set it otherwise.
                if (read)
                    bytes += sizes[i];
                else
                    ok = false;
                return true;
            },
            &progress);
    }
    // The signature is looked at only once all members have passed; a damaged archive ends here
    // without a level being printed.
    if (!ok) {
        std::fprintf(stderr, "tsrtool: %s is damaged\n", path);
        return 1;
    }
    if (!keyText.empty()) {
        int32_t level = 0;
        const bool verified = SFileAuthenticateArchiveEx(archive.value, &level, key.modulus, sizeof key.modulus,
                                                         key.exponent, sizeof key.exponent, key.tag);
        // The level is printed for a failed check too, as it tells an unsigned archive from one
        // signed with another key. The exit status follows `verified`, not the level.
        std::printf("signature level %d\n", level);
        if (!verified) {
            std::fprintf(stderr, "tsrtool: the signature of %s does not verify for this key\n", path);
            return 1;
        }
    }
    std::printf("%zu files, %llu bytes: ok\n", names.size(), static_cast<unsigned long long>(bytes));
    return 0;
}

// ---- extract

// Opens (making it when missing) the folder below `parent` without following a symbolic link.
int OpenFolderBelow(int parent, const std::string& name)
{
    // A symbolic link in this place fails with an error other than ENOENT, so it is neither
    // followed nor replaced by a new folder.
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Several jobs may need the same folder at once. If another one makes it between the two
        // calls, EEXIST is no failure, and the second open repeats the test for links.
        if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

// The folder of a member below the root, every part opened without following a symbolic link
// and made when `make` is set and it is missing; the fds along the way are kept in `folders`.
int OpenMemberFolder(int root, const std::vector<std::string>& parts, bool make, std::vector<std::unique_ptr<Fd>>* folders)
{
    // The result is either `root` itself, for a name without folders, or a descriptor owned by
    // `folders`. The caller must not close it and has to keep `folders` alive while using it.
    int parent = root;
    // The last part is the file's own name and is left out: data, sub, b.txt opens data and then
    // sub inside it.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int fd = make ? OpenFolderBelow(parent, parts[i])
                            : openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept even when it is -1, which Fd ignores; the folders opened before it are closed by
        // the caller's vector.
        folders->push_back(std::make_unique<Fd>(fd));
        if (fd < 0)
            return -1;
        parent = fd;
    }
    return parent;
}

// One member on its way to disk: written and checked under a temporary name by a job, then
// renamed into place (or dropped) by the extracting thread, in name order.
struct Extraction {
    // Both pointers lead into vectors of Extract that are complete before the items are filled and
    // do not change while jobs run.
    const std::string* name = nullptr;
    const std::vector<std::string>* parts = nullptr;
    std::string temporary;          // below the member's folder; empty when nothing was made
    // True once the temporary file is whole and checked. Extract reads it after a stop to find the
    // files that still have to be removed.
    bool ok = false;
};

// Writes the member under a new temporary name below its folder and checks its MD5; a failed
// member leaves nothing.
bool WriteMember(uint64_t archive, int root, Extraction* item)
{
    const std::string& name = *item->name;
    const std::vector<std::string>& parts = *item->parts;
    std::vector<std::unique_ptr<Fd>> folders;
    const int parent = OpenMemberFolder(root, parts, true, &folders);
    if (parent < 0) {
        Report("tsrtool: cannot make the folder of %s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    std::string temporary;
    Fd out;
    // Each pool thread has its own generator, so that drawing names needs no lock.
    thread_local std::mt19937_64 random(std::random_device{}());
    // Only a name already in use is worth another try; any other error would come again and ends
    // the loop.
    for (int attempt = 0; attempt < 100 && out.value < 0; ++attempt) {
        char suffix[40];
        std::snprintf(suffix, sizeof suffix, ".tsrtool-%016llx", static_cast<unsigned long long>(random()));
        // The member's name is cut to 200 bytes so that the temporary one stays within the usual
        // limit of 255: 1 for the dot, 200, and 25 for the suffix make 226.
        temporary = "." + parts.back().substr(0, 200) + suffix;
        // O_EXCL makes the call fail if anything has this name, a symbolic link included, so the
        // data goes only into a file made by this call.
        out.value = openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out.value < 0 && errno != EEXIST)
            break;
    }
    if (out.value < 0) {
        Report("tsrtool: cannot create %s: %s\n", Shown(name).c_str(), std::strerror(errno));
        return false;
    }
    // Runs in a job, so the sink uses Report. Here the digest is known only after all pieces have
    // been written, hence the temporary name.
    const bool ok = ReadMember(
        archive, name,
        [&](const uint8_t* data, uint32_t count) {
            if (WriteAll(out.value, data, count))
                return true;
            Report("tsrtool: cannot write %s: %s\n", Shown(name).c_str(), std::strerror(errno));
            return false;
        },
        nullptr);
    // Covers a failed write, a failed read and a wrong digest alike. The file is removed while
    // still open, which POSIX allows.
    if (!ok) {
        unlinkat(parent, temporary.c_str(), 0);
        return false;
    }
    // Set only on success, so a failed member leaves this empty and gives DropMember nothing to
    // remove.
    item->temporary = temporary;
    item->ok = true;
    return true;
}

// Gives a written member its name; false (the temporary file removed) when that fails.
bool PlaceMember(int root, const Extraction& item)
{
    // The folder is opened again from the root, with the same refusal of links, but is not made
    // this time: the job has already made it, so a missing folder is an error.
    std::vector<std::unique_ptr<Fd>> folders;
    const int parent = OpenMemberFolder(root, *item.parts, false, &folders);
    // Old and new name lie in the same folder, so the rename is one step. It replaces whatever
    // file or link has the name without writing through it.
    if (parent >= 0 && renameat(parent, item.temporary.c_str(), parent, item.parts->back().c_str()) == 0)
        return true;
    std::fprintf(stderr, "tsrtool: cannot create %s: %s\n", Shown(*item.name).c_str(), std::strerror(errno));
    if (parent >= 0)
        unlinkat(parent, item.temporary.c_str(), 0);
    return false;
}

// Removes the temporary file of a member that was finished but will not be placed because an
// earlier one failed. Errors are not told, since the run has already failed and given its reason.
void DropMember(int root, const Extraction& item)
{
    std::vector<std::unique_ptr<Fd>> folders;
    const int parent = OpenMemberFolder(root, *item.parts, false, &folders);
    if (parent >= 0 && !item.temporary.empty())
        unlinkat(parent, item.temporary.c_str(), 0);
}

int Extract(int argc, char** argv)
{
    Arguments parsed;
    if (!Parse(argc, argv, "", &parsed) || parsed.operands.size() != 2)
        return Usage();
    const char* path = parsed.operands[0].c_str();
    const char* target = parsed.operands[1].c_str();
    ArchiveHandle archive;
    if (!OpenArchive(path, false, &archive))
        return 1;
    std::vector<std::pair<std::string, int>> names;
    // Unlike List, this stops at once on an incomplete list; an extraction that leaves members out
    // must not look like a full one.
    if (!MemberNames(archive.value, 0, &names)) {
        std::fputs("tsrtool: a member name is too long\n", stderr);
        return 1;
    }
    // Every name is checked before anything is written.
    std::vector<std::vector<std::string>> split(names.size());
    bool refused = false;
    // Goes through all names before giving up, so that one run shows every refused member.
    for (size_t i = 0; i < names.size(); ++i) {
        if (!SplitMemberName(names[i].first, &split[i])) {
            std::fprintf(stderr, "tsrtool: refusing member name \"%s\"\n", Shown(names[i].first).c_str());
            refused = true;
        }
    }
    if (refused)
        return 1;
    // Makes only the last folder of the path. Something that already exists is accepted here, and
    // the open below, which insists on a folder, turns away a plain file.
    if (mkdir(target, 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tsrtool: cannot make %s: %s\n", target, std::strerror(errno));
        return 1;
    }
    // The target itself may be a symbolic link, since it is the user's own choice; links are
    // refused only for the folders below it.
    Fd root(open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.value < 0) {
        std::fprintf(stderr, "tsrtool: cannot open %s: %s\n", target, std::strerror(errno));
        return 1;
    }

    // Members are decoded, checked and written once, on every core, and take their names here
    // in member order, so that a failure leaves the same files as a run one member after
    // another would.
    std::vector<Extraction> items(names.size());
    // `names` and `split` have their final size here, so the pointers stay good for the whole run.
    for (size_t i = 0; i < names.size(); ++i) {
        items[i].name = &names[i].first;
        items[i].parts = &split[i];
    }
    Progress progress("extract", names.size());
    // The two halves of the work: jobs write and check under temporary names in any order, and
    // this thread renames in member order. The first member that fails in either half stops the
    // run.
    const size_t stopped = ForEachMember(
        items.size(), [&](size_t i) { return WriteMember(archive.value, root.value, &items[i]); },
        [&](size_t i, bool ok) { return ok && PlaceMember(root.value, items[i]); }, &progress);
    // Also true for an archive without members, where both numbers are 0.
    if (stopped == items.size())
        return 0;
    // Say member 1 of 5 failed: member 0 keeps its name, member 1 has cleaned up after itself, and
    // those among 2 to 4 that were already finished lose their temporary files here.
    for (size_t i = stopped + 1; i < items.size(); ++i)
        if (items[i].ok)
            DropMember(root.value, items[i]);
    return 1;
}

// ---- patch and apply

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data)
{
    Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // The type test also keeps out pipes and devices, whose reported size says nothing about how
    // much can be read.
    if (in.value < 0 || fstat(in.value, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "tsrtool: cannot read %s: %s\n", path.c_str(),
                     in.value < 0 ? std::strerror(errno) : "not a regular file");
        return false;
    }
    // The patch functions take 32-bit lengths, and callers cast sizes relying on this limit. It
    // holds for the archives given to primer and md5list as well.
    if (uint64_t(info.st_size) > UINT32_MAX) {
        std::fprintf(stderr, "tsrtool: %s is larger than a patch can take\n", path.c_str());
        return false;
    }
    data->resize(size_t(info.st_size));
    // Reads as many bytes as the file had when it was opened; what is added later is left out.
    for (size_t done = 0; done < data->size();) {
        const ssize_t got = read(in.value, data->data() + done, data->size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        // An end of file here means that the file has become shorter than its size said, which
        // counts as a failure and not as a shorter result.
        if (got <= 0) {
            std::fprintf(stderr, "tsrtool: cannot read %s: %s\n", path.c_str(), got < 0 ? std::strerror(errno) : "short");
            return false;
        }
        done += size_t(got);
    }
    return true;
}

// Writes the bytes under a new temporary name beside the path and renames it into place.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    const fs::path target(path);
    // The temporary file has to be in the target's own folder, because a rename cannot cross file
    // systems. out/x.img gives out/.x.img.XXXXXX, and a bare file name uses the current folder.
    std::string pattern = (target.parent_path().empty() ? fs::path(".") : target.parent_path()) /
                          ("." + target.filename().string() + ".XXXXXX");
    // mkstemp fills in the X characters in place, so from here on `pattern` holds the real name
    // for the rename and the clean-up.
    Fd out(mkstemp(pattern.data()));
    // The order matters: the data is written and synced before the rename, so the path never names
    // a half-written file. A failed step skips the rest and an old file at the path stays as it
    // was.
    if (out.value < 0 || !WriteAll(out.value, data.data(), data.size()) || fsync(out.value) != 0 ||
        rename(pattern.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "tsrtool: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        if (out.value >= 0)
            unlink(pattern.c_str());
        return false;
    }
    return true;
}

// Runs bsdiff OLD NEW OUT from the search path, with an argument vector (no shell).
bool RunBsdiff(const std::string& oldPath, const std::string& newPath, std::vector<uint8_t>* diff)
{
    // bsdiff writes its result to a file, so it gets a new folder of its own, which only this user
    // can enter.
    char folder[] = "/tmp/tsrtool-bsdiff-XXXXXX";
    if (!mkdtemp(folder)) {
        std::fprintf(stderr, "tsrtool: cannot make a temporary folder: %s\n", std::strerror(errno));
        return false;
    }
    const std::string out = std::string(folder) + "/diff";
    std::string program = "bsdiff";
    // The pointers lead into strings that live until the child has ended. The casts are needed
    // only because the call takes `char*`; it does not change the texts. The list has to end with
    // a null.
    std::vector<char*> argv{program.data(), const_cast<char*>(oldPath.c_str()), const_cast<char*>(newPath.c_str()),
                            const_cast<char*>(out.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    // posix_spawnp returns its error number directly, and zero means that the child was started.
    bool ok = posix_spawnp(&pid, "bsdiff", nullptr, nullptr, argv.data(), environ) == 0;
    // Repeats the wait when a signal breaks it off. Any other error makes `ok` false and so ends
    // the loop.
    while (ok && waitpid(pid, &status, 0) < 0)
        ok = errno == EINTR;
    // A child killed by a signal counts as failed, just like one that exits with another status
    // than 0.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok)
        std::fprintf(stderr, "tsrtool: bsdiff %s %s failed\n", oldPath.c_str(), newPath.c_str());
    ok = ok && ReadWholeFile(out, diff);
    // Reached after success and failure alike. The file has to go first, since rmdir removes only
    // an empty folder.
    unlink(out.c_str());
    rmdir(folder);
    return ok;
}

bool ParseTransform(const std::string& value, uint32_t* transform)
{
    using namespace Vantrell::Patch;
    // The words are compared exactly, so lower case is refused. As with ParseMethod, the message
    // is given here and `*transform` stays unchanged on failure.
    const std::pair<const char*, uint32_t> types[] = {{"BSD0", kTransformBSD0}, {"BSDP", kTransformBSDP},
                                                      {"COUP", kTransformCOUP}, {"COPY", kTransformCOPY},
                                                      {"CPOG", kTransformCPOG}};
    for (const auto& [name, code] : types)
        if (value == name) {
            *transform = code;
            return true;
        }
    std::fprintf(stderr, "tsrtool: -t %s: the type is BSD0, BSDP, COUP, COPY or CPOG\n", value.c_str());
    return false;
}

// patch -a ARCHIVE [-d DATASET] NAME IMAGE
int AddPatchEntry(const std::string& archivePath, const std::string* dataset, const std::string& name,
                  const std::string& imagePath)
{
    // The image is read before the archive is opened, so an unreadable image leaves the archive
    // untouched.
    std::vector<uint8_t> image;
    if (!ReadWholeFile(imagePath, &image))
        return 1;
    ArchiveHandle archive;
    if (!OpenArchive(archivePath.c_str(), true, &archive))
        return 1;
    HSFile* file = nullptr;
    // The size announced is that of the image itself, not of the file it produces, and the patch
    // flag is what sends ReadMember to its patch branch later.
    bool ok = SFileCreateFile(archive.value, name.c_str(), image.size(), Vantrell::Tessar::kFilePatch, &file);
    if (!ok)
        Complain("cannot add", Shown(name));
    if (ok && !image.empty() && !IOUnit::Write(file, image.data(), uint32_t(image.size()))) {
        Complain("cannot write", Shown(name));
        ok = false;
    }
    // A bad image shows only when the member is closed, which is why that failure gets a message
    // about the image. After a failed write the close still runs but tells nothing more.
    if (file && !SFileCloseFile(file) && ok) {
        std::fprintf(stderr, "tsrtool: %s is not a patch image with digests\n", imagePath.c_str());
        ok = false;
    }
    // Set only after the entry went in well; a failure here makes Finish drop the entry too.
    if (ok && dataset && !SFileSetPatchMetadata(archive.value, dataset->c_str())) {
        Complain("cannot set the patch metadata of", archivePath);
        ok = false;
    }
    return Finish(&archive, ok, archivePath.c_str()) ? 0 : 1;
}

// Holds two commands: with -a a ready image is added to an archive, and without it an image is
// built from OLD and NEW. Both take their options from one Parse call, so the combinations are
// checked by hand below.
int MakePatch(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "t:a:d:L", &args))
        return Usage();
    uint32_t transform = Vantrell::Patch::kTransformBSD0;
    bool legacy = false;
    // Null means that the option was not given. The pointers lead into `args.options`, which does
    // not change after Parse.
    const std::string* archivePath = nullptr;
    const std::string* dataset = nullptr;
    for (const auto& [option, value] : args.options) {
        if (option == 't' && !ParseTransform(value, &transform))
            return 2;
        if (option == 'L')
            legacy = true;
        if (option == 'a')
            archivePath = &value;
        if (option == 'd')
            dataset = &value;
    }
    if (archivePath) {
        if (args.operands.size() != 2)
            return Usage();
        return AddPatchEntry(*archivePath, dataset, args.operands[0], args.operands[1]);
    }
    // -d only makes sense together with -a, which has returned by now.
    if (dataset || args.operands.size() != 3)
        return Usage();
    // True for BSD0, BSDP and COUP, whose payload is a difference. COPY and CPOG carry the new
    // content itself.
    const bool difference = transform != Vantrell::Patch::kTransformCOPY && transform != Vantrell::Patch::kTransformCPOG;
    if (legacy && transform != Vantrell::Patch::kTransformBSD0) {
        std::fputs("tsrtool: --legacy patches are BSD0 differences\n", stderr);
        return 2;
    }
    std::vector<uint8_t> oldBytes, newBytes;
    if (!ReadWholeFile(args.operands[0], &oldBytes) || !ReadWholeFile(args.operands[1], &newBytes))
        return 1;
    // `payload` is what the image carries and `target` what applying it has to yield. For a
    // difference they are the diff and the new bytes, for COPY both are the new bytes, and for
    // CPOG they are the Ogg stream and the WAV decoded from it.
    std::vector<uint8_t> payload, target, image;
    if (difference) {
        // bsdiff cannot take empty files; their difference carries the new bytes whole.
        const bool made = oldBytes.empty() || newBytes.empty()
                              ? Vantrell::Patch::BuildLiteralDifference(newBytes.data(), newBytes.size(), &payload)
                              : RunBsdiff(args.operands[0], args.operands[1], &payload);
        if (!made)
            return 1;
        target = newBytes;
    } else if (transform == Vantrell::Patch::kTransformCPOG) {
        std::string why;
        // Decoding here gives the size and content of the target, and also stops an Ogg stream
        // that cannot be decoded from getting into a patch.
        if (!Vantrell::Tessar::DecodeOggToWav(newBytes.data(), newBytes.size(), &target, &why)) {
            std::fprintf(stderr, "tsrtool: %s: %s\n", args.operands[1].c_str(), why.c_str());
            return 1;
        }
        payload = newBytes;
    } else {
        payload = target = newBytes;
    }
    // The legacy form is given only the size of the target, while the other takes its bytes and
    // the transform as well.
    const bool built = legacy ? Vantrell::Patch::BuildLegacyPatchImage(oldBytes.data(), oldBytes.size(), target.size(),
                                                                       payload.data(), payload.size(), &image)
                              : Vantrell::Patch::BuildPatchImage(transform, oldBytes.data(), oldBytes.size(),
                                                                 target.data(), target.size(), payload.data(),
                                                                 payload.size(), &image);
    if (!built) {
        std::fputs("tsrtool: the files are too large for a patch\n", stderr);
        return 1;
    }
    return WriteWholeFile(args.operands[2], image) ? 0 : 1;
}

int ApplyPatch(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "", &args) || args.operands.size() != 3)
        return Usage();
    std::vector<uint8_t> oldBytes, image;
    if (!ReadWholeFile(args.operands[0], &oldBytes) || !ReadWholeFile(args.operands[1], &image))
        return 1;
    // The cast loses nothing, because ReadWholeFile refuses files beyond 32 bits. A null result
    // means that the bytes are no patch image.
    std::unique_ptr<Vantrell::Patch::Patch> patch(Vantrell::Patch::OpenPatchFile(image.data(), uint32_t(image.size())));
    if (!patch) {
        std::fprintf(stderr, "tsrtool: %s is not a patch image\n", args.operands[1].c_str());
        return 1;
    }
    std::string why;
    // Despite its name, the call is given the old bytes: it makes sure that the patch meets the
    // file it was made for before anything is computed.
    if (!patch->VerifyTarget(oldBytes.data(), uint32_t(oldBytes.size()), &why)) {
        std::fprintf(stderr, "tsrtool: %s is not the patch's source %s\n", args.operands[0].c_str(), why.c_str());
        return 1;
    }
    // The size comes from the patch, and Apply fills a buffer of exactly that length.
    std::vector<uint8_t> output(patch->GetTargetSize());
    if (!patch->Apply(oldBytes.data(), uint32_t(oldBytes.size()), output.data(), uint32_t(output.size()))) {
        std::fprintf(stderr, "tsrtool: the patch does not apply %s\n", patch->LastError().c_str());
        return 1;
    }
    // NEW is written only after the patch has applied in full, so a failure before this leaves an
    // existing file at that path alone.
    return WriteWholeFile(args.operands[2], output) ? 0 : 1;
}

} // namespace

int Encrypt(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "", &args) || args.operands.size() != 2)
        return Usage();
    // One library call does all the work from path to path, so there is no archive handle here and
    // nothing for Finish to end.
    if (!SFileEncryptArchiveFile(args.operands[0].c_str(), args.operands[1].c_str())) {
        Complain("cannot encrypt", args.operands[0]);
        return 1;
    }
    return 0;
}

int Primer(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "V:", &args) || args.operands.size() != 2)
        return Usage();
    uint32_t version = 1;
    for (const auto& [option, value] : args.options)
        if (option == 'V')
            version = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
    // These two offsets are copied out of the open archive because the object they come from must
    // not be used once the inner block has closed the handle.
    uint64_t headerSize = 0;
    uint64_t tables = 0;
    {
        ArchiveHandle archive;
        if (!OpenArchive(args.operands[0].c_str(), false, &archive))
            return 1;
        Vantrell::Tessar::TsrArchive* opened = GetArchivePtr(archive.value, false);
        // The offsets are used as positions in the file below. That fails for a folder archive,
        // which is no single file, and for an archive that begins later than the file's first
        // byte.
        if (!opened || !opened->folderRoot.empty() || opened->base != 0) {
            std::fputs("tsrtool: a primer needs an archive file that starts at its first byte\n", stderr);
            return 1;
        }
        headerSize = opened->header.headerSize;
        tables = opened->header.dataEnd;
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> primer;
    if (!ReadWholeFile(args.operands[0], &bytes))
        return 1;
    // The two ranges are half open: with a header of 100 bytes, tables at 5000 and a file of 6000,
    // the primer takes [0, 100) and [5000, 6000).
    if (!Vantrell::Tessar::ArchivePrimer::Build(bytes, {{0, headerSize}, {tables, bytes.size()}}, version, &primer)) {
        std::fputs("tsrtool: the archive's header does not match its file\n", stderr);
        return 1;
    }
    return WriteWholeFile(args.operands[1], primer) ? 0 : 1;
}

// The MD5 list: a 12-byte head (0, record count R, digest count D), then per file with data
// its position's low 32 bits, a zero word, its chunk count n and the n chunk digests.
int Md5ListCommand(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, "", &args) || args.operands.size() != 2)
        return Usage();
    // The file is read as plain bytes besides being opened as an archive: the entries tell where
    // the digests lie, and the digests are copied from these bytes.
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(args.operands[0], &bytes))
        return 1;
    ArchiveHandle archive;
    if (!OpenArchive(args.operands[0].c_str(), false, &archive))
        return 1;
    Vantrell::Tessar::TsrArchive* opened = GetArchivePtr(archive.value, false);
    // Besides the conditions Primer has, the chunk size must not be zero, because it is the
    // divisor below.
    if (!opened || !opened->folderRoot.empty() || opened->base != 0 || opened->header.chunkSize == 0) {
        std::fputs("tsrtool: an MD5 list needs a format-3 archive file that starts at its first byte\n", stderr);
        return 1;
    }
    const uint64_t chunk = opened->header.chunkSize;
    // The head is reserved as zeros and completed after the loop, when the counts are known.
    std::vector<uint8_t> out(12, 0);
    // Appends the low 32 bits, lowest byte first: 0x12345678 becomes 78 56 34 12. Higher bits are
    // lost, so a position has to be checked against UINT32_MAX before it is passed.
    auto put = [&out](uint64_t value) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(value >> (8 * i)));
    };
    uint64_t records = 0;
    uint64_t digests = 0;
    for (const Vantrell::Tessar::BlockEntry& entry : opened->entries) {
        if (!entry.InUse() || entry.storedSize == 0)
            continue;
        // Rounds up, so that a last, partial chunk counts as well: 40000 stored bytes with chunks
        // of 16384 give 56383 / 16384, which is 3.
        const uint64_t count = (entry.storedSize + chunk - 1) / chunk;
        // The digests follow directly after the stored bytes, 16 bytes for each chunk. With
        // position 1000 and the 40000 bytes above, they fill 41000 to 41047.
        const uint64_t at = entry.position + entry.storedSize;
        if (entry.position > UINT32_MAX) {
            std::fputs("tsrtool: a file lies beyond 4 GiB, where an MD5 list cannot tell positions apart\n", stderr);
            return 1;
        }
        // `at` is tested first, so that the subtraction cannot wrap around below zero.
        if (at > bytes.size() || count * 16 > bytes.size() - at) {
            std::fputs("tsrtool: the chunk digests of a file lie beyond the archive's end\n", stderr);
            return 1;
        }
        put(entry.position);
        put(0);
        put(count);
        out.insert(out.end(), bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + count * 16));
        ++records;
        digests += count;
    }
    // The record count goes to bytes 4 to 7 and the digest count to bytes 8 to 11, in the same
    // byte order as `put`; bytes 0 to 3 stay zero.
    for (int i = 0; i < 4; ++i) {
        out[size_t(4 + i)] = uint8_t(records >> (8 * i));
        out[size_t(8 + i)] = uint8_t(digests >> (8 * i));
    }
    return WriteWholeFile(args.operands[1], out) ? 0 : 1;
}

// The command's result becomes the exit status: 0 for success, 1 for work that failed, 2 for a
// command line that cannot be used.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const std::string command = argv[1];
    // Help asked for as the command goes to stdout and succeeds. After a command name, --help is
    // seen by Parse instead and ends in Usage.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // A new command needs a row here and an entry in kUsage. The names are matched whole, so
    // shortened forms are not accepted.
    const std::pair<const char*, int (*)(int, char**)> commands[] = {
        {"create", Create}, {"add", Add},       {"remove", Remove},
        {"list", List},     {"verify", Verify}, {"extract", Extract},
        {"sign", Sign},     {"key", Key},       {"encrypt", Encrypt},
        {"patch", MakePatch}, {"apply", ApplyPatch},
        {"primer", Primer}, {"md5list", Md5ListCommand},
    };
    // Each command parses its own arguments, argv[0] being the command's name.
    for (const auto& [name, run] : commands)
        if (command == name)
            return run(argc - 1, argv + 1);
    // The word comes straight from the command line, so control bytes in it are escaped before it
    // reaches the terminal.
    std::fprintf(stderr, "tsrtool: no command \"%s\"\n", Shown(command).c_str());
    return Usage();
}
