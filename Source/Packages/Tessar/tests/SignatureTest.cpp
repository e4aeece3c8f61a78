// Archive signatures: made by tsrtool with keys from openssl, checked by the library and, over
// bytes that python3 assembles from the format description alone, by openssl itself.
#include "Packages/Tessar/ArchiveSignature.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// The helpers follow one path: NewKey leaves a PEM file in the test's folder, Tool runs the
// command there to print, sign or verify, and Level asks the library about the result. Level opens
// and closes its own handle on each call, so a test can rewrite the archive file between two calls
// and the next one reads the new bytes.
class TessarSignature : public ArchiveTest {
protected:
    // A wrong exit status is recorded but does not stop the test, and the standard output is
    // returned either way. Tests that want a refusal pass the status they expect.
    std::string Tool(std::vector<std::string> args, int expected = 0)
    {
        args.insert(args.begin(), VANTRELL_TSRTOOL);
        const ProgramRun run = RunProgram(args, dir_.Path());
        EXPECT_EQ(run.status, expected) << run.err;
        return run.out;
    }
    std::string NewKey(const std::string& name)
    {
        const std::string path = dir_ / name;
        EXPECT_EQ(RunProgram({"openssl", "genrsa", "-out", path, "2048"}, dir_.Path()).status, 0);
        return path;
    }
    // The level the library gives; *verified the call's result.
    int32_t Level(const std::string& archive, const ArchivePublicKey& key, bool* verified = nullptr)
    {
        // EXPECT is used here because gtest's ASSERT macros work only in functions that return
        // void.
        uint64_t handle = 0;
        EXPECT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle)) << SFileGetLastError();
        int32_t level = -1;
        const bool ok = SFileAuthenticateArchiveEx(handle, &level, key.modulus, sizeof key.modulus, key.exponent,
                                                   sizeof key.exponent, key.tag);
        // The two answers must agree on every call: true comes with kAuthVerified and with no
        // other level, so an unsigned archive gives false just as a bad signature does.
        EXPECT_EQ(ok, level == kAuthVerified);
        if (verified)
            *verified = ok;
        SFileCloseArchive(handle);
        return level;
    }
};

TEST_F(TessarSignature, SignedArchivesVerifyOnlyForTheirKeyTagAndBytes)
{
    const std::string source = dir_ / "source";
    std::filesystem::create_directories(source);
    WriteBytes(source + "/a.txt", Text(50000, 1));
    WriteBytes(source + "/b.bin", Pattern(3000, 2));
    const std::string archive = dir_ / "signed.tsr";
    Tool({"create", archive, source});
    const std::string pem = NewKey("key.pem"), otherPem = NewKey("other.pem");
    std::string text = Tool({"key", pem});
    // The tool ends its output with a newline, which the comparison with FormatPublicKeyText below
    // would trip over. If nothing but newlines came back, find_last_not_of gives npos, npos + 1
    // wraps to 0 and the text becomes empty, which the parse then has to refuse.
    text.erase(text.find_last_not_of('\n') + 1);
    ArchivePublicKey key, other;
    ASSERT_TRUE(ParsePublicKeyText(text, &key)) << text;
    EXPECT_EQ(FormatPublicKeyText(key), text);
    // The tag is the one the first key verifies with further down, so when this key fails, the key
    // itself is the reason and not the tag.
    std::string otherText = Tool({"key", "-t", "ARCHIVE", otherPem});
    otherText.erase(otherText.find_last_not_of('\n') + 1);
    ASSERT_TRUE(ParsePublicKeyText(otherText, &other));

    EXPECT_EQ(Level(archive, key), kAuthNoSignature);
    Tool({"sign", archive, pem});
    // This copy is the base for each damaged variant below and is written back once they are done.
    const Bytes signedBytes = FileBytes(archive);
    bool verified = false;
    EXPECT_EQ(Level(archive, key, &verified), kAuthVerified);
    EXPECT_TRUE(verified);
    EXPECT_NE(Tool({"verify", "-k", text, archive}).find("signature level 5"), std::string::npos);
    // A view is checked over the archive it stands in.
    uint64_t opened = 0, view = 0;
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &opened));
    // The source folder has nothing under "sub", yet the view opens and its signature verifies,
    // because the whole archive is what gets checked.
    ASSERT_TRUE(SFileOpenArchiveView(opened, "sub", 0, &view));
    int32_t viewLevel = 0;
    EXPECT_TRUE(SFileAuthenticateArchiveEx(view, &viewLevel, key.modulus, 256, key.exponent, 4, "ARCHIVE"));
    EXPECT_EQ(viewLevel, kAuthVerified);
    SFileCloseArchive(view);
    SFileCloseArchive(opened);
    EXPECT_EQ(Level(archive, other), kAuthBadSignature);
    ArchivePublicKey wrongTag = key;
    // Eight bytes are seven letters and the closing zero. Modulus and exponent stay those of the
    // signer, so the tag alone turns the result into a bad signature.
    std::memcpy(wrongTag.tag, "ARCHIVX", 8);
    EXPECT_EQ(Level(archive, wrongTag), kAuthBadSignature);
    Tool({"verify", "-k", FormatPublicKeyText(wrongTag), archive}, 1);

    // One flipped byte anywhere in the signed range: member data, and a header copy (the other
    // copy still opens the archive).
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(handle, "b.bin", 0, &file));
    // The position is used below as an index into the file's bytes. The handles are closed before
    // the file is rewritten.
    const uint64_t dataAt = SFileGetFilePosition(file);
    SFileCloseFile(file);
    SFileCloseArchive(handle);
    for (const uint64_t at : {dataAt + 10, uint64_t(20)}) {
        // Each round starts from the sound bytes, so just one byte is wrong at a time. The archive
        // must still open, or the check inside Level fails before any signature is looked at.
        Bytes bytes = signedBytes;
        bytes[at] ^= 0x01;
        WriteBytes(archive, bytes);
        EXPECT_EQ(Level(archive, key), kAuthBadSignature) << at;
    }
    // Cut short, the archive no longer opens at all.
    WriteBytes(archive, Bytes(signedBytes.begin(), signedBytes.end() - 1));
    // Opened directly and not through Level, which expects the open to succeed.
    EXPECT_FALSE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
    WriteBytes(archive, signedBytes);

    // Keys and tags of the wrong shape are refused, so an empty key never passes.
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
    const uint8_t zero[4] = {};
    // The exponent is read with its high byte first, so cutting this one to its last four bytes
    // would quietly turn it into 1.
    const uint8_t five[5] = {1, 0, 0, 0, 1};
    // The handle belongs to a correctly signed archive and each row after the first spoils one
    // argument of a good call, so a refusal can only come from that argument.
    struct Refused {
        const uint8_t* modulus;
        uint32_t modulusLength;
        const uint8_t* exponent;
        uint32_t exponentLength;
        const char* tag;
    } refused[] = {
        {nullptr, 0, nullptr, 0, ""},
        {key.modulus, 128, key.exponent, 4, "ARCHIVE"},
        {key.modulus, 256, zero, 4, "ARCHIVE"},
        {key.modulus, 256, key.exponent, 0, "ARCHIVE"},
        {key.modulus, 256, five, 5, "ARCHIVE"},
        {key.modulus, 256, key.exponent, 4, "ARCHIV"},
        {key.modulus, 256, key.exponent, 4, "archive"},
    };
    for (const Refused& r : refused) {
        // Starting at -1 shows that the call itself wrote the 0 expected below, even though it
        // refused its arguments.
        int32_t level = -1;
        SFileSetLastError(0);
        EXPECT_FALSE(SFileAuthenticateArchiveEx(handle, &level, r.modulus, r.modulusLength, r.exponent,
                                                r.exponentLength, r.tag));
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(level, 0);
    }
    // The exponent may come without its leading zeros.
    int32_t level = 0;
    // The exponent openssl picks by default is 65537, stored as 00 01 00 01; skipping one byte
    // passes 01 00 01, the same number.
    EXPECT_TRUE(SFileAuthenticateArchiveEx(handle, &level, key.modulus, 256, key.exponent + 1, 3, "ARCHIVE"));
    SFileCloseArchive(handle);

    // A change drops the signature.
    WriteBytes(dir_ / "c.txt", Bytes{1, 2, 3});
    // The level afterwards is "no signature" and not "bad signature": adding a member takes the
    // old signature out instead of leaving it to fail.
    Tool({"add", "-C", dir_.Path(), archive, "c.txt"});
    EXPECT_EQ(Level(archive, key), kAuthNoSignature);
}

// The signed bytes as the format description gives them, assembled without the library, verify
// with openssl.
TEST_F(TessarSignature, OpensslVerifiesTheSignedBytes)
{
    const std::string source = dir_ / "source";
    std::filesystem::create_directories(source);
    WriteBytes(source + "/a.txt", Text(20000, 3));
    const std::string archive = dir_ / "signed.tsr";
    Tool({"create", "-v", "3", archive, source});
    const std::string pem = NewKey("key.pem");
    Tool({"sign", "-t", "INSTALL", archive, pem});
    ASSERT_EQ(RunProgram({"openssl", "rsa", "-in", pem, "-pubout", "-out", dir_ / "public.pem"}, dir_.Path()).status, 0);
    // Entry 5 of the header's table, at 64 + 5 * 48 = 304, gives the signature block's position
    // and size. The signed bytes are all those before the block, with 16 bytes at 336 and 16 at
    // 496 zeroed in each header copy, then the block's first 52 bytes. The 256 bytes after those
    // are the signature of a 2048-bit key. A failed assert makes python3 exit with an error, which
    // stops the test below.
    const std::string script =
        "import struct, sys\n"
        "data = bytearray(open(sys.argv[1], 'rb').read())\n"
        "header_size, = struct.unpack_from('<Q', data, 16)\n"
        "position, stored = struct.unpack_from('<QQ', data, 64 + 5 * 48)\n"
        "signed = bytearray(data[:position])\n"
        "for copy in ([0, 512] if header_size >= 1024 else [0]):\n"
        "    signed[copy + 64 + 5 * 48 + 32:copy + 64 + 5 * 48 + 48] = bytes(16)\n"
        "    signed[copy + 496:copy + 512] = bytes(16)\n"
        "block = data[position:position + stored]\n"
        "assert block[:4] == b'TSIG' and block[40:47] == b'INSTALL'\n"
        "signed += block[:52]\n"
        "open(sys.argv[2], 'wb').write(signed)\n"
        "open(sys.argv[3], 'wb').write(block[52:52 + 256])\n";
    ASSERT_EQ(RunProgram({"python3", "-c", script, archive, dir_ / "signed.bin", dir_ / "signature.bin"}, dir_.Path())
                  .status,
              0);
    const ProgramRun run = RunProgram({"openssl", "dgst", "-sha256", "-verify", dir_ / "public.pem", "-signature",
                                       dir_ / "signature.bin", dir_ / "signed.bin"},
                                      dir_.Path());
    EXPECT_NE(run.out.find("Verified OK"), std::string::npos) << run.out << run.err;
}

} // namespace

namespace {

// Frees are recorded by the block they free, in order.
struct Recorder {
    std::vector<void*> frees;
    static void* Allocate(size_t size, void*) { return std::malloc(size); }
    static void Free(void* block, void* context)
    {
        // The address is noted before the block is freed and serves only for comparison
        // afterwards.
        static_cast<Recorder*>(context)->frees.push_back(block);
        std::free(block);
    }
};

TEST(TessarArchiveObject, DeleteFreesTheLastMemberThenTheSixteenBackwardsThenTheFirst)
{
    Recorder recorder;
    const ArchiveObjectAllocator allocator{Recorder::Allocate, Recorder::Free, &recorder};
    ArchiveObject* object = CreateArchiveObject(&allocator);
    ASSERT_NE(object, nullptr);
    // The key, the sixteen work buffers and the block all get storage, so each has an address to
    // look for in the record.
    ASSERT_TRUE(ResizeArchiveObjectBuffer(object, &object->key, 260));
    for (ArchiveObjectBuffer& member : object->work)
        ASSERT_TRUE(ResizeArchiveObjectBuffer(object, &member, 32));
    ASSERT_TRUE(ResizeArchiveObjectBlock(object, 308));
    // The addresses are collected before the delete, since the object that holds them is itself
    // freed, last of all.
    std::vector<void*> expected = {object->block};
    for (int i = 15; i >= 0; --i)
        expected.push_back(object->work[i].data);
    expected.push_back(object->key.data);
    expected.push_back(object);
    DeleteArchiveObject(object);
    // The whole record is compared, so there are exactly 1 + 16 + 1 + 1 = 19 frees, and giving the
    // empty members their first storage freed nothing.
    EXPECT_EQ(recorder.frees, expected);
}

} // namespace
