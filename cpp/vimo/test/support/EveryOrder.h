#pragma once
// Every order of a model's actions, up to the bound the model's actions have: a depth-first walk
// from a start state that visits each state once (by the world's Key()), checks every end (no
// action enabled) and stops at the first fault. The model derives from EveryOrder (CRTP) and
// gives Enabled(world), Apply(world, action) and Check(world), which reports a fault by Fail; a
// free NameOf(action) names an action in the trail of a fault.

#include <string>
#include <vector>

namespace zorv::vimo::testing {

template <class Model, class World, class Action, class Seen>
class EveryOrder {
public:
    size_t States() const { return m_seen.size(); }
    size_t Ends() const { return m_ends; }

protected:
    void Explore(const World& world) {
        if (!m_fault.empty() || !m_seen.insert(world.Key()).second) return;
        Model& model = static_cast<Model&>(*this);
        const std::vector<Action> actions = model.Enabled(world);
        if (actions.empty()) {
            ++m_ends;
            model.Check(world);
            return;
        }
        for (Action action : actions) {
            World next = world;
            const size_t trail = m_trail.size();
            m_trail += std::string(NameOf(action)) + " ";
            model.Apply(next, action);
            Explore(next);
            m_trail.resize(trail);
            if (!m_fault.empty()) return;
        }
    }
    // The first fault only, with what the caller says of the run.
    void Fail(const std::string& what) {
        if (m_fault.empty()) m_fault = what + "; actions: " + m_trail;
    }
    const std::string& Fault() const { return m_fault; }

private:
    Seen m_seen;
    std::string m_trail;
    std::string m_fault;
    size_t m_ends = 0;
};

}  // namespace zorv::vimo::testing
