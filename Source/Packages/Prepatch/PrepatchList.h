#pragma once
// The pre-patch list: a downloaded, signed archive whose "prepatch.lst" names work to do in
// the archive's folder before patching. Each line ends with "\r\n" and starts with a keyword:
//   extract <name>   write the archive's file <name> to <folder>/<name>
//   execute <name>   start <folder>/<name>, a file this run extracted, without waiting
//   delete <name>    remove <folder>/<name> when it exists
// Other lines are ignored; the first failing command ends the walk.
//
// The archive must verify against the pre-patch signing key (the setting
// VANTRELL_PREPATCH_KEY in the environment, else the build setting of the same name, in the
// public key text form of ArchiveSignature.h) with the tag "ARCHIVE"; without a key nothing
// verifies. Names are relative paths beneath the folder: an absolute name, an empty, "." or
// ".." component or a control character refuses the command, and no symbolic link is
// followed on the way. Extracted files are written under a new name and renamed into place.
#include <cstdint>
#include <string>

namespace Kestrow {

// PrepatchResult::status
enum : int32_t {
    kPrepatchRunning = 0,
    kPrepatchDone = 1,
    kPrepatchOpenFailed = 3,
    kPrepatchNotAuthentic = 4,
    kPrepatchNoList = 5,
    kPrepatchExecuteFailed = 7,
    kPrepatchExtractFailed = 8,
    kPrepatchDeleteFailed = 9,
};

// PrepatchResult::skipFlags
enum : uint32_t {
    kSkipExtract = 1,
    kSkipDelete = 2,
    kSkipExecute = 4,
};

struct PrepatchResult {
    int32_t status = kPrepatchRunning;
    std::string archivePath;
    std::string targetFolder; // the archive's folder, up to and including its last separator
    std::string message;      // the path or name behind a failure
    uint32_t skipFlags = 0;
};

// The environment variable (and build setting) that holds the signing key's text form.
inline constexpr const char* kPrepatchKeyVariable = "VANTRELL_PREPATCH_KEY";

PrepatchResult ApplyPrepatchList(const char* archivePath, uint32_t skipFlags);

} // namespace Kestrow
