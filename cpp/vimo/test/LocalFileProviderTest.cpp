// The local-file provider: file name and content, argument checks and simulated failures, clean-up
// at destruction, and refusal of keys and files that could reach outside its own files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "provider/qevVimoLocalFileProvider.h"
#include "qevVimoUtil.h"
#include "support/LocalFiles.h"
#include "support/WhatOf.h"

using namespace zorv::vimo;
using zorv::kesh::Uri;
using zorv::vimo::test::QevVimoLocalFileProvider;
using zorv::vimo::testing::FileContent;
using zorv::vimo::testing::LocalFileOf;
using zorv::vimo::testing::PathExists;
using zorv::vimo::testing::WhatOf;
namespace fs = std::filesystem;

namespace {

// The tests share one data point because the file is found by the key alone; fresh keys, not other
// data points, keep their files apart.
const Uri DATA_POINT("qev.vimo:///local/files/dp");

TEST(LocalFileProvider, FileHoldsExactlyTheValueBytes) {
    QevVimoLocalFileProvider provider;
    const std::string key = QevVimoUtil::NewUUID();
    // The explicit length 4 keeps the bytes after the first NUL, where a plain literal would end
    // at "a". The values run through the same key, so the empty one comes last over a file of 4
    // bytes: a write that failed to cut the old content would show up here.
    for (const std::string& value : {std::string("abc"), std::string("a\0b\0", 4), std::string()}) {
        SCOPED_TRACE(value.size());
        // An expiry asked for is accepted and not applied.
        EXPECT_EQ(provider.WriteValueRaw(DATA_POINT, key, value.data(), value.size(), 0, ExpirePolicy{true, true, 1, 1}),
                  0);
        EXPECT_EQ(FileContent(LocalFileOf(key)), value);
        EXPECT_EQ(provider.ReadValueRaw(DATA_POINT, key, 0, ReadPolicy{}), value);
    }
    // Another data point with the same key shares the file.
    EXPECT_EQ(provider.ReadValueRaw(Uri("qev.vimo:///other"), key, 0, ReadPolicy{}), "");
    // Neither the first argument nor the trailing 1 shows in the name, which equals the one built
    // from the key alone.
    EXPECT_EQ(QevVimoLocalFileProvider::ConstructFileName("ignored", key, 1), LocalFileOf(key));

    provider.DeleteValueRaw(DATA_POINT, key, 0, 0);
    EXPECT_FALSE(PathExists(LocalFileOf(key)));
    // With the file gone, the read reports the system's own text for a missing file, and a second
    // delete fails instead of passing silently. A caller can therefore tell a missing value from
    // an empty one, which reads as "".
    EXPECT_EQ(WhatOf([&] { provider.ReadValueRaw(DATA_POINT, key, 0, ReadPolicy{}); }),
              "Reading file " + LocalFileOf(key) + " failed: No such file or directory");
    EXPECT_EQ(WhatOf([&] { provider.DeleteValueRaw(DATA_POINT, key, 0, 0); }),
              "File name " + LocalFileOf(key) + " could not be deleted");
}

TEST(LocalFileProvider, RefusedArgumentsTouchNoFile) {
    QevVimoLocalFileProvider provider;
    // A fresh key has no file yet, so the PathExists checks below prove that none of the refused
    // calls created one.
    const std::string key = QevVimoUtil::NewUUID();
    // The refused write and the simulated error carry this prefix; the refused read and deletes
    // below are expected without it.
    const std::string storage = "QevVimoStorageError:Storage exception occurred: ";
    QevVimoDataPointProvider::MetadataPtr no_metadata;
    QevVimoDataPointProvider::DataPointInfoPtr no_info;
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // Each of the first four calls has a single bad argument: a slice number other than 0 (4, 1,
    // 2) or an expiration time of 1000. The text therefore identifies the check that refused it.
    // The remaining five are operations this provider does not offer.
    const std::vector<Case> refused = {
        {[&] { provider.WriteValueRaw(DATA_POINT, key, "x", 1, 4, ExpirePolicy{}); },
         storage + "supports only non sliced data"},
        {[&] { provider.ReadValueRaw(DATA_POINT, key, 1, ReadPolicy{}); },
         "local file provider supports only non sliced data"},
        {[&] { provider.DeleteValueRaw(DATA_POINT, key, 2, 0); }, "supports only non sliced data"},
        {[&] { provider.DeleteValueRaw(DATA_POINT, key, 0, 1000); },
         "local file data provider does not support expiration time"},
        {[&] { provider.CreateDataPoint(DATA_POINT, no_metadata, no_info); }, "Not implemented"},
        {[&] { provider.GetDataPoint(DATA_POINT, ReadPolicy{}); }, "Not implemented"},
        {[&] { provider.Subscribe(DATA_POINT, nullptr); }, "Not implemented"},
        {[&] { provider.Publish("c", "m"); }, "Not implemented"},
        {[&] { provider.Expire(DATA_POINT, ExpirePolicy{}, false); }, "Not implemented"},
    };
    for (const Case& c : refused) EXPECT_EQ(WhatOf(c.call), c.text);
    // Lock is refused by exception type here, unlike the operations above, which are told apart by
    // their text.
    EXPECT_THROW(provider.Lock(DATA_POINT, std::chrono::seconds(1), std::chrono::seconds(1)),
                 QevVimoIllegalOperationException);
    EXPECT_FALSE(PathExists(LocalFileOf(key)));

    // A simulated failure comes before every other check.
    provider.SetSimulateError(true);
    // Each call has a second reason to fail: slice 4, slice 1 and a key that is no UUID. Getting
    // "Simulated error" from all three shows that the simulation is looked at first, even before
    // the key's shape.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { provider.WriteValueRaw(DATA_POINT, key, "x", 1, 4, ExpirePolicy{}); },
             [&] { provider.ReadValueRaw(DATA_POINT, key, 1, ReadPolicy{}); },
             [&] { provider.DeleteValueRaw(DATA_POINT, "../not-a-key", 0, 0); }})
        EXPECT_EQ(WhatOf(call), storage + "Simulated error");
    EXPECT_FALSE(PathExists(LocalFileOf(key)));
    provider.SetSimulateError(false);
    // The same arguments with slice 0 succeed on the same instance, so the switch leaves no
    // lasting state and the earlier refusals were not due to the key.
    provider.WriteValueRaw(DATA_POINT, key, "x", 1, 0, ExpirePolicy{});
    EXPECT_EQ(FileContent(LocalFileOf(key)), "x");
}

TEST(LocalFileProvider, DestructionRemovesOnlyItsOwnUndeletedFiles) {
    const std::string kept = QevVimoUtil::NewUUID();
    const std::string written = QevVimoUtil::NewUUID();
    const std::string deleted = QevVimoUtil::NewUUID();
    // Declared outside the inner block, this instance is still alive when the other one is
    // destroyed; otherwise its own clean-up would remove the kept file before the last check.
    QevVimoLocalFileProvider other;
    other.WriteValueRaw(DATA_POINT, kept, "other", 5, 0, ExpirePolicy{});
    {
        QevVimoLocalFileProvider provider;
        // A file left by another instance is read and replaced like any other, but stays its own.
        EXPECT_EQ(provider.ReadValueRaw(DATA_POINT, kept, 0, ReadPolicy{}), "other");
        provider.WriteValueRaw(DATA_POINT, written, "1", 1, 0, ExpirePolicy{});
        // Two writes to one key leave one file, which the destructor has to remove. The third key
        // is deleted by hand first, so the destructor also meets a written key whose file is
        // already gone.
        provider.WriteValueRaw(DATA_POINT, written, "2", 1, 0, ExpirePolicy{});
        provider.WriteValueRaw(DATA_POINT, deleted, "3", 1, 0, ExpirePolicy{});
        provider.DeleteValueRaw(DATA_POINT, deleted, 0, 0);
    }
    EXPECT_FALSE(PathExists(LocalFileOf(written)));
    EXPECT_FALSE(PathExists(LocalFileOf(deleted)));
    EXPECT_EQ(FileContent(LocalFileOf(kept)), "other");
}

// A directory of its own with a file that nothing of the provider may reach.
class HostileKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vimo-victim-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_directory = pattern;
        // The name ends in "_v1" because that is what follows the key in the provider's file name:
        // a key ending in "/victim" then arrives at exactly this file.
        victim = m_directory + "/victim_v1";
        std::ofstream(victim) << "precious";
        // With this folder in place, "<step>/../<directory>/victim" leads from the provider's name
        // prefix straight to the victim.
        m_step = "step" + std::to_string(::getpid());
        fs::create_directory("/tmp/_qevvimo_tmp_" + m_step);
    }
    void TearDown() override {
        // The overloads taking an error code do not throw, so a set-up that stopped half-way is
        // still cleaned up without a second failure.
        std::error_code ignored;
        fs::remove_all(m_directory, ignored);
        fs::remove("/tmp/_qevvimo_tmp_" + m_step, ignored);
    }

    // With process 42 and directory /tmp/vimo-victim-abc123 the key is
    // "step42/../vimo-victim-abc123/victim". Put into the file name it gives
    // /tmp/_qevvimo_tmp_step42/../vimo-victim-abc123/victim_v1, which resolves to the victim. The
    // step folder must exist, as the system looks it up before it applies the "..".
    std::string EscapingKey() const { return m_step + "/../" + fs::path(m_directory).filename().string() + "/victim"; }

    std::string victim;

private:
    std::string m_directory;
    std::string m_step;
};

TEST_F(HostileKeyTest, KeysOfAnotherShapeAreRefused) {
    // Checks the premise first: if the key did not really lead to the victim, the refusals below
    // would prove nothing about escaping.
    ASSERT_EQ(fs::weakly_canonical(LocalFileOf(EscapingKey())), victim);
    QevVimoLocalFileProvider provider;
    const std::string uuid = QevVimoUtil::NewUUID();
    // The last two keys have the 36 characters of a UUID text, so a check of length alone would
    // let them through: 3 + 33 in one, 35 + 1 in the other. The one before them starts with a
    // whole UUID, so a check of the beginning alone would fail as well.
    for (const std::string& key : {EscapingKey(), std::string("../x"), std::string("/etc/passwd"), std::string(),
                                   uuid + "/../x", "../" + uuid.substr(3), uuid.substr(0, 35) + "/"}) {
        SCOPED_TRACE(key);
        const std::string refused = "local file provider accepts only UUID keys, refused key: " + key;
        EXPECT_EQ(WhatOf([&] { provider.ReadValueRaw(DATA_POINT, key, 0, ReadPolicy{}); }), refused);
        EXPECT_EQ(WhatOf([&] { provider.WriteValueRaw(DATA_POINT, key, "gotcha", 6, 0, ExpirePolicy{}); }), refused);
        EXPECT_EQ(WhatOf([&] { provider.DeleteValueRaw(DATA_POINT, key, 0, 0); }), refused);
    }
    // Looked at after all three operations on all keys, so it covers both an overwrite and a
    // delete of the victim.
    EXPECT_EQ(FileContent(victim), "precious");
    // Upper-case hexadecimal digits are a UUID text too.
    std::string upper = QevVimoUtil::ToUpper(uuid);
    provider.WriteValueRaw(DATA_POINT, upper, "ok", 2, 0, ExpirePolicy{});
    EXPECT_EQ(provider.ReadValueRaw(DATA_POINT, upper, 0, ReadPolicy{}), "ok");
}

TEST_F(HostileKeyTest, LinkPlantedAtTheFileNameIsNeverFollowed) {
    QevVimoLocalFileProvider provider;
    const std::string key = QevVimoUtil::NewUUID();
    const std::string path = LocalFileOf(key);
    // The key has a valid shape, so its check passes and the refusal has to come from the handling
    // of the file itself.
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    // This is the system's text for ELOOP, the error that an open with O_NOFOLLOW gives when the
    // last part of the path is a link. The write refuses the same link with a message of its own.
    EXPECT_EQ(WhatOf([&] { provider.ReadValueRaw(DATA_POINT, key, 0, ReadPolicy{}); }),
              "Reading file " + path + " failed: Too many levels of symbolic links");
    EXPECT_EQ(WhatOf([&] { provider.WriteValueRaw(DATA_POINT, key, "gotcha", 6, 0, ExpirePolicy{}); }),
              "File name " + path + " is not a regular file");
    EXPECT_EQ(WhatOf([&] { provider.DeleteValueRaw(DATA_POINT, key, 0, 0); }),
              "File name " + path + " could not be deleted");
    EXPECT_EQ(FileContent(victim), "precious");
    // The refused delete leaves the link in place. The test removes it by itself; fs::remove takes
    // away the link and not its target. The name has to be free again, since mkfifo fails on an
    // existing one.
    EXPECT_TRUE(fs::is_symlink(path));
    fs::remove(path);

    // A FIFO there neither blocks a read nor is read.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A plain open of a FIFO for reading waits until a writer appears, and there is none here, so
    // a provider that opened it that way would hang the test instead of failing it.
    EXPECT_EQ(WhatOf([&] { provider.ReadValueRaw(DATA_POINT, key, 0, ReadPolicy{}); }),
              "File name " + path + " is not a regular file");
    fs::remove(path);
}

}  // namespace
