#pragma once
// The microphone hub's hold on the default input while a phone is busy. The
// hub owns the busy state (a declared session, the camera streaming, sound
// arriving) and hands it in.
namespace mirola {

class DefaultMic;

namespace HubInput {

// On the first datagram after quiet: the call microphone becomes the
// default. False when no input is the call microphone (yet).
bool holdDefaultMic(DefaultMic& mic);
// While busy, the Continuity microphone is not allowed to stay the default.
void enforceInput(DefaultMic& mic, bool busy);

}  // namespace HubInput

}  // namespace mirola
