#pragma once
// The subscription of one data point channel by a provider whose subscription thread subscribes
// channels some time after they are asked for: from the channel's first listener of the process
// until its last one left, across the losses of the subscriber connection.
//
// The provider asks its subscription thread for a SUBSCRIBE when the channel gains its first
// listener, and for an UNSUBSCRIBE once its last listener left (the release); the thread sends
// them in that order on its one connection, and a new connection subscribes again only the
// channels whose last request was a SUBSCRIBE. Each subscription of the channel has a generation
// of its own (a new one after every release), which its SUBSCRIBE carries and its confirmation
// reports. The channel is live, every message published on it from then on reaching its
// listeners, once the confirmation of the current generation came: a confirmation of an earlier
// one says nothing, since the server may run the release's UNSUBSCRIBE after it. A listener that
// subscribes again to a channel being released therefore waits, as a first one does, for a
// SUBSCRIBE sent after the UNSUBSCRIBE, and joins from there (qevVimoJoin.h): the messages of the
// released subscription still on their way find no listener (the provider's lists), or a data
// point with nobody joining yet, and go.
//
// Every (state, input) pair has one decision; Released is the state of a channel the provider
// keeps no entry for (it forgets a released channel at once: nothing stays per released channel).
//
//   input          state                    decision
//   Need(g)        Released                 Subscribing(g); subscribe
//                  any other                refused: the channel has listeners, nothing changes
//   Release        Released                 ignored: released already
//                  any other                Released; unsubscribe (a wait given up is forgotten)
//   Confirmed(g')  Subscribing(g), g' = g   Live; live (the waiters go on)
//                  GaveUp(g), g' = g        Live; live, and its listeners catch up
//                  g' != g, Live, Released  ignored: a subscription released since, or confirmed already
//   Failed         Live                     Subscribing: the next connection confirms it again
//                  any other                ignored (GaveUp stays: its listeners catch up once it is
//                                           live, whether or not the reconnection's catch-up came first)
//   GiveUp         Subscribing              GaveUp: a Subscribe stopped waiting (its time ran out, it
//                                           runs inside a callback, or the subscriber is down): its
//                                           listeners catch up once the channel is live
//                  any other                ignored: live meanwhile, released, or given up already
//
// No I/O, no lock: the owner feeds the inputs under its own mutex and does what the outputs say.

#include <cstdint>

namespace zorv::vimo {

class QevVimoChannelSubscription {
public:
    enum class State { Released, Subscribing, GaveUp, Live };

    // What the owner does after an input.
    struct Step {
        bool subscribe = false;    // queue SUBSCRIBE of generation()
        bool unsubscribe = false;  // queue UNSUBSCRIBE
        bool live = false;         // the channel is live now: wake whoever waits for it
        bool catch_up = false;     // and catch its listeners up (a Subscribe had stopped waiting)
    };

    State state() const { return m_state; }
    uint64_t generation() const { return m_generation; }

    Step Need(uint64_t generation) {
        if (m_state != State::Released) return {};
        m_state = State::Subscribing;
        m_generation = generation;
        Step step;
        step.subscribe = true;
        return step;
    }
    Step Release() {
        if (m_state == State::Released) return {};
        m_state = State::Released;
        Step step;
        step.unsubscribe = true;
        return step;
    }
    Step Confirmed(uint64_t generation) {
        if (generation != m_generation || (m_state != State::Subscribing && m_state != State::GaveUp)) return {};
        Step step;
        step.live = true;
        step.catch_up = m_state == State::GaveUp;
        m_state = State::Live;
        return step;
    }
    void Failed() {
        if (m_state == State::Live) m_state = State::Subscribing;
    }
    void GiveUp() {
        if (m_state == State::Subscribing) m_state = State::GaveUp;
    }

private:
    State m_state = State::Released;
    uint64_t m_generation = 0;
};

}  // namespace zorv::vimo
