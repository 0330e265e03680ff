// Raw values of the Redis provider: bytes kept outside a record, cut into slices, transferred in
// pipelined steps (or slice by slice on the caller-supplied thread pool) and released in batches.
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "provider/qevVimoAgnosticRedisDataPointProvider.h"
#include "provider/qevVimoCallContext.h"
#include "qevVimoLogAndRaise.h"
#include "qevVimoRedisProviderDefinitions.h"
#include "thread_pool.h"

namespace zorv::vimo::impl {

namespace {

using zorv::redis::Command;
using zorv::redis::Reply;

const char* YesNo(const std::shared_ptr<thread_pool>& pool) { return pool ? "YES" : "NO"; }

// Waits for every future, whatever happens: pooled tasks may read the caller's buffer.
template <class T>
void WaitForAll(std::vector<std::future<T>>& futures) {
    // wait() doesn't rethrow what a task threw; the exception stays in the future until get(). So
    // this reaches the last future even when an early task failed.
    for (auto& future : futures) future.wait();
}

// An error reply raises as the client raises it.
const Reply& Checked(const Reply& reply) {
    // A pipeline hands back a refused command as an ordinary reply among the others, so nothing is
    // raised until the reply passes through here. The reference returned is the argument itself,
    // which lets callers test the type in the same expression.
    if (reply.type == Reply::Type::Error) throw zorv::redis::ReplyError(reply.text);
    return reply;
}

// An error reply raises with the server's own text first; the generic message is left for a reply
// of another type, such as nil or a string. Callers may therefore compare the result with 0 or 1
// directly.
long long IntegerOf(const Reply& reply) {
    if (Checked(reply).type != Reply::Type::Integer) throw zorv::redis::Error("Unexpected reply, expected an integer");
    return reply.integer;
}

// A SET counts as done only on the status "OK". Nil, an integer or another status raises just as
// an error reply does.
void ExpectOk(const Reply& reply) {
    if (Checked(reply).type != Reply::Type::Status || reply.text != "OK")
        throw zorv::redis::Error("Unexpected reply, expected OK");
}

// PTTL's answers for a key that does not exist and for one without time to live.
constexpr long long kNoKey = -2;
// The single-slice read compares with this value, so there a key that vanished (-2) still counts
// as expiring. The sliced read tests for >= 0 instead, because it has already sorted out the
// missing keys.
constexpr long long kNoTimeToLive = -1;

}  // namespace

// Appends exactly one command per slice, in slice order, so the caller can match reply k to slice
// first + k when it calls ReleaseAnswered. With first 2, count 3 and a time of 5000 it adds
// PEXPIRE ... 5000 for slices 2, 3 and 4. A count of 0 adds nothing.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::AppendRelease(const RawValueRelease& release, int32_t first,
                                                                          int32_t count, std::deque<std::string>& keys,
                                                                          const std::string& ttl,
                                                                          std::vector<Command>& commands) {
    for (int32_t i = first; i < first + count; ++i) {
        // push_back on a deque leaves references to its earlier elements valid, so a command that
        // refers to keys.back() isn't disturbed by the keys added after it. A growing vector
        // wouldn't promise that.
        keys.push_back(ConstructKeySliceName(release.key_name, i));
        // Zero and negative times both mean deletion at once; only a positive time leaves the old
        // slices readable for a while.
        if (release.expire_time_ms > 0)
            commands.push_back({"PEXPIRE", keys.back(), ttl});
        else
            commands.push_back({"DEL", keys.back()});
    }
}

// Judges one batch of release replies and tells whether another batch should follow: true only if
// every slice of this one was there and slices remain. A missing slice ends the release, since the
// count may be damaged and the rest may not exist either. It is logged as a warning and not
// raised, but an error reply does raise.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ReleaseAnswered(const Uri& uri,
                                                                            const RawValueRelease& release,
                                                                            int32_t first, const Reply* replies,
                                                                            int32_t count) {
    // Both DEL and PEXPIRE answer 1 for a key they acted on and 0 for one that isn't there, so one
    // test serves both. Replies 1, 0, 0 with first 10 give missing 2 and first_missing 11.
    int32_t missing = 0;
    int32_t first_missing = -1;
    for (int32_t k = 0; k < count; ++k) {
        if (IntegerOf(replies[k]) == 1) continue;
        if (missing++ == 0) first_missing = first + k;
    }
    // With 250 slices, a complete batch of 50 starting at 200 gives 250 < 250, so false: nothing
    // is left. The same batch starting at 150 gives 200 < 250, so the caller goes on at slice 200.
    if (missing == 0) return first + count < SlicesOf(release);
    // One line for the batch: a damaged count would otherwise log a line per slice.
    const bool expiring = release.expire_time_ms > 0;
    // The slice number is left out only when an unsliced value (num_of_slices 0) is deleted, where
    // slice 0 is the whole value.
    LOG4CPLUS_WARN(m_logger, (expiring ? " Expiring" : "Deleting")
                                 << " raw data point uri:" << uri.string() << " value"
                                 << (expiring || release.num_of_slices != 0 ? " for slice " + std::to_string(first_missing)
                                                                            : std::string())
                                 << " from redis not successful"
                                 << (missing > 1 ? " (" + std::to_string(missing) + " slices missing)" : std::string()));
    return false;
}

// Releases the slices from `first` to the end, one pipeline per batch. Writing and persisting send
// the first batch along with their own commands and call this for the remainder; deletion starts
// at slice 0. Client exceptions pass through, so each caller wraps the call and adds its own
// message.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::Release(
    const Uri& uri, const RawValueRelease& release, int32_t first) {
    // Built once outside the loop, so the text outlives the commands of every batch that use it.
    const std::string ttl = std::to_string(release.expire_time_ms);
    // The loop advances only after a complete batch. An empty release, or a `first` at or past the
    // last slice, sends nothing.
    for (int32_t at = first; !release.Empty() && at < SlicesOf(release);) {
        // The last batch is cut to what remains, so `at` ends exactly on the slice count and the
        // addition can't overflow even for a very large count.
        const int32_t count = std::min(kSliceBatch, SlicesOf(release) - at);
        std::deque<std::string> keys;
        std::vector<Command> commands;
        commands.reserve(static_cast<size_t>(count));
        AppendRelease(release, at, count, keys, ttl, commands);
        const std::vector<Reply> replies = m_redis_client->pipeline(commands);
        if (!ReleaseAnswered(uri, release, at, replies.data(), count)) return;
        at += count;
    }
}

// Sends everything in one pipeline and reads the replies by position: one SET per slice, then one
// PEXPIRE per slice if the value is to expire at once, then the first release batch. The order of
// appending is therefore the contract for checking. `slices` may be empty, which the pooled write
// uses to run just the release.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::WriteValueAndExpire(const Uri& uri, const Slices& slices,
                                                                                const ExpirePolicy& expire_policy,
                                                                                const RawValueRelease& release) {
    // front() on an empty vector is undefined, and `slices` is empty when only a release is asked
    // for.
    const std::string_view first_key = slices.empty() ? std::string_view() : slices.front().first;
    LOG4CPLUS_TRACE(m_logger, "Writing value slice with key: " << first_key << " (of " << slices.size()
                                                               << ") for data point uri: " << uri.string()
                                                               << " to Redis. Thread id:" << std::this_thread::get_id());
    const auto start = std::chrono::steady_clock::now();
    try {
        // Value and time to live in one command: a slice never exists without its expiry. Every
        // slice goes out in one pipelined step, sent from the caller's bytes, and the first batch
        // of the release with them.
        const bool with_ttl = expire_policy.expire_new && expire_policy.expire_new_time_ms > 0;
        // The commands refer to this text until the pipeline has run, so it is a named local and
        // not a temporary inside the loop. Without a positive time it stays unused.
        const std::string ttl = std::to_string(expire_policy.expire_new_time_ms);
        // Zero for an empty release makes AppendRelease add nothing and keeps `more` false below,
        // so no further test of the release is needed.
        const int32_t released = release.Empty() ? 0 : std::min(kSliceBatch, SlicesOf(release));
        std::vector<Command> commands;
        // Two commands per slice is the upper bound: a SET and, for a value that expires at once,
        // a PEXPIRE.
        commands.reserve(2 * slices.size() + static_cast<size_t>(released));
        for (const auto& [key, bytes] : slices)
            commands.push_back(with_ttl ? Command{"SET", key, bytes, "PX", ttl} : Command{"SET", key, bytes});
        // A new value that is to expire at once does so right after it is set.
        if (expire_policy.expire_new && !with_ttl)
            for (const auto& slice : slices) commands.push_back({"PEXPIRE", slice.first, "0"});
        // Index of the first release reply. Three slices that expire at once give 3 SET and 3
        // PEXPIRE commands, so the release replies start at 6; without the PEXPIREs they start at
        // 3.
        const size_t own = commands.size();
        std::deque<std::string> released_keys;
        const std::string release_ttl = std::to_string(release.expire_time_ms);
        AppendRelease(release, 0, released, released_keys, release_ttl, commands);
        const std::vector<Reply> replies = m_redis_client->pipeline(commands);
        // The release replies are looked at before those of the SETs, so missing old slices are
        // logged even when a SET was refused. `released` is tested first because ReleaseAnswered
        // with a count of 0 could answer true.
        const bool more = released > 0 && ReleaseAnswered(uri, release, 0, replies.data() + own, released);
        // The SETs were appended first, so replies 0 to slices.size() - 1 are theirs.
        for (size_t i = 0; i < slices.size(); ++i) ExpectOk(replies[i]);
        // Reached only when every SET was confirmed, so a refused write raises before any further
        // batch of the old value goes. It continues at slice `released`, the first one not yet
        // sent.
        if (more) Release(uri, release, released);
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Redis client error writing data point value for data point uri: " +
                                         uri.string() + HostText() + " What: " + e.what());
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    LOG4CPLUS_TRACE(m_logger, "Finished writing value slice with key: "
                                  << first_key << " (of " << slices.size() << ") for data point uri: " << uri.string()
                                  << " to Redis. Write time(ms): " << elapsed.count()
                                  << " Thread id:" << std::this_thread::get_id());
}

// Number of slices a value is cut into, rounded up. 10 bytes in slices of 4 give 2 + 1 = 3, 8
// bytes give 2, and an empty value still gives 1. A slice size of 0 means no slicing and gives 0,
// which the read methods accept as a count and treat as the single key of slice 0.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
int32_t QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                              REDISEXCEPTION>::RawSliceCount(size_t value_size,
                                                                             size_t slice_size) const {
    if (slice_size == 0) return 0;
    // Adding the remainder as 0 or 1 avoids the usual value_size + slice_size - 1, which could
    // overflow for a huge slice size.
    const size_t count = std::max<size_t>(1, value_size / slice_size + (value_size % slice_size != 0));
    // Capped before the cast, so a very large count can't wrap to a negative number.
    return static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
}

// A plain write is a releasing write with nothing to release: a default RawValueRelease has no key
// to work on.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
int32_t
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::WriteValueRaw(
    const Uri& uri, const std::string& key_name, const char* value, size_t value_size, size_t slice_size,
    const ExpirePolicy& expire_policy) {
    return WriteValueRawReleasing(uri, key_name, value, value_size, slice_size, expire_policy, RawValueRelease{});
}

// Cuts the value into views of the caller's memory and writes them either in one pipeline or as
// one pool task per slice. The result is the count that reading, persisting and deleting need
// later: 0 for an unsliced value, otherwise at least 1. `value` must stay valid and unchanged
// until the call returns; it isn't needed afterwards.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
int32_t QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                              REDISEXCEPTION>::WriteValueRawReleasing(const Uri& uri,
                                                                                      const std::string& key_name,
                                                                                      const char* value,
                                                                                      size_t value_size,
                                                                                      size_t slice_size,
                                                                                      const ExpirePolicy& expire_policy,
                                                                                      const RawValueRelease& release) {
    if (slice_size == 0) {
        // An unsliced value uses the same key as slice 0 of a sliced one, so counts 0 and 1 lead
        // to the same key. The key is a named local because the slice passed below only views it.
        const std::string key = ConstructKeySliceName(key_name, 0);
        WriteValueAndExpire(uri, {{key, REDISSTRINGVIEW(value, value_size)}}, expire_policy, release);
        return 0;
    }
    // At least one slice: an empty value is the single empty slice "_0", so it reads back.
    const auto count = static_cast<size_t>(RawSliceCount(value_size, slice_size));
    std::vector<std::string> keys;
    keys.reserve(count);  // the slices view these keys: never reallocated
    Slices slices;
    slices.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // For 10 bytes and a slice size of 4 the positions are 0, 4 and 8 with lengths 4, 4 and 2.
        // The count is rounded up from the value size, so position never passes the end and the
        // subtraction below can't wrap. An empty value gives position 0 and length 0.
        const size_t position = i * slice_size;
        keys.push_back(ConstructKeySliceName(key_name, static_cast<int32_t>(i)));
        slices.emplace_back(keys.back(), REDISSTRINGVIEW(value + position, std::min(slice_size, value_size - position)));
    }

    // The pool belongs to the current call's context and is looked up here on the calling thread;
    // without one, everything is sent from this thread.
    const std::shared_ptr<thread_pool> pool = QevVimoCallContext::GetThreadPool();
    LOG4CPLUS_TRACE(m_logger, "Are we using user provided thread pool for writing for data point uri: "
                                  << uri.string() << " " << YesNo(pool));
    if (!pool) {
        WriteValueAndExpire(uri, slices, expire_policy, release);
        return static_cast<int32_t>(count);
    }
    std::vector<std::future<bool>> futures;
    try {
        for (size_t i = 0; i < count; ++i) {
            // The task owns copies of the key, the address and the policy, and `self` keeps the
            // provider alive while it runs. The bytes are only a view into the caller's value,
            // which is why no path may leave this method before the tasks have ended.
            futures.push_back(pool->submit([self = this->shared_from_this(), uri, key = keys[i],
                                            bytes = slices[i].second, expire_policy] {
                self->WriteValueAndExpire(uri, {{key, bytes}}, expire_policy);
            }));
        }
    } catch (...) {
        // submit can throw after earlier slices were already queued. Destroying their futures
        // doesn't wait for them, so without this the caller could free `value` while a task still
        // reads it.
        WaitForAll(futures);
        throw;
    }
    // Only our own tasks are awaited (not the whole pool): no task reads `value` after this.
    WaitForAll(futures);
    for (auto& future : futures) future.get();  // the first failed slice, in slice order
    // With a pool the old value is released only here, after get() has confirmed each new slice.
    // If one failed, the exception leaves above and the old value stays untouched. The empty slice
    // list makes this call a pure release.
    if (!release.Empty()) WriteValueAndExpire(uri, {}, expire_policy, release);
    return static_cast<int32_t>(count);
}

// Takes the expiry off every slice and starts the release of an old value in the same pipeline.
// Returns true if at least one slice had a time to live that was removed, false if all were
// persistent already. A slice that no longer exists raises a storage error, because the value
// can't be read in full any more.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::PersistValueRaw(const Uri& uri, const std::string& key_name,
                                                                            int32_t num_of_slices,
                                                                            const RawValueRelease& release) {
    // Counts 0 and 1 both mean the single key of slice 0.
    const int32_t count = std::max<int32_t>(num_of_slices, 1);
    const std::vector<std::string> keys = SliceKeys(key_name, 0, count);
    const int32_t released = release.Empty() ? 0 : std::min(kSliceBatch, SlicesOf(release));
    std::vector<Command> commands;
    commands.reserve(keys.size() + static_cast<size_t>(released));
    for (const std::string& key : keys) commands.push_back({"PERSIST", key});
    std::deque<std::string> released_keys;
    const std::string release_ttl = std::to_string(release.expire_time_ms);
    AppendRelease(release, 0, released, released_keys, release_ttl, commands);
    // Remembered here and raised after the try block, so the loss of a slice gets its own message
    // and isn't mixed with the handling of client errors.
    int32_t gone = -1;  // the first slice that was not there
    bool cleared = false;
    try {
        const std::vector<Reply> replies = m_redis_client->pipeline(commands);
        // The PERSIST replies fill positions 0 to count - 1, so the release replies begin at
        // `count`.
        const bool more = released > 0 && ReleaseAnswered(uri, release, 0, replies.data() + count, released);
        // PERSIST answers 0 for a missing slice and for one that is persistent already (a value
        // persisted again in a recovery or a repair): only the missing ones are an error.
        std::vector<size_t> unchanged;
        // Replies 1, 0, 1 set `cleared` and leave unchanged = {1}; only slice 1 then needs a
        // closer look.
        for (size_t i = 0; i < keys.size(); ++i) {
            if (IntegerOf(replies[i]) == 1)
                cleared = true;
            else
                unchanged.push_back(i);
        }
        // The second round trip is made only when some PERSIST answered 0; the usual case of a
        // value with an expiry on all its slices needs one.
        if (!unchanged.empty()) {
            std::vector<Command> exists;
            exists.reserve(unchanged.size());
            for (const size_t i : unchanged) exists.push_back({"EXISTS", keys[i]});
            const std::vector<Reply> answers = m_redis_client->pipeline(exists);
            // answers[k] belongs to slice unchanged[k], not to slice k. The loop stops at the
            // first missing slice, the one named in the error.
            for (size_t k = 0; k < unchanged.size() && gone < 0; ++k)
                if (IntegerOf(answers[k]) == 0) gone = static_cast<int32_t>(unchanged[k]);
        }
        if (more) Release(uri, release, released);
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Making the value slices of data point uri: " + uri.string() +
                                         " under key " + key_name + " persistent failed." + HostText() +
                                         " What: " + e.what());
    }
    if (gone >= 0)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value slice with key: " + keys[static_cast<size_t>(gone)] +
                                   " for data point uri: " + uri.string() +
                                   " was gone when it was to be made persistent" +
                                   HostText());
    return cleared;
}

// Guards against a damaged slice count before memory is sized or sizes are trusted. All slices but
// the last are as long as the first, so the first length limits how many can fit into the largest
// value allowed. Counts 0 and 1 pass with any first length.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::CheckSliceCount(const Uri& uri, const std::string& key_name,
                                                                            int32_t num_of_slices,
                                                                            size_t first_length) const {
    constexpr size_t MAX_VALUE_SIZE = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    // An empty first slice is valid only as the whole of an empty value. With more slices it gets
    // its own message, as the general limit below would describe it poorly.
    if (first_length == 0 && num_of_slices > 1)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value of data point uri: " + uri.string() + " under key " + key_name +
                                   " names " + std::to_string(num_of_slices) + " slices, but its first slice " +
                                   ConstructKeySliceName(key_name, 0) + " is empty" + HostText());
    // Rounded up, since the last slice may be shorter. A first slice of 1048576 bytes allows
    // (2147483647 + 1048575) / 1048576 = 2048 slices. The test for 0 also keeps the division
    // defined.
    const size_t most = first_length == 0 ? 1 : (MAX_VALUE_SIZE + first_length - 1) / first_length;
    if (num_of_slices < 0 || static_cast<size_t>(num_of_slices) > most)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value of data point uri: " + uri.string() + " under key " + key_name +
                                   " names " + std::to_string(num_of_slices) + " slices, more than a value of at most " +
                                   std::to_string(MAX_VALUE_SIZE) + " bytes with a first slice of " +
                                   std::to_string(first_length) + " bytes can have" + HostText());
}

// Builds the exception and leaves the throw to the caller, so the end of the control flow is
// visible there. An absent slice is reported as an undefined data point, whereas slices that are
// present but don't fit together raise a storage error. The count only picks the trace text: 0
// speaks of the value, anything else of a slice.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
QevVimoDpUndefinedException
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::MissingSlice(
    const Uri& uri, const std::string& key, int32_t num_of_slices) const {
    if (num_of_slices == 0)
        LOG4CPLUS_TRACE(m_logger, "Value currently missing for data point uri: " << uri.string()
                                                                                << " in Redis for key slice:" << key);
    else
        LOG4CPLUS_TRACE(m_logger, "Value slice with key: " << key << " for data point uri: " << uri.string()
                                                           << " in Redis not found");
    return QEV_CREATE_EXCEPTION(QevVimoDpUndefinedException, uri.string());
}

// Checks the size replies of one batch and folds them into `sizes`. Returns the index within the
// batch of the first missing slice, or -1 if all are there; contradictory lengths raise. Batches
// must come in ascending order with the same `sizes`, since slices of later batches are compared
// with the first length stored by batch 0.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
int32_t
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::TakeSliceSizes(
    const Uri& uri, const std::string& key_name, int32_t num_of_slices, int32_t at, int32_t batch, const Reply* replies,
    SliceSizes& sizes) const {
    const int32_t count = std::max<int32_t>(num_of_slices, 1);
    // SizeCommands sends STRLEN and PTTL in pairs, so slice k of the batch has its length at 2k
    // and its time to live at 2k + 1: slice 3 reads replies 6 and 7.
    auto length_of = [&](int32_t k) { return IntegerOf(replies[2 * static_cast<size_t>(k)]); };
    auto time_to_live_of = [&](int32_t k) { return IntegerOf(replies[2 * static_cast<size_t>(k) + 1]); };
    // A slice that is no string (its STRLEN refused) is named here, not as the first key of the read.
    for (int32_t r = 0; r < 2 * batch; ++r)
        if (replies[r].type == Reply::Type::Error)
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Value slice with key: " + ConstructKeySliceName(key_name, at + r / 2) +
                                       " for data point uri: " + uri.string() + " cannot be read: " +
                                       replies[r].text + HostText());
    // Slice 0's length bounds the count before anything else is looked at.
    if (at == 0 && time_to_live_of(0) != kNoKey)
        CheckSliceCount(uri, key_name, num_of_slices, static_cast<size_t>(length_of(0)));
    // A slice of a sliced value is never empty; the one slice of a value may be.
    for (int32_t k = 0; k < batch; ++k)
        if (time_to_live_of(k) == kNoKey || (count > 1 && length_of(k) == 0)) return k;
    // A batch with a missing slice has returned before this pass, so `sizes` is still unchanged
    // when another attempt takes the same batch.
    for (int32_t k = 0; k < batch; ++k) {
        const auto length = static_cast<size_t>(length_of(k));
        // One expiring slice makes the whole value expiring, and later slices can't reset it. A
        // time to live of 0 counts, -1 doesn't.
        sizes.expiring = sizes.expiring || time_to_live_of(k) >= 0;
        const int32_t slice = at + k;
        // Stored before the comparison below, so slice 0 always matches itself. If the value has
        // one slice, it is both first and last.
        if (slice == 0) sizes.first = length;
        if (slice + 1 == count) sizes.last = length;
        // Every slice must be as long as the first, except the last, which may be shorter. Lengths
        // 4, 4, 2 pass; 4, 3, 2 raise at slice 1 and 4, 4, 5 at slice 2. The readers compute each
        // slice's offset as first * index, so an uneven slice would leave a gap or an overlap.
        if (slice + 1 == count ? length <= sizes.first : length == sizes.first) continue;
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value slices of data point uri: " + uri.string() + " under key " +
                                   key_name + " are inconsistent: first " + std::to_string(sizes.first) +
                                   " bytes, slice " + std::to_string(slice) + " of " + std::to_string(count) + " " +
                                   std::to_string(length) + " bytes" + HostText());
    }
    return -1;
}

// The order within each pair is what TakeSliceSizes counts on. PTTL is needed for more than the
// expiry: STRLEN answers 0 for a missing key as well as for an empty one, and only PTTL's -2 tells
// them apart.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::vector<Command>
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::SizeCommands(
    const std::vector<std::string>& keys) {
    std::vector<Command> commands;
    commands.reserve(2 * keys.size());
    for (const std::string& key : keys) {
        commands.push_back({"STRLEN", key});
        commands.push_back({"PTTL", key});
    }
    return commands;
}

// Collects the sizes of all slices batch by batch, without fetching any bytes, and returns only if
// every slice exists and the lengths agree. Each batch gets its own attempts under the read
// policy, so a slice that appears late in one batch doesn't cause the earlier batches to be read
// again.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
typename QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                               REDISEXCEPTION>::SliceSizes
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReadSliceSizes(
    const Uri& uri, const std::string& key_name, int32_t num_of_slices, const ReadPolicy& read_policy) {
    const int32_t count = std::max<int32_t>(num_of_slices, 1);
    SliceSizes sizes;
    for (int32_t at = 0; at < count; at += kSliceBatch) {
        const int32_t batch = std::min(kSliceBatch, count - at);
        const std::vector<std::string> keys = SliceKeys(key_name, at, batch);
        const std::vector<Command> commands = SizeCommands(keys);
        int32_t missing = -1;
        // Returning false means "not found" and leaves it to ReadWithAttempts whether to try
        // again. `missing` is reset by every attempt, so after a failure it names the slice the
        // last one lacked.
        const bool found = ReadWithAttempts(keys.front(), uri, read_policy, [&](REDISCLIENT& client) {
            const std::vector<Reply> replies = client.pipeline(commands);
            missing = TakeSliceSizes(uri, key_name, num_of_slices, at, batch, replies.data(), sizes);
            return missing < 0;
        });
        // The max keeps the index valid if no attempt got as far as setting `missing`; the first
        // key of the batch is named then.
        if (!found) throw MissingSlice(uri, keys[static_cast<size_t>(std::max(missing, 0))], num_of_slices);
    }
    return sizes;
}

// Reads sizes and bytes of a value in one go instead of asking for the sizes first. The replies to
// the size commands reach `place`, which checks them, gets the destination and says where each
// read's bytes belong. The count must be at least 1, as `window` is a divisor; ReadValueRawInto
// calls this with 2 to kSliceBatch slices.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ReadSlicesPlaced(const Uri& uri, const std::string& key_name, int32_t num_of_slices, const ReadPolicy& read_policy,
                     const std::function<char*(size_t size)>& destination) {
    using Span = zorv::redis::CommandClient::Span;
    const int32_t count = num_of_slices;
    const std::vector<std::string> keys = SliceKeys(key_name, 0, count);
    const std::vector<Command> commands = SizeCommands(keys);
    // The first window asks for the start of its slices only (GETRANGE), so it brings at most
    // kAwaitedBytes whatever their sizes; the rest of them follows once the sizes are known.
    const auto window = static_cast<size_t>(std::min(count, kFirstWindowSlices));
    // GETRANGE includes its end position. If kAwaitedBytes were 1000 and the window 4, part would
    // be 250: the heads ask for 0 to 249 and the tails for 250 to -1, the end of the value.
    const size_t part = REDISCLIENT::kAwaitedBytes / window;
    const std::string part_end = std::to_string(part - 1);
    const std::string part_start = std::to_string(part);
    std::vector<Command> reads;
    std::vector<int32_t> slice_of;  // of each read
    // Slices in the window are read twice, head and tail, the others once: count + window reads.
    reads.reserve(static_cast<size_t>(count) + window);
    slice_of.reserve(reads.capacity());
    // The reads stand in three blocks: heads of the window, tails of the window, then whole
    // slices. slice_of, the spans and the length check all work from these positions, so the
    // blocks must be changed together.
    for (size_t i = 0; i < window; ++i) reads.push_back({"GETRANGE", keys[i], "0", part_end});
    for (size_t i = 0; i < window; ++i) reads.push_back({"GETRANGE", keys[i], part_start, "-1"});
    for (size_t i = window; i < keys.size(); ++i) reads.push_back({"GET", keys[i]});
    // With a window of 4 and 6 slices, reads 0-3 and 4-7 both belong to slices 0-3, and reads 8
    // and 9 to slices 4 and 5. Subtracting the window is right for tails and whole slices alike.
    for (size_t k = 0; k < reads.size(); ++k)
        slice_of.push_back(static_cast<int32_t>(k < window ? k : k - window));

    SliceSizes sizes;
    char* target = nullptr;  // sized once, by the first attempt that found every slice
    // Kept outside `place` because the received lengths are compared with these spans once the
    // read is over.
    std::vector<Span> spans;
    int32_t missing = -1;
    // Can run once per attempt. An empty result says that a slice is missing, and the attempt then
    // ends as not found without a destination having been requested.
    auto place = [&](const std::vector<Reply>& replies) -> std::optional<std::vector<Span>> {
        // Fresh for each attempt, so an earlier one that failed halfway leaves no trace in the
        // sizes or the expiry.
        SliceSizes found;
        missing = TakeSliceSizes(uri, key_name, num_of_slices, 0, count, replies.data(), found);
        if (missing >= 0) return std::nullopt;
        // The caller's destination is requested once and kept for later attempts, which must then
        // find the same first and last length: the memory was sized for them, and larger slices
        // would run past its end.
        if (!target) {
            sizes = found;
            // All slices but the last have the first one's length: 4, 4, 2 give 4 * 2 + 2 = 10
            // bytes.
            target = destination(sizes.first * static_cast<size_t>(count - 1) + sizes.last);
        } else if (found.first != sizes.first || found.last != sizes.last) {
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Value slices of data point uri: " + uri.string() + " under key " +
                                       key_name + " changed while they were read" + HostText());
        }
        // Taken from the latest attempt, since the time to live may have changed since the one
        // that sized the destination.
        sizes.expiring = found.expiring;
        spans.clear();
        for (size_t k = 0; k < reads.size(); ++k) {
            const auto slice = static_cast<size_t>(slice_of[k]);
            char* const at = target + sizes.first * slice;
            const size_t length = slice + 1 == static_cast<size_t>(count) ? sizes.last : sizes.first;
            // Splits a slice between its two reads. With part 250, a slice of 600 bytes gives a
            // head of 250 and a tail of 350 behind it; one of 100 bytes gives a head of 100 and an
            // empty tail.
            const size_t head = std::min(length, part);
            if (k < window)
                spans.emplace_back(at, head);
            else if (k < 2 * window)
                spans.emplace_back(at + head, length - head);
            else
                spans.emplace_back(at, length);
        }
        return spans;
    };
    // An attempt succeeds only if each read brought exactly the length of its span. A false result
    // may lead to another attempt, which fills the same destination again from the start; an
    // exception ends the read.
    const bool found = ReadWithAttempts(keys.front(), uri, read_policy, [&](REDISCLIENT& client) {
        const auto lengths = client.read_each_into(commands, reads, window, place);
        // No lengths means that `place` found a slice missing and has already recorded which one.
        if (!lengths) return false;
        for (size_t k = 0; k < reads.size(); ++k) {
            const std::optional<size_t>& length = (*lengths)[k];
            // An empty optional is never equal to a number, so a nil reply always goes on to the
            // checks below.
            if (length == spans[k].second) continue;
            // GETRANGE answers "" for a key that is gone: a slice that expired since its size was read.
            if (!length || (k < 2 * window && *length < spans[k].second)) {
                // Recorded for the exception after the last attempt. A vanished slice can't slip
                // through as an empty one: with several slices none has length 0, so its head
                // expects at least one byte.
                missing = slice_of[k];
                return false;
            }
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Value slice with key: " + keys[static_cast<size_t>(slice_of[k])] +
                                       " for data point uri: " + uri.string() + " holds " + std::to_string(*length) +
                                       " bytes, expected " + std::to_string(spans[k].second) + HostText());
        }
        return true;
    });
    if (!found) throw MissingSlice(uri, keys[static_cast<size_t>(std::max(missing, 0))], num_of_slices);
    return sizes.expiring;
}

// Fills `target` from sizes that ReadSliceSizes has already verified, one batch per pipeline on
// the calling thread. `target` must hold first * (count - 1) + last bytes. If this raises, the
// batches before the failure have already been written there.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ReadSlicesInto(const Uri& uri, const std::string& key_name,
                                                                           int32_t num_of_slices,
                                                                           const SliceSizes& sizes,
                                                                           const ReadPolicy& read_policy,
                                                                           char* target) {
    const int32_t count = std::max<int32_t>(num_of_slices, 1);
    for (int32_t at = 0; at < count; at += kSliceBatch) {
        const int32_t batch = std::min(kSliceBatch, count - at);
        const std::vector<std::string> keys = SliceKeys(key_name, at, batch);
        // The views point into `keys`, which isn't changed for the rest of this iteration.
        const std::vector<std::string_view> views(keys.begin(), keys.end());
        std::vector<zorv::redis::CommandClient::Span> spans;
        spans.reserve(keys.size());
        // Each slice gets its own range, so nothing has to be joined afterwards. With first 4,
        // last 2 and 3 slices the ranges start at 0, 4 and 8 and the third is 2 bytes long.
        for (int32_t slice = at; slice < at + batch; ++slice)
            spans.emplace_back(target + sizes.first * static_cast<size_t>(slice),
                               slice + 1 == count ? sizes.last : sizes.first);
        std::vector<std::optional<size_t>> lengths;
        int32_t missing = -1;
        const bool found = ReadWithAttempts(keys.front(), uri, read_policy, [&](REDISCLIENT& client) {
            lengths = client.get_each_into(views, spans);
            // An empty optional stands for a key that isn't there; a slice of length 0 would have
            // a value. The first absent one decides, and the whole batch is read again if another
            // attempt follows.
            const auto absent = std::find(lengths.begin(), lengths.end(), std::nullopt);
            missing = absent == lengths.end() ? -1 : static_cast<int32_t>(absent - lengths.begin());
            return missing < 0;
        });
        if (!found) throw MissingSlice(uri, keys[static_cast<size_t>(std::max(missing, 0))], num_of_slices);
        // Every length has a value here, since a missing slice has thrown above. A differing
        // length isn't tried again: it contradicts the sizes the memory was laid out for, so it
        // raises.
        for (int32_t k = 0; k < batch; ++k) {
            if (*lengths[static_cast<size_t>(k)] == spans[static_cast<size_t>(k)].second) continue;
            QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                                   "Redis error:Value slice with key: " + keys[static_cast<size_t>(k)] +
                                       " for data point uri: " + uri.string() + " holds " +
                                       std::to_string(*lengths[static_cast<size_t>(k)]) + " bytes, expected " +
                                       std::to_string(spans[static_cast<size_t>(k)].second) + HostText());
        }
    }
}

// Reads into a string by letting the callback size it. The pointer handed out stays valid because
// the string isn't touched again until the read has ended. Whether the value expires is dropped
// here; callers who need that use ReadValueRawInto.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
std::string
QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::ReadValueRaw(
    const Uri& uri, const std::string& key_name, int32_t num_of_slices, ReadPolicy read_policy) {
    std::string bytes;
    ReadValueRawInto(uri, key_name, num_of_slices, read_policy, [&](size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    return bytes;
}

// Reads one slice straight into its place; this is the body of the pooled read tasks. Tasks can
// run side by side because each gets a range of its own.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::ReadSliceInto(const Uri& uri, const std::string& key,
                                                                          ReadPolicy read_policy, char* destination,
                                                                          size_t expected) {
    std::optional<size_t> length;
    // The returned flag isn't needed: `length` keeps the outcome of the last attempt and is empty
    // exactly when the slice wasn't found.
    ReadWithAttempts(key, uri, read_policy, [&](REDISCLIENT& client) {
        return (length = client.get_into(key, destination, expected)).has_value();
    });
    // The count of 1 only selects the trace text that names the slice's key.
    if (!length) throw MissingSlice(uri, key, 1);
    if (*length != expected)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Redis error:Value slice with key: " + key + " for data point uri: " + uri.string() +
                                   " holds " + std::to_string(*length) + " bytes, expected " +
                                   std::to_string(expected) + HostText());
}

// Reads a value held in a single key. Its size isn't known beforehand, so the bytes are received
// into a reply first and copied once the destination has been sized. That costs a copy but saves a
// separate request for the length.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ReadOneSliceInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices, const ReadPolicy& read_policy,
                     const std::function<char*(size_t size)>& destination) {
    const std::string key = ConstructKeySliceName(key_name, 0);
    std::vector<Reply> replies;
    const bool found = ReadWithAttempts(key, uri, read_policy, [&](REDISCLIENT& client) {
        // GET comes before PTTL on purpose: if the key expires between the two, the bytes are
        // already here and PTTL's -2 still tells that the value was an expiring one.
        replies = client.pipeline({{"GET", key}, {"PTTL", key}});
        // A nil reply means the key is missing and counts as not found. An error reply, for
        // example for a key that holds no string, raises instead.
        return Checked(replies[0]).type == Reply::Type::String;
    });
    if (!found) throw MissingSlice(uri, key, num_of_slices);
    const std::string& bytes = replies[0].text;
    // Called for an empty value too, so the caller learns of size 0 and doesn't keep an earlier
    // content.
    char* target = destination(bytes.size());
    // For size 0 the destination may be a null pointer, which memcpy doesn't permit even when it
    // copies nothing.
    if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
    // A slice that expired right after its GET had a time to live too.
    return IntegerOf(replies[1]) != kNoTimeToLive;
}

// Chooses how a value is read: one key directly, up to kSliceBatch slices in a combined read, and
// otherwise the sizes first and then the bytes, by pool or batch by batch. Returns true if the
// value has a time to live. `destination` receives the total size and must return memory that
// stays valid until the call ends; after an exception its content may be partly filled.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
bool QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW, REDISEXCEPTION>::
    ReadValueRawInto(const Uri& uri, const std::string& key_name, int32_t num_of_slices, ReadPolicy read_policy,
                     const std::function<char*(size_t size)>& destination) {
    // Without this check a negative count would pass the <= 1 test below and be read as a single
    // slice.
    if (num_of_slices < 0)
        QEV_VIMO_LOG_AND_RAISE(m_logger, QevVimoStorageError,
                               "Invalid number of slices. Should be >= 0 for data point uri: " + uri.string());
    if (num_of_slices <= 1) return ReadOneSliceInto(uri, key_name, num_of_slices, read_policy, destination);
    const std::shared_ptr<thread_pool> pool = QevVimoCallContext::GetThreadPool();
    LOG4CPLUS_TRACE(m_logger, "Are we using user provided thread pool for reading for data point uri: "
                                  << uri.string() << " " << YesNo(pool));
    // The combined read puts all its commands into one exchange, so it is limited to values that
    // fit into one batch. With a pool the slices are read by separate tasks, which need the sizes
    // beforehand to know their places.
    if (!pool && num_of_slices <= kSliceBatch)
        return ReadSlicesPlaced(uri, key_name, num_of_slices, read_policy, destination);
    // Slices are never rewritten (a new value gets a new key), so the sizes read first hold. The
    // value is sized only once every slice is known to exist: a record naming slices that are not
    // there costs no memory.
    const SliceSizes sizes = ReadSliceSizes(uri, key_name, num_of_slices, read_policy);
    const int32_t count = std::max<int32_t>(num_of_slices, 1);
    char* target = destination(sizes.first * static_cast<size_t>(count - 1) + sizes.last);
    if (!pool) {
        ReadSlicesInto(uri, key_name, num_of_slices, sizes, read_policy, target);
        return sizes.expiring;
    }
    // The tasks write into the caller's memory: every one has ended before this returns or raises.
    std::vector<std::future<bool>> futures;
    futures.reserve(static_cast<size_t>(count));
    try {
        for (int32_t i = 0; i < count; ++i) {
            // `this` and `uri` are captured without a copy, unlike in the pooled write. That holds
            // only because both ways out of this method wait for the tasks first. The place is
            // computed on submission: with a first length of 4, slice 2 goes to target + 8.
            futures.push_back(pool->submit([this, &uri, key = ConstructKeySliceName(key_name, i), read_policy,
                                            place = target + sizes.first * static_cast<size_t>(i),
                                            length = i + 1 == count ? sizes.last : sizes.first] {
                ReadSliceInto(uri, key, read_policy, place, length);
            }));
        }
    } catch (...) {
        // If submit throws, the tasks already queued still write to `target` and use `uri`, so
        // they must finish before the exception leaves.
        WaitForAll(futures);
        throw;
    }
    WaitForAll(futures);
    for (auto& future : futures) future.get();  // the first failed slice, in slice order
    return sizes.expiring;
}

// Releases all slices of a value that has no successor, from slice 0 on. A positive time lets them
// expire after it, otherwise they are deleted. Slices that are already gone only cause a warning,
// so deleting the same value twice doesn't raise; a client error does.
template <class REDISCLIENT, class REDISSUBSCRIBER, class REDISSTRINGVIEW, class REDISEXCEPTION>
void QevVimoAgnosticRedisDataPointProvider<REDISCLIENT, REDISSUBSCRIBER, REDISSTRINGVIEW,
                                           REDISEXCEPTION>::DeleteValueRaw(const Uri& uri, const std::string& key_name,
                                                                           int32_t num_of_slices,
                                                                           int64_t expire_time_ms) {
    try {
        // A grace time is kept for unsliced values too: never turned into a deletion at once.
        Release(uri, RawValueRelease{key_name, num_of_slices, expire_time_ms});
    } catch (const REDISEXCEPTION& e) {
        QEV_VIMO_RAISE_REDIS_FAILURE(m_logger, e,
                                     "Redis error:Error deleting/expiring data point uri: " + uri.string() +
                                         " raw values. " + HostText() + " What:" + e.what());
    }
}

// The member templates are defined in this source file and not in the header, so other sources can
// link to them only if they are instantiated here for each provider type. A new method needs an
// entry in this list, and a changed signature must be changed here as well, or the build fails.
#define QEV_VIMO_INSTANTIATE_RAW_VALUES(Provider, Client)                                                              \
    template void Provider::AppendRelease(const RawValueRelease&, int32_t, int32_t, std::deque<std::string>&,         \
                                          const std::string&, std::vector<zorv::redis::Command>&);                    \
    template bool Provider::ReleaseAnswered(const zorv::kesh::Uri&, const RawValueRelease&, int32_t,                   \
                                            const zorv::redis::Reply*, int32_t);                                      \
    template void Provider::Release(const zorv::kesh::Uri&, const RawValueRelease&, int32_t);                          \
    template void Provider::WriteValueAndExpire(const zorv::kesh::Uri&, const Slices&, const ExpirePolicy&,            \
                                                const RawValueRelease&);                                              \
    template int32_t Provider::RawSliceCount(size_t, size_t) const;                                                   \
    template int32_t Provider::WriteValueRaw(const zorv::kesh::Uri&, const std::string&, const char*, size_t, size_t,  \
                                             const ExpirePolicy&);                                                    \
    template int32_t Provider::WriteValueRawReleasing(const zorv::kesh::Uri&, const std::string&, const char*, size_t, \
                                                      size_t, const ExpirePolicy&, const RawValueRelease&);           \
    template bool Provider::PersistValueRaw(const zorv::kesh::Uri&, const std::string&, int32_t,                       \
                                            const RawValueRelease&);                                                  \
    template void Provider::CheckSliceCount(const zorv::kesh::Uri&, const std::string&, int32_t, size_t) const;       \
    template QevVimoDpUndefinedException Provider::MissingSlice(const zorv::kesh::Uri&, const std::string&, int32_t)   \
        const;                                                                                                        \
    template int32_t Provider::TakeSliceSizes(const zorv::kesh::Uri&, const std::string&, int32_t, int32_t, int32_t,    \
                                              const zorv::redis::Reply*, SliceSizes&) const;                          \
    template std::vector<zorv::redis::Command> Provider::SizeCommands(const std::vector<std::string>&);                \
    template Provider::SliceSizes Provider::ReadSliceSizes(const zorv::kesh::Uri&, const std::string&, int32_t,        \
                                                           const ReadPolicy&);                                        \
    template bool Provider::ReadSlicesPlaced(const zorv::kesh::Uri&, const std::string&, int32_t, const ReadPolicy&,   \
                                             const std::function<char*(size_t)>&);                                    \
    template void Provider::ReadSlicesInto(const zorv::kesh::Uri&, const std::string&, int32_t, const SliceSizes&,     \
                                           const ReadPolicy&, char*);                                                 \
    template std::string Provider::ReadValueRaw(const zorv::kesh::Uri&, const std::string&, int32_t, ReadPolicy);     \
    template void Provider::ReadSliceInto(const zorv::kesh::Uri&, const std::string&, ReadPolicy, char*, size_t);      \
    template bool Provider::ReadOneSliceInto(const zorv::kesh::Uri&, const std::string&, int32_t, const ReadPolicy&,    \
                                             const std::function<char*(size_t)>&);                                    \
    template bool Provider::ReadValueRawInto(const zorv::kesh::Uri&, const std::string&, int32_t, ReadPolicy,          \
                                             const std::function<char*(size_t)>&);                                    \
    template void Provider::DeleteValueRaw(const zorv::kesh::Uri&, const std::string&, int32_t, int64_t);
// Stands at the end because the definitions of all listed members have to be known at this point.
QEV_VIMO_FOR_EACH_REDIS_PROVIDER(QEV_VIMO_INSTANTIATE_RAW_VALUES)

}  // namespace zorv::vimo::impl
