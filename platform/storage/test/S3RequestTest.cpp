// The client's requests as a loopback listener receives them: path encoding, signing, payload hash,
// body bytes, and how answers and transport failures become exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "S3Text.h"
#include "SigV4Check.h"
#include "storage/QevS3StorageException.h"
#include "storage/QevS3StorageFactory.h"

namespace zorv::storage {
namespace {

using testing::ClosedLoopbackPort;
using testing::LoopbackHttpServer;
using testing::ReceivedRequest;

constexpr const char* kAccessKey = "AKIDTESTACCESS";
// ExpectCorrectlySigned computes its signature with this same secret, so the configuration and the
// check must go on sharing it.
constexpr const char* kSecretKey = "wJalrTESTSECRETKEY/+=";

// The region and bucket given here are repeated as literals in the expected scope, targets and
// messages below; change them together.
S3Configuration ConfigurationFor(const std::string& endpoint) {
    return S3Configuration{"eu-central-1", endpoint, kAccessKey, kSecretKey, "data-bucket"};
}

// Checks the signature of a received request against an independent computation.
void ExpectCorrectlySigned(const ReceivedRequest& request) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    testing::SigV4Authorization authorization;
    ASSERT_TRUE(testing::ParseSigV4Authorization(request.Header("authorization"), authorization))
        << request.Header("authorization");
    EXPECT_EQ(authorization.access_key, kAccessKey);
    const std::string date = request.Header("x-amz-date");
    ASSERT_GE(date.size(), 8u);
    // The scope must carry the same day as the x-amz-date header, whose first eight characters are
    // the year, month and day.
    EXPECT_EQ(authorization.scope, date.substr(0, 8) + "/eu-central-1/s3/aws4_request");
    for (const char* required : {"host", "x-amz-content-sha256", "x-amz-date"})
        EXPECT_NE(std::find(authorization.signed_headers.begin(), authorization.signed_headers.end(), required),
                  authorization.signed_headers.end())
            << required << " is not signed";
    // A signed header that is never sent (e.g. an emptied "Expect:") breaks every signature.
    for (const auto& name : authorization.signed_headers) EXPECT_TRUE(request.HasHeader(name)) << name;
    // Computed from the request as received, so a path or header altered after signing shows up as
    // a mismatch.
    EXPECT_EQ(authorization.signature, testing::ExpectedSigV4Signature(request, authorization, kSecretKey));
}

TEST(S3RequestTest, WriteSendsTheBytesUnderAnEncodedPathSignedOverTheirHash) {
    LoopbackHttpServer server(200, "");
    auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
    std::string content(5000, '\0');
    // Since 7 and 256 share no factor, the values run through all 256 bytes. The first is NUL, so
    // code that treated the content as a C string would send nothing.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);

    storage->WriteObject("dir x/1/", "k?#%+\xC3\xA9", content.data(), content.size());

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    // The folder's slashes survive while its space becomes "%20". In the key, "?" and "#" must be
    // encoded or they would end the path, "%" becomes "%25", and the two UTF-8 bytes are encoded
    // one by one.
    EXPECT_EQ(put.target, "/data-bucket/dir%20x/1/k%3F%23%25%2B%C3%A9");
    EXPECT_EQ(put.body, content);
    EXPECT_EQ(put.Header("x-amz-content-sha256"), detail::Sha256Hex(content.data(), content.size()));
    ExpectCorrectlySigned(put);
}

TEST(S3RequestTest, ReadReturnsTheBodyOfARequestSignedOverTheEmptyPayload) {
    // The explicit length is needed: 7 + 1 + 4 + 1 + 4 = 17 bytes, where a plain literal would
    // stop at the NUL after 7.
    const std::string stored("payload\0with\xFFzero", 17);
    LoopbackHttpServer server(200, stored);
    // The added "/" checks that the endpoint's trailing slash is dropped; otherwise the target
    // below would begin with "//".
    auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint() + "/"));

    EXPECT_EQ(storage->ReadObject("a/b/1/", "6f1c0a2e-uuid"), stored);

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/data-bucket/a/b/1/6f1c0a2e-uuid");
    EXPECT_EQ(requests[0].Header("x-amz-content-sha256"), detail::kEmptyPayloadSha256);
    ExpectCorrectlySigned(requests[0]);
}

TEST(S3RequestTest, ReadIntoSizesTheDestinationOnceAndFillsIt) {
    const std::string stored("payload\0with\xFFzero", 17);
    struct Case {
        const char* name;
        std::string answer;
        std::string body;
    };
    // The chunked answer announces no total, so its size is known only once the last chunk is in:
    // 5 + 6 = 11 bytes, still expected as one call.
    const std::vector<Case> cases{
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\n" + stored, stored},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n "
         "world\r\n0\r\n\r\n",
         "hello world"},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(c.answer);
        auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
        std::vector<size_t> sizes;
        std::string received;
        storage->ReadObjectInto("f/", "k", [&](size_t size) {
            sizes.push_back(size);
            received.assign(size, '?');
            // Valid for size 0 too, since a std::string has a terminator there. The string must
            // not be resized again while the body is copied in.
            return &received[0];
        });
        // The braces make a one-element list, so this checks both that there was a single call and
        // its size. The empty body also expects one call, with 0.
        EXPECT_EQ(sizes, std::vector<size_t>{c.body.size()});
        EXPECT_EQ(received, c.body);
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].method, "GET");
    }
}

TEST(S3RequestTest, ReadIntoRaisesForShortBodiesAndErrorAnswers) {
    const std::string missing = "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>";
    // Status 0 stands for a transport failure: the first answer is a 200, but only 10 of its 100
    // bytes arrive, so the success status must not be reported.
    const std::vector<std::pair<std::string, long>> answers{
        // The connection closes before the announced length arrived.
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b", 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(missing.size()) +
             "\r\nConnection: close\r\n\r\n" + missing,
         404},
    };
    for (const auto& [answer, status] : answers) {
        SCOPED_TRACE(answer.substr(0, 24));
        LoopbackHttpServer server(answer);
        auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
        std::string received;
        // Checked only for the error answer; for the cut-off body the test leaves open whether the
        // destination was asked for memory.
        int sized = 0;
        try {
            storage->ReadObjectInto("f/", "k", [&](size_t size) {
                ++sized;
                received.assign(size, '?');
                return &received[0];
            });
            ADD_FAILURE() << "no exception";
        } catch (const QevS3StorageException& e) {
            EXPECT_EQ(e.GetHttpStatus(), status);
            if (status != 0) {
                EXPECT_EQ(e.GetErrorCode(), "NoSuchKey");
            }
        }
        // An error answer's body never reaches the caller's memory.
        if (status != 0) {
            EXPECT_EQ(sized, 0);
        }
    }
}

TEST(S3RequestTest, AnswersOutside2xxRaiseWithStatusCodeAndStoreMessage) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string message;
    };
    // The rows cover a plain error document, an entity to decode, a body that is no XML and so
    // becomes the message itself, and an empty body. The 301 shows that a redirect is raised like
    // any other status outside 2xx.
    const std::vector<Case> cases = {
        {404,
         "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not "
         "exist.</Message></Error>",
         "NoSuchKey", "The specified key does not exist."},
        {503, "<Error><Code>SlowDown</Code><Message>Reduce &amp; retry</Message></Error>", "SlowDown",
         "Reduce & retry"},
        {502, "Bad Gateway", "", "Bad Gateway"},
        {301, "", "", ""},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server(c.status, c.body);
        auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
        // Both directions run against the same listener, which closes each connection and then
        // accepts the next.
        for (bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(c.status) + (write ? " write" : " read"));
            try {
                if (write)
                    storage->WriteObject("f/", "k", "content");
                else
                    storage->ReadObject("f/", "k");
                ADD_FAILURE() << "no exception";
            } catch (const QevS3StorageException& e) {
                EXPECT_EQ(e.GetHttpStatus(), c.status);
                EXPECT_EQ(e.GetErrorCode(), c.code);
                EXPECT_EQ(e.GetStoreMessage(), c.message);
                // Code and message are each left out with their separator when empty: the 502 ends
                // in "HTTP 502: Bad Gateway", the 301 in "HTTP 301".
                const std::string expected_text = std::string(write ? "PUT " : "GET ") + server.Endpoint() +
                                                  "/data-bucket/f/k failed: HTTP " + std::to_string(c.status) +
                                                  (c.code.empty() ? "" : ": " + c.code) +
                                                  (c.message.empty() ? "" : ": " + c.message);
                EXPECT_EQ(std::string(e.what()), expected_text);
            }
        }
    }
}

TEST(S3RequestTest, CredentialsEchoedByTheStoreAreMaskedInExceptionsAndLogs) {
    // The access key stands in the code, in the message and in an element that is not parsed; the
    // secret stands in the message.
    const std::string echo = std::string("<Error><Code>Denied ") + kAccessKey + "</Code><Message>key " + kAccessKey +
                             " secret " + kSecretKey + "</Message><AWSAccessKeyId>" + kAccessKey +
                             "</AWSAccessKeyId></Error>";
    // The second body has no <Message>, so it takes the raw-text path, which has to be masked as
    // well.
    for (const std::string& body : {echo, std::string("plain ") + kSecretKey + " " + kAccessKey}) {
        LoopbackHttpServer server(403, body);
        auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
        // Set up before the read so that it sees the lines logged during the call.
        zorv::log::testing::LogCapture capture("QevS3Storage");
        try {
            storage->ReadObject("f/", "k");
            ADD_FAILURE() << "no exception";
        } catch (const QevS3StorageException& e) {
            EXPECT_EQ(e.GetHttpStatus(), 403);
            std::vector<std::string> texts = {e.what(), e.GetErrorCode(), e.GetStoreMessage()};
            auto debug = capture.Messages(log4cplus::DEBUG_LOG_LEVEL);
            ASSERT_EQ(debug.size(), 1u);
            EXPECT_EQ(debug[0], e.what());  // the failure is logged before it is raised
            // Lines of all captured levels are searched, not just the debug line compared above.
            for (const auto& line : capture.Lines()) texts.push_back(line.message);
            for (const auto& text : texts) {
                EXPECT_EQ(text.find(kAccessKey), std::string::npos) << text;
                EXPECT_EQ(text.find(kSecretKey), std::string::npos) << text;
            }
            // The mask must be visible: without this check, a client that dropped the store's text
            // altogether would pass.
            EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
        }
    }
}

TEST(S3RequestTest, UnreachableEndpointRaisesWithStatusZero) {
    // Must outlive both calls, as it keeps the port reserved and refusing.
    ClosedLoopbackPort closed;
    auto storage = QevS3StorageFactory::GetInstance(
        ConfigurationFor("http://127.0.0.1:" + std::to_string(closed.Port())));
    for (bool write : {false, true}) {
        try {
            if (write)
                storage->WriteObject("f/", "k", "content");
            else
                storage->ReadObject("f/", "k");
            ADD_FAILURE() << "no exception";
        } catch (const QevS3StorageException& e) {
            // No answer came, so there is no HTTP status and no error code; the store message
            // carries libcurl's text instead.
            EXPECT_EQ(e.GetHttpStatus(), 0);
            EXPECT_EQ(e.GetErrorCode(), "");
            // libcurl's own text names the address it could not reach.
            EXPECT_NE(e.GetStoreMessage().find(std::to_string(closed.Port())), std::string::npos)
                << e.GetStoreMessage();
            EXPECT_EQ(std::string(e.what()).find(kSecretKey), std::string::npos);
        }
    }
}

TEST(S3RequestTest, UnusableSettingsAndEmptyObjectNamesRaiseWithoutARequest) {
    // Without a scheme the endpoint fails CheckConfiguration, so the factory itself raises and no
    // client exists.
    S3Configuration bad = ConfigurationFor("127.0.0.1:1");
    try {
        QevS3StorageFactory::GetInstance(bad);
        ADD_FAILURE() << "no exception";
    } catch (const QevS3StorageException& e) {
        EXPECT_EQ(e.GetHttpStatus(), 0);
        EXPECT_EQ(std::string(e.what()),
                  "Invalid object store settings: the endpoint \"127.0.0.1:1\" is no http:// or https:// URL");
    }

    // The listener would answer 200, so a client that sent the request for an empty name would
    // return normally and fail the checks below.
    LoopbackHttpServer server(200, "<ListBucketResult/>");
    auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
    EXPECT_THROW(storage->ReadObject("", ""), QevS3StorageException);
    EXPECT_THROW(storage->WriteObject("", "", "x"), QevS3StorageException);
    // Shows that the refusal happened before anything was sent, not after an answer.
    EXPECT_TRUE(server.Requests().empty());
}

TEST(S3RequestTest, OneClientServesSeveralThreadsAtOnce) {
    const std::string stored(3000, 'v');
    // The listener stores nothing: it gives this body to every PUT and GET, so the comparison
    // below checks that answers arrive whole, not that writes are kept.
    LoopbackHttpServer server(200, stored);
    auto storage = QevS3StorageFactory::GetInstance(ConfigurationFor(server.Endpoint()));
    constexpr int kThreads = 6;
    constexpr int kCallsPerThread = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it; the other captures are references,
        // which stay valid because the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
                // An exception leaving a thread's function would terminate the whole test program,
                // so it is turned into a test failure here.
                try {
                    storage->WriteObject("f/", key, stored);
                    if (storage->ReadObject("f/", key) == stored) ++good;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), kThreads * kCallsPerThread);
    // One PUT and one GET per round: 2 * 6 * 10 = 120 requests, so a lost or repeated request
    // would show.
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(2 * kThreads * kCallsPerThread));
}

}  // namespace
}  // namespace zorv::storage
