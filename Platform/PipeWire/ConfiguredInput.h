#pragma once
// The default input a user configured, as PipeWire's session manager keeps
// it apart from the one in effect ("default.configured.audio.source" beside
// "default.audio.source" in the daemon's "default" metadata), and where a
// value told of it comes from.
namespace mirola {

enum class ConfiguredBy {
    // What the session manager holds from before: the metadata as it first
    // answered on a connection, or what the session manager wrote back from
    // its own store as it started: before it made any default of its own,
    // or, as it came back (a metadata went before), the first write.
    kept,
    // A write since: somebody chose a default input (a program through
    // PipeWire's PulseAudio server, the desktop's settings, `wpctl`).
    user,
    // The metadata or the connection went (the session manager or the
    // daemon stopped): nothing is known of it until it is read again.
    forgotten,
};

}  // namespace mirola
