#pragma once
// What the music and the click render callbacks share: each holds the module
// that owns its voice pool only weakly, so the audio graph (which the module
// owns) never keeps it alive, and each call holds an owning reference for its
// own length only.

#include <cstdint>
#include <memory>

namespace varnelo::synth::detail {

// Calls `render(module)` while the module lives and clears `isSilence`; once
// it is gone, sets `isSilence` and leaves every buffer untouched. Always 0.
// Thread: audio render thread only. Real-time safe: when `render` is.
template <class Module, class Render>
inline std::int32_t renderWhileAlive(const std::weak_ptr<Module>& module, bool& isSilence,
                                     Render&& render) {
    // Never the last reference, so the module is never destroyed here on the
    // render thread: while its graph runs, the running engine's own pieces
    // (the decay timer, the key monitor, the metronome, or the posted start
    // and stop steps in between) hold it too, and stopping tears the graph
    // down, which waits for a call in progress to return, before those
    // pieces let go.
    const std::shared_ptr<Module> owner = module.lock();
    if (!owner) {
        isSilence = true;
        return 0;
    }
    render(*owner);
    isSilence = false;
    return 0;
}

}  // namespace varnelo::synth::detail
