/*
 * Sets up benchmarks that run the data point providers beside a bare Redis client and a bare S3
 * store. BenchMain configures logging, reads the service addresses from the environment and passes
 * them to the callback, which can build a BenchWorld from them. BenchWorld fills the process-wide
 * provider factory and empties it again when destroyed. RawRedis writes requests straight to
 * hiredis's socket and reads replies either through hiredis or by hand, so a call has to consume
 * all its replies before the next one starts. The remaining helpers read a server's page-fault
 * counter and prepare the values to be written.
 */
#include "data_point_bench_world.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include "TemporaryConfigStore.h"
#include "log/QevLogManager.h"
#include "provider/qevVimoProviderFactory.h"
#include "qevVimoSerializationUtil.h"
#include "storage/QevS3StorageFactory.h"

namespace zorv::vimo::bench {

// All or nothing: a single unset variable gives nullopt, which BenchMain turns into exit code 1
// without calling the benchmark.
std::optional<Services> Services::FromEnvironment() {
    auto redis = AddressFromEnvironment("VIMO_TEST_REDIS");
    auto redis_ext = AddressFromEnvironment("VIMO_TEST_REDIS_EXT");
    auto endpoint = EnvironmentVariable("VIMO_TEST_S3_ENDPOINT");
    auto bucket = EnvironmentVariable("VIMO_TEST_S3_BUCKET");
    auto access_key = EnvironmentVariable("VIMO_TEST_S3_ACCESS_KEY");
    auto secret_key = EnvironmentVariable("VIMO_TEST_S3_SECRET_KEY");
    if (!redis || !redis_ext || !endpoint || !bucket || !access_key || !secret_key) return std::nullopt;
    return Services{*redis, *redis_ext, *endpoint, *bucket, *access_key, *secret_key};
}

// Members are initialised in declaration order, whatever the order here, so prefix has to stay
// declared before the names built from it. The prefix needs at least one character, because
// substr(1) throws on an empty string. With "/bench", raw_record is "/bench/raw_record" while
// raw_folder loses the first character and becomes "bench/raw/".
Names::Names(std::string prefix_text)
    : prefix(std::move(prefix_text)),
      inline_double("qev.vimo://" + prefix + "/inline_double"),
      latency_double("qev.vimo://" + prefix + "/latency_double"),
      external_vector("qev.vimo://" + prefix + "/external_vector"),
      external_huge("qev.vimo://" + prefix + "/external_huge"),
      object_vector("qev.vimo://" + prefix + "/object_vector"),
      external_warm("qev.vimo://" + prefix + "/external_warm"),
      object_warm("qev.vimo://" + prefix + "/object_warm"),
      raw_record(prefix + "/raw_record"),
      raw_channel(prefix + "/raw_channel"),
      raw_slices(prefix + "/raw_slices"),
      raw_folder(prefix.substr(1) + "/raw/") {}

// Returns the callback's own result, or 1 when a service is not configured or a std::exception
// escapes. The log4cplus initializer is declared first so that logging outlives everything else in
// the function.
int BenchMain(const char* program, const std::function<int(const Services&)>& run) {
    log4cplus::Initializer log_initializer;
    // The two flags select stderr and a flush after each event, which keeps log lines out of
    // whatever the benchmark prints to stdout.
    log4cplus::SharedAppenderPtr appender(new log4cplus::ConsoleAppender(true, true));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(zorv::log::QevLogManager::SIMPLE_LAYOUT_PATTERN));
    appender->setThreshold(log4cplus::WARN_LOG_LEVEL);
    log4cplus::Logger::getRoot().addAppender(appender);
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    const auto services = Services::FromEnvironment();
    if (!services) return 1;
    try {
        return run(*services);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

// Each call makes a separate provider with its own configuration object and registers it nowhere;
// BenchWorld does the registering for the one it keeps.
std::shared_ptr<impl::QevVimoRedisDataPointProvider> NewRegularProvider(const Services& services) {
    return std::make_shared<impl::QevVimoRedisDataPointProvider>(
        std::make_shared<zorv::config::classes::QevVimoConfigClass>(), services.redis.host, services.redis.port);
}

// One provider on the first Redis serves both regular data points and publish/subscribe, while a
// second one on the other Redis takes the external alias. The factory and the QevVimoGlobal
// settings are shared by the whole process, so two worlds must not overlap in time.
BenchWorld::BenchWorld(const Services& services) : m_regular(NewRegularProvider(services)) {
    auto configuration = std::make_shared<zorv::config::classes::QevVimoConfigClass>();
    auto external = std::make_shared<impl::QevVimoRedisDataPointProvider>(configuration, services.redis_ext.host,
                                                                          services.redis_ext.port);
    auto remote = std::make_shared<impl::QevVimoRemoteFileProvider>(
        "us-east-1", services.s3_endpoint, services.s3_access_key, services.s3_secret_key, services.s3_bucket);
    // Has to precede the registrations below: it drops what an earlier user of the factory left,
    // and run later it would drop these too.
    QevVimoProviderFactory::ClearAllDataPointProviders();
    QevVimoProviderFactory::RegisterRegularDataPointProvider(0, m_regular);
    QevVimoProviderFactory::RegisterPubSubDataPointProvider(m_regular);
    QevVimoProviderFactory::RegisterExternalDataPointProvider(EXTERNAL_ALIAS, external);
    QevVimoProviderFactory::RegisterExternalDataPointProvider(QevVimoProviderFactory::REMOTE_FS_ALIAS, remote);
    m_regular->StartSubscription();
    QevVimoGlobal::SetWriteEnabled(true);
    QevVimoGlobal::SetValueSizeLimitExternalDb(kSliceSize);
    QevVimoGlobal::SetExternalDbKeyExpireTime(kOldSlicesExpireMs);
    QevVimoGlobal::SetValueSizeLimitRemoteFs(0);  // large writes pass kObjectStoreLimit themselves
}

// Empties the whole factory, including providers that somebody else registered during this
// object's life.
BenchWorld::~BenchWorld() { QevVimoProviderFactory::ClearAllDataPointProviders(); }

// The metadata goes in first, since the node saved next refers to it by instance name.
void BenchWorld::SaveDefinition(const Uri& uri, zorv::config::QevDataPointMetadataBase& metadata,
                                const std::string& server_alias) {
    QevVimoUtil::SaveOrUpdateMetadata(metadata);
    testing::TemporaryConfigStore::SaveDataPointNode(uri, metadata.getInstanceName(), server_alias);
}

// Asks the regular provider directly for the data point, pairing the caller's metadata with the
// node configuration retrieved by URI. SaveDefinition is what stores that node, so it belongs
// before this call.
std::shared_ptr<QevVimoTypedDataBase> BenchWorld::CreateUntyped(
    const Uri& uri, std::shared_ptr<zorv::config::QevDataPointMetadataBase> metadata) {
    auto logger = zorv::log::QevLogManager::GetLogger("DataPointBench");
    auto node = QevVimoUtil::RetrieveConfiguration(uri, logger);
    return m_regular->CreateDataPoint(uri, metadata, node);
}

RawRedis::RawRedis(const Address& address) : m_context(redisConnect(address.host.c_str(), address.port)) {
    if (!m_context || m_context->err)
        throw std::runtime_error("cannot connect to " + address.host + ":" + std::to_string(address.port));
}

RawRedis::~RawRedis() { redisFree(m_context); }

namespace {

constexpr size_t kGatheredArgument = 64 * 1024;  // arguments this long are sent from the caller's bytes
constexpr size_t kMaxGatheredParts = 1024;       // IOV_MAX

// Writes a Redis protocol header line: '*' with 2 gives "*2\r\n" for a command of two arguments,
// '$' with 5 gives "$5\r\n" before a five-byte argument.
void AppendNumber(std::string& out, char prefix, size_t value) {
    out += prefix;
    out += std::to_string(value);
    out += "\r\n";
}

// Sends every part, resuming after partial writes.
void WriteAll(int fd, std::vector<iovec>& parts) {
    size_t first = 0;
    while (first < parts.size()) {
        // writev rejects a call with more than IOV_MAX entries, so longer lists go out in several
        // calls.
        const auto count = static_cast<int>(std::min(parts.size() - first, kMaxGatheredParts));
        const ssize_t n = ::writev(fd, parts.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("raw pipeline: sending failed");
        }
        // Steps past the parts that went out whole, then trims the one cut in the middle. With
        // parts of 10 and 100 bytes and n = 30, the first is skipped and the second moves on by 20
        // and keeps 80. Because the comparison includes equality, an empty part is also passed, so
        // an empty command list still ends the loop.
        auto left = static_cast<size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

}  // namespace

void RawRedis::Send(const std::vector<std::vector<std::string_view>>& commands) {
    // Encoded into one reused buffer, each large argument left out and sent from its own bytes in
    // one gathered write: what a competent client does with multi-MiB values.
    m_out.clear();
    // Offsets are kept instead of pointers because m_out may reallocate while it grows; they
    // become addresses only once encoding is complete.
    std::vector<std::pair<size_t, std::string_view>> gathered;  // (offset in m_out, bytes)
    for (const auto& args : commands) {
        AppendNumber(m_out, '*', args.size());
        for (auto arg : args) {
            AppendNumber(m_out, '$', arg.size());
            if (arg.size() >= kGatheredArgument)
                gathered.emplace_back(m_out.size(), arg);
            else
                m_out.append(arg.data(), arg.size());
            // Added for gathered arguments as well, so their line ending opens the next stretch of
            // m_out.
            m_out += "\r\n";
        }
    }
    // Alternates stretches of m_out with the callers' bytes. SET k with a 100000-byte value gives
    // three parts: 29 bytes of headers and short arguments, the value itself, and the closing 2
    // bytes. The viewed bytes must stay valid until WriteAll returns.
    std::vector<iovec> parts;
    parts.reserve(2 * gathered.size() + 1);
    size_t position = 0;
    for (const auto& [offset, bytes] : gathered) {
        parts.push_back({m_out.data() + position, offset - position});
        // iovec has no const form; writev only reads the bytes, and WriteAll changes the iovec
        // entries, not what they point to.
        parts.push_back({const_cast<char*>(bytes.data()), bytes.size()});
        position = offset;
    }
    parts.push_back({m_out.data() + position, m_out.size() - position});
    WriteAll(m_context->fd, parts);
}

// Sends the whole batch before reading any reply, so it counts as one round trip however many
// commands it holds. Every command needs at least one argument, as front() names it in errors.
void RawRedis::Pipeline(const std::vector<std::vector<std::string_view>>& commands) {
    ++m_round_trips;
    Send(commands);
    for (const auto& args : commands) {
        void* reply = nullptr;
        // Send bypasses hiredis's output buffer, so nothing is waiting there and this call just
        // reads the next reply, in command order.
        if (redisGetReply(m_context, &reply) != REDIS_OK || reply == nullptr)
            throw std::runtime_error("raw pipeline: " + std::string(args.front()) + " got no reply");
        // The type is read before the reply is freed, and the reply is freed before the throw, so
        // a failed command leaks nothing.
        const bool failed = static_cast<redisReply*>(reply)->type == REDIS_REPLY_ERROR;
        freeReplyObject(reply);
        if (failed) throw std::runtime_error("raw " + std::string(args.front()) + " failed");
    }
}

// Returns between 1 and size bytes, possibly fewer than asked, so callers loop. A result of 0
// means the peer closed the connection and throws like an error; size must therefore not be 0.
size_t RawRedis::Receive(char* into, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(m_context->fd, into, size, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        throw std::runtime_error("raw GET: receiving failed");
    }
}

// Packs the values back to back in key order, with no separators, and returns their total length.
// Replies are parsed by hand from the socket, bypassing hiredis's reader, which spares large
// values a copy.
size_t RawRedis::GetManyInto(const std::vector<std::string>& keys, char* destination, size_t capacity) {
    ++m_round_trips;
    m_gets.resize(keys.size());
    // The views point into the caller's keys, and assign reuses the storage kept from earlier
    // calls.
    for (size_t i = 0; i < keys.size(); ++i) m_gets[i].assign({"GET", keys[i]});
    Send(m_gets);
    // Reply heads land in `head` with whatever came along; each value is received straight into
    // the destination, and the bytes of the next reply that came with a value's end are kept.
    char head[4096];
    size_t have = 0;
    size_t total = 0;
    for (const std::string& key : keys) {
        const char* line_end = nullptr;
        // At the top of each round, head starts exactly at a reply and have counts its valid
        // bytes. More is received only while no complete header line is present.
        while (!(line_end = static_cast<const char*>(::memmem(head, have, "\r\n", 2)))) {
            if (have == sizeof head) throw std::runtime_error("raw GET: reply line too long");
            have += Receive(head + have, sizeof head - have);
        }
        // A missing key answers "$-1", and an error reply starts with '-' instead of '$'; both end
        // here.
        if (head[0] != '$' || head[1] == '-') throw std::runtime_error("raw GET: no value under " + key);
        const size_t length = std::stoul(std::string(static_cast<const char*>(head) + 1, line_end));
        // This check keeps total at or below capacity, so the subtraction cannot wrap round.
        if (length > capacity - total) throw std::runtime_error("raw GET: values too long at " + key);
        const char* bytes = line_end + 2;
        const size_t came = static_cast<size_t>(head + have - bytes);
        // If "$5\r\nhello\r\n$3\r\n" arrives at once, came is 11 and early is 5, leaving 6 bytes
        // that include the next header. For a 100000-byte value with a full head, came is 4087 and
        // the other 95913 bytes go directly to the destination.
        const size_t early = std::min(came, length);
        std::memcpy(destination + total, bytes, early);
        // Asking for no more than the rest of this value keeps the next reply's bytes out of the
        // destination.
        for (size_t received = early; received < length;)
            received += Receive(destination + total + received, length - received);
        total += length;
        // What followed the value: its "\r\n", then perhaps the start of the next reply.
        have = came - early;
        // Source and target may overlap within head, hence memmove.
        std::memmove(head, bytes + early, have);
        while (have < 2) have += Receive(head + have, sizeof head - have);
        if (head[0] != '\r' || head[1] != '\n') throw std::runtime_error("raw GET: malformed reply for " + key);
        have -= 2;
        std::memmove(head, head + 2, have);
    }
    return total;
}

// Passes explicit lengths, so arguments may contain zero bytes and need no terminator. The
// returned Reply frees the hiredis object.
RawRedis::Reply RawRedis::Command(const std::vector<std::string_view>& args) {
    ++m_round_trips;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (auto arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    Reply reply(static_cast<redisReply*>(
                    redisCommandArgv(m_context, static_cast<int>(args.size()), argv.data(), lengths.data())),
                freeReplyObject);
    // A null reply means the connection failed and carries no text; an error reply brings the
    // server's message along.
    if (!reply || reply->type == REDIS_REPLY_ERROR)
        throw std::runtime_error("raw " + std::string(args.front()) + " failed" +
                                 (reply ? ": " + std::string(reply->str, reply->len) : std::string()));
    return reply;
}

// The connection is needed only to learn the process id; 4242 gives "/proc/4242/stat". That path
// describes the server only when it runs on this machine under the same process numbering. Without
// the field, m_stat stays empty and Count returns nullopt.
ServerFaults::ServerFaults(const Address& address) {
    RawRedis redis(address);
    auto info = redis.Command({"INFO", "server"});
    const std::string text(info->str, info->len);
    const std::string field = "process_id:";
    const auto at = text.find(field);
    if (at != std::string::npos) m_stat = "/proc/" + std::to_string(std::atol(text.c_str() + at + field.size())) + "/stat";
}

// Opens the file afresh each time to get the current figure. The kernel counts from process start,
// so the cost of an operation is the difference between two calls.
std::optional<uint64_t> ServerFaults::Count() const {
    std::ifstream stat(m_stat);
    std::string line;
    if (m_stat.empty() || !std::getline(stat, line)) return std::nullopt;
    // The fields after the command name (which may hold blanks) in parentheses; minflt is the 10th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // Consumes fields 3 to 9, leaving the stream at minflt. In "42 (a b) S 1 42 42 0 -1 64 873",
    // the search for ')' skips to S as field 3, and 873 is what gets read next.
    for (int i = 3; i < 10 && fields >> field;) ++i;
    uint64_t faults = 0;
    if (!(fields >> faults)) return std::nullopt;
    return faults;
}

// Uses the same endpoint, bucket and credentials as the remote provider in BenchWorld, so both
// reach the same store.
std::unique_ptr<zorv::storage::QevS3Storage> RawObjectStore(const Services& services) {
    return zorv::storage::QevS3StorageFactory::GetInstance(zorv::storage::S3Configuration{
        "us-east-1", services.s3_endpoint, services.s3_access_key, services.s3_secret_key, services.s3_bucket});
}

void EncodedDouble::Encode(double value, int64_t timestamp) {
    // Encoded in stack memory, then copied into the two strings' kept capacity: no heap.
    char memory[64];
    const std::string no_trace;
    const size_t size = QevVimoSerializationUtil::DpBlockSize(sizeof value, no_trace);
    // Guards the fixed stack array: the block below is told it has size bytes, so a larger record
    // would run past memory.
    if (size > sizeof memory) throw std::logic_error("a double's record no longer fits its stack block");
    ByteBuffer block(memory, size, ByteBuffer::NATIVE_ORDER);
    QevVimoSerializationUtil::SerializeDpInto(block, QevBasicDataType::DOUBLE, &value, sizeof value, timestamp,
                                              QevVimoDpQuality::OK, QevVimoDataLocation::VALUE, no_trace);
    // Copied before the block is handed to SerializePublishMessage, so record holds just what
    // SerializeDpInto left from the current position on, while message takes the block from its
    // start.
    record.assign(block.getBuffer() + block.getPosition(), block.getRemaining());
    QevVimoSerializationUtil::SerializePublishMessage(QevVimoPublishMessageType::VALUE, block);
    message.assign(block.getBuffer(), block.getSize());
}

// Fills kLargeSize bytes' worth of doubles in steps of 0.5: seed 3 gives 3.0, 3.5, 4.0 and so on,
// so different seeds produce different contents of equal length.
std::vector<double> LargeValue(double seed) {
    std::vector<double> value(kLargeSize / sizeof(double));
    for (size_t i = 0; i < value.size(); ++i) value[i] = seed + static_cast<double>(i) * 0.5;
    return value;
}

}  // namespace zorv::vimo::bench
