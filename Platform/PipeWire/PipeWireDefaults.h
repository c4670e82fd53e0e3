#pragma once
// The session manager's configured default input, as a node's program
// reads it from the daemon's "default" metadata: what WirePlumber keeps as
// the default (the user's last choice, kept while that device is away) and
// makes the default again, on its own, when that device appears. Read once
// as the metadata first answers on a connection, then told again at every
// write of it: a write is somebody choosing a default input (a program
// through PipeWire's PulseAudio server, the desktop's settings, `wpctl`),
// except what WirePlumber writes back from its own store as it starts,
// which comes before it makes any default ("default.audio.source" and the
// like) in that metadata's life.
//
// Read on a connection of its own, never on the one whose node the session
// manager sets up: the daemon stops reading a connection that binds the
// metadata until WirePlumber answers, and stops reading WirePlumber while it
// waits for the node's connection to answer a setting of the node. Both on
// one connection, a WirePlumber starting beside a node already there (a
// restart of the desktop's PipeWire) can wait on it while it waits on
// WirePlumber, and every program of the desktop that asks the daemon
// anything after that waits with them.
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/PipeWire/ConfiguredInput.h"

namespace mirola {

class PipeWireDefaults {
public:
    // The configured default input's node name (empty: none), and where it
    // comes from (ConfiguredBy). On the loop thread.
    using Told = std::function<void(const std::string& configured, ConfiguredBy by)>;

    // woke: on the loop thread, when an answer askAfterAll waits for came.
    PipeWireDefaults(Told told, std::function<void()> woke);
    ~PipeWireDefaults();
    PipeWireDefaults(const PipeWireDefaults&) = delete;
    PipeWireDefaults& operator=(const PipeWireDefaults&) = delete;

    // Loop locked: follows the metadata on a connection of its own to the
    // daemon at `remote` (empty: libpipewire's choice); false when that
    // daemon did not take it.
    bool attach(pw_context* context, const std::string& remote);
    void detach();

    // Loop locked: asks the daemon for an answer that comes after every
    // event it sent this connection so far (a choice written before now
    // among them), with the metadata read anew: a binding can stop hearing
    // it for good (the daemon's, once a client bound it while the session
    // manager stood still), and a value that differs from what it heard is
    // a write it missed, told as one by the answer. Its number, or -1
    // without a connection or once the daemon closed it.
    int askAfterAll();
    // Loop locked: the answer numbered `seq` came, or the connection it was
    // asked on went.
    bool answered(int seq) const;

    static constexpr std::string_view configuredInputKey = "default.configured.audio.source";
    // What the session manager makes the default: any of them written means
    // it has chosen since it started.
    static constexpr std::string_view inEffectKeys[] = {"default.audio.source", "default.audio.sink"};
    // The node name in a value of the metadata ({ "name": "..." }); empty
    // when it holds none.
    static std::string nodeName(const char* json);

private:
    static void global(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                       const spa_dict* props);
    static void globalRemove(void* data, uint32_t id);
    static int property(void* data, uint32_t subject, const char* key, const char* type, const char* value);
    static void coreDone(void* data, uint32_t id, int seq);
    static void coreError(void* data, uint32_t id, int seq, int res, const char* message);
    void dropMetadata();
    // The metadata bound anew, in place of the binding there was, its
    // values read into reread_ until the answer numbered rereadAnswer_.
    void rebind();
    void bindMetadata(uint32_t id);
    // Who a write of the configured input heard now came from; `first`: the
    // first on this metadata.
    ConfiguredBy writer(bool first) const;

    Told told_;
    std::function<void()> woke_;
    // Loop thread (or under the loop lock) only.
    pw_core* core_ = nullptr;
    bool gone_ = false;  // the daemon closed core_
    spa_hook coreListener_{};
    pw_core_events coreEvents_{};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_registry_events registryEvents_{};
    struct pw_metadata* metadata_ = nullptr;
    uint32_t metadataID_ = SPA_ID_INVALID;
    spa_hook metadataListener_{};
    pw_metadata_events metadataEvents_{};
    int firstAnswer_ = -1;  // the sync that follows the bind: its answer ends the first read
    bool answered_ = false;
    bool madeDefaults_ = false;  // the session manager made a default in this metadata's life
    std::string configured_;
    bool metadataLost_ = false;    // a metadata went before this one (the session manager restarted)
    bool firstWriteOwed_ = false;  // no write of the configured input heard on this metadata yet
    int rereadAnswer_ = -1;  // while >= 0: the metadata's values go to reread_ until that answer
    std::string reread_;
    int lastAsked_ = -1;   // askAfterAll's latest, on this core
    int lastAnswer_ = -1;  // the latest answer to one of them
};

}  // namespace mirola
