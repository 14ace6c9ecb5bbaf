#pragma once

// What tests may do to a home page state that the program itself does only inside its flows:
// set fields directly, as a state update does (one notification, the mixer told of a new room).
//
//     StatePeer::setState(*state, [](StatePeer::Fields& s) { s.hotKey = HotKeyBinding::defaultBinding(); });

#include "app/connection/voice_home_page_state.h"

#include <utility>

namespace tesselvoice {

class VoiceHomePageStateTestPeer {
public:
    using Fields = VoiceHomePageState::Fields;

    template <class F>
    static void setState(VoiceHomePageState& state, F&& change)
    {
        state.setState(std::forward<F>(change));
    }
};

namespace test {
using StatePeer = VoiceHomePageStateTestPeer;
} // namespace test

} // namespace tesselvoice
