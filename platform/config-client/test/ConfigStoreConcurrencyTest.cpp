#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StoreTestSupport.h"
#include "config/QevConfigExceptions.h"

namespace {

using namespace zorv::config;
using namespace zorv::config::test;

using ConfigStoreConcurrency = StoreTest;

enum ChildExit { SAVED = 0, REFUSED = 1, OTHER_FAILURE = 2 };

// Waits for the start signal (the pipe closing), then tries to create the node.
[[noreturn]] void createInChild(int start_pipe, const zorv::kesh::Uri& uri, const std::string& marker) {
    char byte;
    while (::read(start_pipe, &byte, 1) < 0) {
    }
    int code = OTHER_FAILURE;
    try {
        QevConfigClient::SaveTargetConfig(uri, dataPointNode(marker));
        code = SAVED;
    } catch (const QevPathNotFound&) {
    } catch (const QevConfigException&) {
        code = REFUSED;
    } catch (...) {
    }
    ::_exit(code);
}

TEST_F(ConfigStoreConcurrency, OfTwoProcessesCreatingOneNodeExactlyOneSucceeds) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto uri = remoteNode("/vimo/datapoints/race/" + std::to_string(round));
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] = ::fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                ::close(start[1]);
                createInChild(start[0], uri, "child " + std::to_string(i));
            }
        }
        ::close(start[0]);
        ::close(start[1]);  // both start now

        int exits[2];
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
            ASSERT_TRUE(WIFEXITED(status));
            exits[i] = WEXITSTATUS(status);
        }
        ASSERT_TRUE((exits[0] == SAVED && exits[1] == REFUSED) || (exits[0] == REFUSED && exits[1] == SAVED))
            << exits[0] << " " << exits[1];
        int winner = exits[0] == SAVED ? 0 : 1;
        auto node = QevConfigClient::RetrieveConfig(uri, -1);
        EXPECT_EQ(node->getClassName(), "QevVimoDataPointInfo");
        EXPECT_EQ(valueOf(node), "child " + std::to_string(winner));
        EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, 1)), "child " + std::to_string(winner));
    }
    // No temporary file is left behind by winner or loser.
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "remote" / ".tmp"));
}

TEST_F(ConfigStoreConcurrency, OfManyThreadsCreatingOneNodeExactlyOneSucceeds) {
    constexpr int THREADS = 8;
    auto uri = remoteNode("/vimo/datapoints/threads");
    std::atomic<int> saved{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            try {
                QevConfigClient::SaveTargetConfig(uri, dataPointNode("thread " + std::to_string(i)));
                ++saved;
            } catch (const QevPathNotFound&) {
                ++other;
            } catch (const QevConfigException&) {
                ++refused;
            } catch (...) {
                ++other;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(refused, THREADS - 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(valueOf(QevConfigClient::RetrieveConfig(uri, -1)).rfind("thread ", 0), 0u);
}

// Writers of different nodes at once: every data point left is listed, none removed is.
TEST_F(ConfigStoreConcurrency, ConcurrentWritersOfDifferentNodesLeaveTheListingRight) {
    constexpr int THREADS = 6;
    constexpr int NODES = 20;
    auto uriOf = [](int thread, int i) {
        return remoteNode("/vimo/datapoints/w" + std::to_string(thread) + "/n" + std::to_string(i));
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < NODES; ++i) QevConfigClient::SaveTargetConfig(uriOf(t, i), dataPointNode("x"));
                for (int i = 0; i < NODES; i += 2) QevConfigClient::DeleteConfig(uriOf(t, i), -1);
                // Odd nodes of odd threads turn into another class.
                for (int i = 1; t % 2 == 1 && i < NODES; i += 2) QevConfigClient::UpdateConfig(uriOf(t, i), -1, textNode("y"));
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(failures, 0);
    std::vector<zorv::kesh::Uri> expected;
    for (int t = 0; t < THREADS; t += 2)
        for (int i = 1; i < NODES; i += 2) expected.push_back(uriOf(t, i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(QevConfigClient::GetChildren(remoteNode("/vimo/datapoints")), expected);
}

// Every file below the root, but the storage's own lock, and the folders of the node kind.
std::vector<std::string> filesLeft(const std::filesystem::path& root) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto relative = entry.path().lexically_relative(root).string();
        if (entry.is_directory() || relative == "remote/.lock") continue;
        left.push_back(relative);
    }
    return left;
}

// Threads of two processes create and delete the same few nodes, each removal only of the node
// its own thread made: a node's folder, its lock, removed while others wait for it never lets two
// steps in at once, so each thread removes exactly what it made, and nothing is left.
TEST_F(ConfigStoreConcurrency, CreatorsAndOwnedRemovalsOfFewNodesLeaveNothing) {
    constexpr int THREADS = 4, ROUNDS = 150, NODES = 3;
    auto work = [](const std::string& who) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < ROUNDS; ++round) {
                    auto uri = remoteNode("/vimo/datapoints/shared" + std::to_string((t + round) % NODES));
                    const std::string owner = who + "-" + std::to_string(t) + "-" + std::to_string(round);
                    try {
                        QevConfigClient::SaveTargetConfig(uri, dataPointNode(owner), owner);
                    } catch (const QevPathNotFound&) {
                        ++wrong;
                        continue;
                    } catch (const QevConfigException&) {
                        // Made by another: never removed by this thread.
                        if (QevConfigClient::DeleteConfigOwnedBy(uri, owner)) ++wrong;
                        continue;
                    }
                    if (!QevConfigClient::DeleteConfigOwnedBy(uri, owner)) ++wrong;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        return wrong.load();
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(work("child") == 0 ? 0 : 1);
    EXPECT_EQ(work("parent"), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(filesLeft(root_), std::vector<std::string>{});
    EXPECT_EQ(QevConfigClient::GetChildren(remoteNode("/vimo")), std::vector<zorv::kesh::Uri>{});
}

// Nothing is left of nodes gone, also after steps that found nothing or were refused.
TEST_F(ConfigStoreConcurrency, NothingAccumulatesOverCreationsAndDeletions) {
    for (int i = 0; i < 300; ++i) {
        auto uri = remoteNode("/vimo/datapoints/cycle/" + std::to_string(i));
        QevConfigClient::SaveTargetConfig(uri, dataPointNode("x"), "op");
        EXPECT_THROW(QevConfigClient::SaveTargetConfig(uri, dataPointNode("y")), QevConfigException);
        EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(uri, "other"));
        QevConfigClient::UpdateConfig(uri, -1, dataPointNode("z"));
        if (i % 2)
            QevConfigClient::DeleteConfig(uri, -1);
        else
            EXPECT_TRUE(QevConfigClient::DeleteConfigOwnedBy(uri, "op"));
        EXPECT_THROW(QevConfigClient::RetrieveOwner(uri), QevPathNotFound);
        EXPECT_THROW(QevConfigClient::DeleteConfig(uri, -1), QevPathNotFound);
        EXPECT_THROW(QevConfigClient::UpdateConfig(uri, -1, dataPointNode("w")), QevPathNotFound);
        EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(uri, "op"));
    }
    // A folder a cut-short step left (an owner, no version) goes with the next step.
    const auto cut_short = root_ / "remote" / "node" / "vimo___datapoints___cut";
    std::filesystem::create_directories(cut_short);
    std::ofstream(cut_short / "owner.op%2Dgone");
    EXPECT_FALSE(QevConfigClient::DeleteConfigOwnedBy(remoteNode("/vimo/datapoints/cut"), "op-gone"));
    EXPECT_EQ(filesLeft(root_), std::vector<std::string>{});
    // And a node made there has no owner of the one that was cut short.
    std::filesystem::create_directories(cut_short);
    std::ofstream(cut_short / "owner.op%2Dgone");
    QevConfigClient::SaveTargetConfig(remoteNode("/vimo/datapoints/cut"), dataPointNode("x"));
    EXPECT_EQ(QevConfigClient::RetrieveOwner(remoteNode("/vimo/datapoints/cut")), "");
}

TEST_F(ConfigStoreConcurrency, ReadersNeverSeeAHalfWrittenNode) {
    // Large documents, so that a write takes many system calls; every one is uniform. A read that
    // meets a document rewritten in place sees it mixed about once in a hundred reads: the regular
    // build reads several hundred times. The sanitizer builds take seconds for the text of one
    // such document; they check the concurrent reads and writes on a few smaller ones, where a
    // read still meets a document emptied before it is written.
    constexpr std::size_t VALUE_BYTES = VIMO_SANITIZED_BUILD ? 4 * 1024 : 256 * 1024;
    constexpr int UPDATES = VIMO_SANITIZED_BUILD ? 40 : 150;
    constexpr int READERS = 4;
    auto uri = remoteNode("/vimo/datapoints/big");
    auto uniformNode = [&](char letter) {
        auto node = textNode(std::string(VALUE_BYTES, letter));
        node->setValue<std::string>("letter", std::string(1, letter), std::make_shared<MdBase<std::string>>());
        return node;
    };
    QevConfigClient::SaveTargetConfig(uri, uniformNode('a'));

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, torn{0}, failures{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) {
        readers.emplace_back([&] {
            // At least one read after the writer has finished, however the threads are scheduled.
            bool last = false;
            while (!last) {
                last = !writing.load();
                try {
                    auto node = QevConfigClient::RetrieveConfig(uri, -1);
                    std::string value = valueOf(node);
                    std::string letter = node->getValueInternal<std::string>("letter");
                    if (value.size() != VALUE_BYTES || value.find_first_not_of(letter) != std::string::npos) ++torn;
                    ++reads;
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    std::thread writer([&] {
        for (int i = 1; i <= UPDATES; ++i) QevConfigClient::UpdateConfig(uri, -1, uniformNode(static_cast<char>('a' + i % 26)));
        writing = false;
    });
    writer.join();
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_GE(reads, READERS);
    EXPECT_EQ(QevConfigClient::RetrieveConfig(uri, -1)->getValueInternal<std::string>("letter"),
              std::string(1, static_cast<char>('a' + UPDATES % 26)));
}

}  // namespace
