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
// While busy, the phone's own microphone gives way as the default to a call
// microphone the user named apart from it.
void enforceInput(DefaultMic& mic, bool busy);

}  // namespace HubInput

}  // namespace mirola
