// The client against a real S3-compatible store (addresses from VIMO_TEST_S3_* variables).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "storage/QevS3StorageException.h"
#include "storage/QevS3StorageFactory.h"

namespace zorv::storage {
namespace {

// The standard fixes the mt19937 sequence for a given seed, so equal arguments give equal bytes on
// every run. The low 8 bits of each draw are kept, so NUL and bytes above 0x7F occur too.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

class S3StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        // Collects the name of each unset or empty variable instead of stopping at the first, so
        // one failed run lists all that is needed, separated by ", ".
        auto read = [&missing](const char* name) {
            const char* value = std::getenv(name);
            if (!value || !*value) missing += std::string(missing.empty() ? "" : ", ") + name;
            return std::string(value ? value : "");
        };
        m_configuration.s3_location = "us-east-1";
        m_configuration.s3_endpoint = read("VIMO_TEST_S3_ENDPOINT");
        m_configuration.bucket_name = read("VIMO_TEST_S3_BUCKET");
        m_configuration.access_key = read("VIMO_TEST_S3_ACCESS_KEY");
        m_configuration.secret_key = read("VIMO_TEST_S3_SECRET_KEY");
        // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body. Test
        // bodies can therefore use m_storage without checking that it was created.
        ASSERT_TRUE(missing.empty()) << "The object-store tests need a running store; not set: " << missing
                                     << " (start one with scripts/services-s3.sh: s3_start, then s3_env)";
        m_storage = QevS3StorageFactory::GetInstance(m_configuration);
        // Own folder per run, so runs in parallel never share objects.
        m_folder = "storage-test/" + std::to_string(getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
    }

    // Raises the failure of `operation` or fails the test when it does not raise.
    template <class Operation>
    QevS3StorageException FailureOf(Operation operation) {
        // Only QevS3StorageException is caught. An exception of another type passes through to
        // GoogleTest, which fails the test.
        try {
            operation();
        } catch (const QevS3StorageException& e) {
            return e;
        }
        // ASSERT macros need a void function, so this records a failure and goes on. The
        // placeholder's status of -1 matches no status the callers expect.
        ADD_FAILURE() << "no QevS3StorageException";
        return QevS3StorageException("none", -1, "", "");
    }

    S3Configuration m_configuration;
    std::unique_ptr<QevS3Storage> m_storage;
    std::string m_folder;
};

TEST_F(S3StorageTest, EmptyBinaryAndLargeBodiesRoundTrip) {
    // All 256 byte values, among them NUL, CR and LF, so a body handled as text or as a C string
    // would come back changed.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    // 16u << 20 is 16,777,216 bytes (16 MiB). The empty string covers the other end.
    const std::vector<std::string> bodies = {"", every_byte, RandomBytes(16u << 20, 7)};
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string key = "body-" + std::to_string(i);
        // Bodies 0 and 2 go through the overload with pointer and size, body 1 through the one
        // taking a string.
        if (i % 2 == 0)
            m_storage->WriteObject(m_folder, key, bodies[i].data(), bodies[i].size());
        else
            m_storage->WriteObject(m_folder, key, bodies[i]);
        const std::string read = m_storage->ReadObject(m_folder, key);
        // The size has its own check, and the bytes are compared inside EXPECT_TRUE, because
        // EXPECT_EQ would print both bodies on a mismatch, up to 16 MiB each.
        EXPECT_EQ(read.size(), bodies[i].size()) << key;
        EXPECT_TRUE(read == bodies[i]) << key;
        // The same bytes received into memory sized once from the answer.
        std::string received;
        // Counts the calls of the sizing callback. One call is expected for the empty body as
        // well; a second call would run assign again and could move the buffer already handed out.
        int sized = 0;
        m_storage->ReadObjectInto(m_folder, key, [&](size_t size) {
            ++sized;
            received.assign(size, '?');
            // Valid for size 0 too, since a std::string always has its terminator at that index.
            // The '?' fill makes bytes that were never received show up in the comparison.
            return &received[0];
        });
        EXPECT_EQ(sized, 1) << key;
        EXPECT_TRUE(received == bodies[i]) << key;
    }
    // Writing again replaces the object.
    m_storage->WriteObject(m_folder, "body-0", every_byte);
    // body-0 was written empty in the loop, so reading 256 bytes here shows that the new content
    // took its place.
    EXPECT_EQ(m_storage->ReadObject(m_folder, "body-0"), every_byte);
}

TEST_F(S3StorageTest, SpecialCharactersInFoldersAndKeysRoundTripAsDistinctObjects) {
    struct Name {
        std::string folder;
        std::string key;
    };
    // Written first and read after all, so two names landing on one object show up.
    const std::vector<Name> names = {
        {"dir with spaces/1/", "key with spaces"},
        {"q?/h#/1/", "k?x#y"},
        {"pct%/1/", "a%20b"},
        {"pct%/1/", "a b"},
        {"pct%/1/", "a+b"},
        {"pct%/1/", "a%2Bb"},
        {"utf8-\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/1/", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xC3\xBC"},
        {"sym/1/", "!$&'()*,;=:@~._-"},
        {"a/b/1/", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"", "top level"},
    };
    // The content carries the index, so a collision shows which names met. If the key "a%20b"
    // (index 2) were sent without escaping its percent sign, "a b" (index 3) would overwrite it
    // and index 2 would read "content 3".
    for (size_t i = 0; i < names.size(); ++i)
        m_storage->WriteObject(m_folder + names[i].folder, names[i].key, "content " + std::to_string(i));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(m_storage->ReadObject(m_folder + names[i].folder, names[i].key), "content " + std::to_string(i))
            << names[i].folder << names[i].key;

    // A folder without its trailing "/" names the same object.
    m_storage->WriteObject(m_folder + "no-slash", "k", "joined");
    // Written with folder "no-slash" and read with "no-slash/", so both forms must lead to one
    // object name.
    EXPECT_EQ(m_storage->ReadObject(m_folder + "no-slash/", "k"), "joined");
}

TEST_F(S3StorageTest, OneClientServesConcurrentWritesAndReads) {
    const std::string shared = RandomBytes(100000, 1);
    m_storage->WriteObject(m_folder, "shared", shared);
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> good{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The other
        // locals are captured by reference, which holds because the threads are joined before
        // those locals go out of scope.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string key = "t" + std::to_string(t) + "/r" + std::to_string(r);
                // Sizes run from 1000 (t=0, r=0) to 36011 (t=7, r=11) and differ for each pair, so
                // an answer handed to the wrong thread cannot match.
                const std::string content = RandomBytes(1000 + 5000 * t + r, static_cast<uint32_t>(100 * t + r));
                // An exception leaving a thread function would end the whole process, so its text
                // is kept for the main thread to report.
                try {
                    m_storage->WriteObject(m_folder, key, content);
                    if (m_storage->ReadObject(m_folder, key) == content &&
                        m_storage->ReadObject(m_folder, "shared") == shared)
                        ++good;
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(e.what());
                }
            }
        });
    }
    // Joining first lets the lines below read failures without taking the mutex.
    for (auto& thread : threads) thread.join();
    // GoogleTest evaluates the streamed part only when the check fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // 8 threads times 12 rounds make 96. A wrong body raises nothing and adds no entry to
    // failures, so it shows up only in this count.
    EXPECT_EQ(good.load(), kThreads * kRounds);
}

TEST_F(S3StorageTest, MissingObjectRaises404WithTheStoresCode) {
    QevS3StorageException e = FailureOf([&] { m_storage->ReadObject(m_folder, "does-not-exist"); });
    EXPECT_EQ(e.GetHttpStatus(), 404);
    EXPECT_EQ(e.GetErrorCode(), "NoSuchKey");
    EXPECT_FALSE(e.GetStoreMessage().empty());
    // The exception text must hold status and code together in this form, so a log line with
    // what() alone tells the cause.
    EXPECT_NE(std::string(e.what()).find("HTTP 404: NoSuchKey"), std::string::npos) << e.what();
}

TEST_F(S3StorageTest, WrongBucketRaisesForReadAndWrite) {
    S3Configuration other = m_configuration;
    other.bucket_name = "no-such-bucket-" + std::to_string(getpid());
    auto storage = QevS3StorageFactory::GetInstance(other);
    // The elements of a braced list are evaluated in order, so the read fails first and then the
    // write. Both exceptions live until the loop ends.
    for (const QevS3StorageException& e : {FailureOf([&] { storage->ReadObject(m_folder, "k"); }),
                                           FailureOf([&] { storage->WriteObject(m_folder, "k", "content"); })}) {
        EXPECT_EQ(e.GetHttpStatus(), 404) << e.what();
        // A missing object also answers 404, so only the code tells the two cases apart.
        EXPECT_EQ(e.GetErrorCode(), "NoSuchBucket") << e.what();
    }
}

TEST_F(S3StorageTest, FailureTextsAndLogsNeverHoldTheCredentials) {
    S3Configuration wrong_key = m_configuration;
    wrong_key.access_key = "WRONGKEY" + std::to_string(getpid());
    auto wrong_key_storage = QevS3StorageFactory::GetInstance(wrong_key);
    S3Configuration wrong_bucket = m_configuration;
    wrong_bucket.bucket_name = "no-such-bucket-" + std::to_string(getpid());
    auto wrong_bucket_storage = QevS3StorageFactory::GetInstance(wrong_bucket);

    // The capture starts after all three clients exist, so anything logged while creating them
    // stays out of the count below.
    zorv::log::testing::LogCapture capture("QevS3Storage");
    std::vector<QevS3StorageException> failures = {
        FailureOf([&] { m_storage->ReadObject(m_folder, "does-not-exist"); }),
        FailureOf([&] { wrong_bucket_storage->WriteObject(m_folder, "k", "content"); }),
        FailureOf([&] { wrong_key_storage->ReadObject(m_folder, "k"); }),
    };
    // The store refuses the unknown key (and echoes it in its answer).
    EXPECT_EQ(failures[2].GetHttpStatus(), 403);
    EXPECT_EQ(failures[2].GetErrorCode(), "InvalidAccessKeyId");

    std::vector<std::string> texts;
    for (const auto& e : failures) {
        texts.push_back(e.what());
        texts.push_back(e.GetErrorCode());
        texts.push_back(e.GetStoreMessage());
    }
    for (const auto& line : capture.Lines()) texts.push_back(line.message);
    // One debug message is expected for each of the three failures. This also shows that the
    // capture received something, without which the search of the log lines would pass on nothing.
    EXPECT_EQ(capture.Messages(log4cplus::DEBUG_LOG_LEVEL).size(), failures.size());
    for (const auto& text : texts) {
        // The wrong access key is searched for as well, since the store repeats it in its answer.
        // SetUp refuses empty credentials, which matters here: find() reports an empty string in
        // every text.
        for (const std::string* secret : {&m_configuration.access_key, &m_configuration.secret_key, &wrong_key.access_key})
            EXPECT_EQ(text.find(*secret), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace zorv::storage
