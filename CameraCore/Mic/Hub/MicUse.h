#pragma once
// What the rest of the app reads of the microphone road's use, process-wide:
// when a phone's sound last played, and whether the virtual microphone runs
// for some client.
namespace mirola {

// Wall-clock time of the last datagram that played, for the multi-camera model.
namespace MicSending {
double last();
void note(double wallTime);
}  // namespace MicSending

// Whether the virtual microphone runs for some client.
namespace MicDriverUse {
bool inUse();
void set(bool inUse);
}  // namespace MicDriverUse

}  // namespace mirola
