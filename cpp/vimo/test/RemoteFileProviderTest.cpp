/*
 * Exercises the remote file provider against an S3 service named by environment variables: round
 * trips, refused arguments and missing objects. The folder and unreachable-endpoint tests use no
 * such service. Values are read back both as a returned string and through ReceivedInto, which has
 * the provider write into memory the caller supplies, so both read paths are held to the same
 * results. Most failures are compared by their exact text, which makes the wording part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include "support/WhatOf.h"
#include "LogCapture.h"
#include "provider/qevVimoRemoteFileProvider.h"
#include "support/TestEnvironment.h"

using namespace zorv::vimo;
using zorv::vimo::testing::WhatOf;
using zorv::kesh::Uri;
using zorv::vimo::impl::QevVimoRemoteFileProvider;
using zorv::vimo::testing::RequireEnv;
using zorv::vimo::testing::UniquePrefix;

namespace {


// Every call of Provider() builds a new instance, so a test keeps the one it got. Nothing is
// cleaned up afterwards: written objects stay in the bucket, since the provider's deletion does
// not remove them.
class RemoteFileProviderTest : public ::testing::Test {
protected:
    std::shared_ptr<QevVimoRemoteFileProvider> Provider() {
        return std::make_shared<QevVimoRemoteFileProvider>("us-east-1", RequireEnv("VIMO_TEST_S3_ENDPOINT"),
                                                           RequireEnv("VIMO_TEST_S3_ACCESS_KEY"),
                                                           RequireEnv("VIMO_TEST_S3_SECRET_KEY"),
                                                           RequireEnv("VIMO_TEST_S3_BUCKET"));
    }
    Uri DataPoint(const std::string& name) { return Uri("qev.vimo://" + UniquePrefix("remote") + "/" + name); }
};

TEST(RemoteFileProviderFolder, PathWithoutLeadingSlashPlusVersionFolder) {
    EXPECT_EQ(QevVimoRemoteFileProvider::FolderOf(Uri("qev.vimo:///a/b")), "a/b/1/");
    // A trailing slash adds no empty segment, so both spellings of a data point lead to the same
    // folder.
    EXPECT_EQ(QevVimoRemoteFileProvider::FolderOf(Uri("qev.vimo:///a/b/")), "a/b/1/");
}

// The object received into memory sized once, as the data point's read does.
std::string ReceivedInto(QevVimoRemoteFileProvider& provider, const Uri& uri, const std::string& key) {
    std::string received;
    int sized = 0;
    // The provider reports the size, and the callback makes room and returns where the bytes go.
    // The '?' filler makes bytes that were never written show up when the caller compares the
    // result.
    provider.ReadValueRawInto(uri, key, 0, ReadPolicy{}, [&](size_t size) {
        ++sized;
        received.assign(size, '?');
        return &received[0];
    });
    // A second sizing call would reassign the string and could leave the provider with a stale
    // pointer. When the read throws, this check is not reached.
    EXPECT_EQ(sized, 1);
    return received;
}

TEST_F(RemoteFileProviderTest, RoundTripOfBinaryValues) {
    auto provider = Provider();
    Uri uri = DataPoint("binary");
    std::string value;
    // Covers each byte value once, including zero, so a path that stopped at a terminator or
    // converted text would not return the same 256 bytes.
    for (int i = 0; i < 256; ++i) value.push_back(static_cast<char>(i));
    EXPECT_EQ(provider->WriteValueRaw(uri, "key-1", value.data(), value.size(), 0, ExpirePolicy{}), 0);
    EXPECT_EQ(provider->ReadValueRaw(uri, "key-1", 0, ReadPolicy{}), value);
    EXPECT_EQ(ReceivedInto(*provider, uri, "key-1"), value);
    // An empty object is a valid value, unlike a missing one, which raises a storage error. The
    // sizing callback still runs once for it, with size 0.
    EXPECT_EQ(provider->WriteValueRaw(uri, "empty", "", 0, 0, ExpirePolicy{}), 0);
    EXPECT_EQ(provider->ReadValueRaw(uri, "empty", 0, ReadPolicy{}), "");
    EXPECT_EQ(ReceivedInto(*provider, uri, "empty"), "");
    // Deletion leaves the object in place.
    provider->DeleteValueRaw(uri, "key-1", 0, 0);
    EXPECT_EQ(provider->ReadValueRaw(uri, "key-1", 0, ReadPolicy{}), value);
}

TEST_F(RemoteFileProviderTest, ArgumentChecksAndUnsupportedOperations) {
    auto provider = Provider();
    Uri uri = DataPoint("checks");
    const std::string storage = "QevVimoStorageError:Storage exception occurred: ";
    // Any non-zero slice is refused. The read reports this without the storage error prefix that
    // the write and the deletion carry, so the expected texts differ on purpose.
    EXPECT_EQ(WhatOf([&] { provider->ReadValueRaw(uri, "k", 1, ReadPolicy{}); }),
              "Remote fs supports only non sliced data");
    EXPECT_EQ(WhatOf([&] { provider->WriteValueRaw(uri, "k", "x", 1, 4, ExpirePolicy{}); }),
              storage + "remote fs supports only non sliced data");
    EXPECT_EQ(WhatOf([&] { provider->DeleteValueRaw(uri, "k", 2, 0); }),
              storage + "Remote fs supports only non sliced data");
    // Zero is the accepted expiry, as the round trip shows; a negative one is refused just like a
    // positive one.
    for (int64_t expiry : {1000, -1})
        EXPECT_EQ(WhatOf([&] { provider->DeleteValueRaw(uri, "k", 0, expiry); }),
                  storage + "Remote fs does not support expiration time");
    EXPECT_EQ(WhatOf([&] { provider->GetDataPoint(uri, ReadPolicy{}); }), "Not implemented");
    EXPECT_EQ(WhatOf([&] { provider->Publish("c", "m"); }), "Not implemented");
    EXPECT_THROW(provider->Lock(uri, std::chrono::seconds(1), std::chrono::seconds(1)),
                 QevVimoIllegalOperationException);
}

TEST_F(RemoteFileProviderTest, MissingObjectIsAStorageError) {
    auto provider = Provider();
    Uri uri = DataPoint("missing");
    zorv::log::testing::LogCapture capture("QevVimoRemoteFileProvider");
    // Both read paths must fail with the same text and log one error each, which gives the two
    // messages counted at the end.
    for (bool into : {false, true}) {
        std::string text = WhatOf([&] {
            if (into)
                ReceivedInto(*provider, uri, "nothing-here");
            else
                provider->ReadValueRaw(uri, "nothing-here", 0, ReadPolicy{});
        });
        // rfind with position 0 can match only at the start, so this is a prefix check; what
        // follows "What:" is left open.
        EXPECT_EQ(text.rfind("QevVimoStorageError:Storage exception occurred: Reading from remote fs for data point "
                             "uri: " + uri.string() + " with key: nothing-here failed. What:",
                             0),
                  0u)
            << text;
    }
    EXPECT_EQ(capture.Messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u);
}

TEST(RemoteFileProviderUnreachable, FailsOnUseAndRetriesTheClient) {
    // A closed loopback port: construction succeeds, every use fails, nothing is cached.
    QevVimoRemoteFileProvider provider("us-east-1", "http://127.0.0.1:1", "key", "secret", "bucket");
    Uri uri("qev.vimo:///unreachable/dp");
    // The second round must fail with the same text as the first, so an earlier failure does not
    // change how the provider reports the next one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(WhatOf([&] { provider.WriteValueRaw(uri, "k", "x", 1, 0, ExpirePolicy{}); }),
                  "QevVimoStorageError:Storage exception occurred: Remote fs write error");
    }
    // A malformed endpoint is not rejected by the constructor either; it surfaces on first use, as
    // the same exception type that other storage failures have.
    QevVimoRemoteFileProvider bad_settings("us-east-1", "not-a-url", "key", "secret", "bucket");
    EXPECT_THROW(bad_settings.ReadValueRaw(uri, "k", 0, ReadPolicy{}), QevVimoStorageError);
}

}  // namespace
