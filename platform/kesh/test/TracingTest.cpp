/*
 * Checks how spans get their ids and parents, how the active span follows scopes and threads, the
 * traceparent text, the end observer and the providers. The fixture's observer gathers the names
 * of ended spans for the tests to compare. Observer and provider are process-wide, so each test
 * must leave them cleared for the next. The active span is shared state of the thread too, which
 * is why tests that set one do so inside a ScopedActiveSpan.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesh/Tracing.h"

using namespace zorv::kesh::tracing;

namespace {

ScopeManager& scopes() { return ScopeManagerFactory::getScopeManager(); }

// "00-" 32 hex "-" 16 hex "-" 2 hex, lower case.
bool looksLikeTraceparent(const std::string& text) {
    if (text.size() != 55) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The dashes follow from the field widths: 2, then 2 + 1 + 32 = 35, then 35 + 1 + 16 = 52.
        const bool dash = i == 2 || i == 35 || i == 52;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text.compare(0, 2, "00") == 0;
}

// Collects the names of ended spans; unhooks itself and restores the provider afterwards.
class TracingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this, so it must be unhooked before the fixture is destroyed. It
        // runs on whichever thread calls End(), hence the lock.
        SetSpanEndObserver([this](const Span& span) {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_.push_back(span.GetName());
        });
    }
    void TearDown() override {
        SetSpanEndObserver(nullptr);
        // Null brings back the no-op provider.
        SetTracerProvider(nullptr);
    }
    std::vector<std::string> ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ended_;
};

}  // namespace

TEST_F(TracingTest, WithoutActiveSpanStartsSampledRoot) {
    // A span left active on this thread would turn the new span into a child and spoil the checks
    // below.
    ASSERT_EQ(scopes().activeSpan(), nullptr);
    const auto span = startSpan("lib", "op", false);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(scopes().activeSpan(), nullptr);
    EXPECT_TRUE(span->GetContext().IsValid());
    EXPECT_TRUE(span->GetContext().IsSampled());
    EXPECT_FALSE(span->HasParent());
    EXPECT_EQ(span->GetName(), "op");
    EXPECT_EQ(span->GetLibraryName(), "lib");
    EXPECT_EQ(span->GetKind(), SpanKind::kInternal);
    const auto other = startSpan("lib", "op", false);
    // With no parent to inherit from, each root draws its own trace id.
    EXPECT_NE(other->GetContext().trace_id(), span->GetContext().trace_id());
}

TEST_F(TracingTest, ChildSharesTraceAndNamesActiveSpanAsParent) {
    const auto root = startRootSpan("root");
    ScopedActiveSpan active(root);
    ASSERT_EQ(scopes().activeSpan(), root);

    // Only the trace id and flags come from the parent; the kind is the caller's and the span id
    // is new.
    const auto child = startSpan("lib", "child", false, SpanKind::kClient);
    EXPECT_EQ(child->GetContext().trace_id(), root->GetContext().trace_id());
    EXPECT_NE(child->GetContext().span_id(), root->GetContext().span_id());
    EXPECT_EQ(child->GetParentSpanId(), root->GetContext().span_id());
    EXPECT_EQ(child->GetContext().trace_flags(), root->GetContext().trace_flags());
    EXPECT_EQ(child->GetKind(), SpanKind::kClient);
    // Starting the child with make_active false must not have replaced root.
    EXPECT_EQ(scopes().activeSpan(), root);

    // The parent as seen by the far side, through the wire text.
    const auto parent = parseTraceparent(serializeSpan(root));
    ASSERT_TRUE(parent);
    EXPECT_EQ(child->GetParentSpanId(), parent->span_id());
}

TEST_F(TracingTest, MakeActiveAndScopesNest) {
    const auto root = startRootSpan("root");
    {
        ScopedActiveSpan outer(root);
        // This replaces root as the active span, so the grandchild below hangs under child and not
        // under root.
        const auto child = startSpan("lib", "child", true);
        EXPECT_EQ(scopes().activeSpan(), child);
        const auto grandchild = startSpan("lib", "grandchild", false);
        EXPECT_EQ(grandchild->GetParentSpanId(), child->GetContext().span_id());
        {
            // A null scope hides the active span for its duration; a span started inside it would
            // be a root.
            ScopedActiveSpan none(nullptr);
            EXPECT_EQ(scopes().activeSpan(), nullptr);
        }
        EXPECT_EQ(scopes().activeSpan(), child);
    }
    // The outer scope restores what was active before it began, even though child had replaced
    // root in the meantime.
    EXPECT_EQ(scopes().activeSpan(), nullptr);
}

// The hot-path check: false exactly while no thread holds a span (every thread here restores its
// scopes before it ends).
TEST_F(TracingTest, AnyActiveFollowsTheThreadsThatHoldASpan) {
    EXPECT_FALSE(ScopeManager::anyActive());
    {
        ScopedActiveSpan active(startRootSpan("root"));
        EXPECT_TRUE(ScopeManager::anyActive());
        startSpan("lib", "replaces the active one", true);  // span to span: still one thread
        {
            // With its span hidden this thread no longer counts as holding one, and no other
            // thread does, so the answer drops to false.
            ScopedActiveSpan none(nullptr);
            EXPECT_FALSE(ScopeManager::anyActive());
            // A plain bool is enough: the worker writes it and this thread reads it only after
            // join(), which orders the two.
            bool seen_by_worker = false;
            std::thread worker([&] {
                ScopedActiveSpan own(startRootSpan("worker-root"));
                seen_by_worker = ScopeManager::anyActive();
            });
            worker.join();
            EXPECT_TRUE(seen_by_worker);
            // The worker's scope ended before join() returned, so its span no longer counts.
            EXPECT_FALSE(ScopeManager::anyActive());
        }
        EXPECT_TRUE(ScopeManager::anyActive());
    }
    EXPECT_FALSE(ScopeManager::anyActive());
}

TEST_F(TracingTest, ActiveSpanIsPerThread) {
    const auto root = startRootSpan("root");
    ScopedActiveSpan active(root);
    // Preset to root so that the null check below passes only if the worker really read an empty
    // active span of its own.
    std::shared_ptr<Span> seen_by_worker = root;
    std::shared_ptr<Span> worker_span;
    std::thread worker([&] {
        seen_by_worker = scopes().activeSpan();
        ScopedActiveSpan own(startRootSpan("worker-root"));
        worker_span = startSpan("lib", "worker-child", false);
    });
    worker.join();
    EXPECT_EQ(seen_by_worker, nullptr);
    // The worker's child belongs to the trace of worker-root, which shows that root did not leak
    // across threads.
    EXPECT_NE(worker_span->GetContext().trace_id(), root->GetContext().trace_id());
    EXPECT_TRUE(worker_span->HasParent());
    EXPECT_EQ(scopes().activeSpan(), root);
}

TEST_F(TracingTest, IdsAreRandomAcrossSpansAndThreads) {
    std::set<SpanId> span_ids;
    for (int i = 0; i < 1000; ++i) {
        // A repeated id would leave the set smaller than 1000. With 64-bit random ids that is
        // about 500,000 pairs against 2^64 values, so a chance failure is not a practical concern.
        span_ids.insert(startRootSpan("s")->GetContext().span_id());
    }
    EXPECT_EQ(span_ids.size(), 1000u);

    // Each thread seeds its own generator: equal seeds would give equal first ids.
    TraceId first{}, second{};
    std::thread a([&] { first = startRootSpan("a")->GetContext().trace_id(); });
    std::thread b([&] { second = startRootSpan("b")->GetContext().trace_id(); });
    a.join();
    b.join();
    EXPECT_NE(first, second);
}

TEST_F(TracingTest, SerializesAsTraceparentAndRoundTrips) {
    EXPECT_EQ(serializeSpan(nullptr), "");

    const auto span = startRootSpan("s");
    const std::string text = serializeSpan(span);
    EXPECT_TRUE(looksLikeTraceparent(text)) << text;
    // The flags start at offset 53, and a root span is sampled, hence "01".
    EXPECT_EQ(text.substr(53), "01");
    const auto parsed = parseTraceparent(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, span->GetContext());

    const std::string known = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00";
    const auto context = parseTraceparent(known);
    ASSERT_TRUE(context);
    // Bytes keep the order of the text: the trace id starts with "4b" and ends with "36", and the
    // span id ends with "b7".
    EXPECT_EQ(context->trace_id()[0], 0x4b);
    EXPECT_EQ(context->trace_id()[15], 0x36);
    EXPECT_EQ(context->span_id()[7], 0xb7);
    EXPECT_FALSE(context->IsSampled());
    // A span built from the parsed context must give back the same text, including the "00" flags
    // that a locally started root would not have.
    const auto remote = std::make_shared<Span>("", "s", *context, SpanId{}, SpanKind::kServer);
    EXPECT_EQ(serializeSpan(remote), known);
}

TEST_F(TracingTest, RejectsMalformedTraceparent) {
    // After the empty text, each case spoils one thing in a valid text: length 54, length 56,
    // version "01", upper-case digits, a wrong separator at offset 35, the non-hex digit "g", a
    // zero trace id and a zero span id.
    const char* cases[] = {
        "",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-011",
        "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
        "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01",
        "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parseTraceparent(text)) << text;
    }
}

TEST_F(TracingTest, ObserverSeesEachSpanEndOnce) {
    const auto span = startSpan("lib", "work", false);
    EXPECT_FALSE(span->IsEnded());
    EXPECT_FALSE(span->GetEndTime());
    EXPECT_TRUE(ended().empty());

    std::vector<std::thread> enders;
    for (int i = 0; i < 4; ++i) {
        // Four threads race to end one span; the span's mutex lets one of them set the end time
        // and call the observer.
        enders.emplace_back([&] { span->End(); });
    }
    for (auto& t : enders) {
        t.join();
    }
    span->End();
    EXPECT_TRUE(span->IsEnded());
    ASSERT_TRUE(span->GetEndTime());
    // Equality is allowed because the clock may not have advanced between the two readings.
    EXPECT_GE(*span->GetEndTime(), span->GetStartTime());
    EXPECT_EQ(ended(), std::vector<std::string>{"work"});

    SetSpanEndObserver(nullptr);
    // With the observer removed the span still ends, but the collected list must stay as it was.
    startSpan("lib", "unobserved", false)->End();
    EXPECT_EQ(ended(), std::vector<std::string>{"work"});
}

TEST_F(TracingTest, DefaultProviderIsNoop) {
    const auto tracer = GetTracerProvider()->GetTracer("lib", "1.0", "");
    ASSERT_NE(tracer, nullptr);
    const auto span = tracer->StartSpan("noop");
    ASSERT_NE(span, nullptr);
    EXPECT_FALSE(span->GetContext().IsValid());
    EXPECT_EQ(serializeSpan(span), "");
    span->End();
    EXPECT_TRUE(span->IsEnded());
    // End() recorded the time but skipped the observer, because the context is invalid.
    EXPECT_TRUE(ended().empty());

    // A no-op span is no parent: what starts under it is a root.
    ScopedActiveSpan active(span);
    const auto root = startSpan("lib", "root", false);
    EXPECT_TRUE(root->GetContext().IsValid());
    EXPECT_FALSE(root->HasParent());
}

TEST_F(TracingTest, RecordingProviderStartsChildrenOfActiveSpan) {
    SetTracerProvider(std::make_shared<RecordingTracerProvider>());
    // startRootSpan does not go through the provider, so this span is valid whichever provider is
    // set.
    const auto root = startRootSpan("root");
    ScopedActiveSpan active(root);
    const auto tracer = GetTracerProvider()->GetTracer("lib");
    const auto span = tracer->StartSpan("traced", SpanKind::kProducer);
    EXPECT_EQ(span->GetParentSpanId(), root->GetContext().span_id());
    EXPECT_EQ(span->GetLibraryName(), "lib");
    EXPECT_EQ(span->GetKind(), SpanKind::kProducer);
    span->End();
    // Root has not ended yet, so just the traced span is in the list.
    EXPECT_EQ(ended(), std::vector<std::string>{"traced"});

    SetTracerProvider(nullptr);
    // Root is still active here, yet the no-op tracer ignores it and gives an invalid context.
    EXPECT_FALSE(GetTracerProvider()->GetTracer("lib")->StartSpan("x")->GetContext().IsValid());
}
